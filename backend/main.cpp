// wrenfold-local-backend: the backend contract of Wrenfold served on this machine.
//
//   wrenfold-local-backend [--port N] [--data-dir DIR] [--anon-key KEY] [--token-ttl SECONDS]
//                          [--confirm-email] [--word-lists DIR] [--language-model FILE]
//   wrenfold-local-backend set-plan EMAIL free|premium [--data-dir DIR]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_process.h"
#include "resources.h"
#include "server.h"
#include "store.h"
#include "support/log.h"

#ifndef WRENFOLD_DEFAULT_ANON_KEY
#error "WRENFOLD_DEFAULT_ANON_KEY must be defined by the build"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: wrenfold-local-backend [options]\n"
    "       wrenfold-local-backend set-plan EMAIL free|premium [--data-dir DIR]\n"
    "\n"
    "Options:\n"
    "  --port N             port on 127.0.0.1 (default 54321)\n"
    "  --data-dir DIR       folder of the database, storage/ and outbox.txt\n"
#ifdef _WIN32
    "                       (default %LOCALAPPDATA%\\Wrenfold\\backend)\n"
#else
    "                       (default $XDG_DATA_HOME/wrenfold-local-backend or ~/.local/share/...)\n"
#endif
    "  --anon-key KEY       the anonymous key that clients must send (default: the build's key)\n"
    "  --token-ttl SECONDS  lifetime of access tokens (default 3600)\n"
    "  --confirm-email      sign-ups must confirm their e-mail address before signing in\n"
    "  --word-lists DIR     SCOWL word lists (default: the installed ones)\n"
    "  --language-model FILE  trigram model of English (default: pocketsphinx's en-us.lm.bin)\n"
    "  --help               this text\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "wrenfold-local-backend: " << message << "\n\n" << kUsage;
  std::exit(2);
}

long long number(const std::string& flag, const std::string& value, long long lo, long long hi) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(value, &used);
    if (used == value.size() && v >= lo && v <= hi) return v;
  } catch (const std::exception&) {
  }
  usage_error(flag + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
}

// Ends the process when it is asked to stop (SIGINT, SIGTERM, Ctrl+C), without running static
// destructors under the server's live threads.
void stop_on_request() {
  wf::platform::on_stop_request([] {
    wf::support::log::line("[local-backend] Stopping");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  });
}

std::string shown(const std::filesystem::path& p) {
  return wf::local_backend::utf8(p);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = wf::platform::utf8_arguments(argc, argv);
  wf::local_backend::Options options;
  options.anon_key = WRENFOLD_DEFAULT_ANON_KEY;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage_error(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--port") {
      options.port = static_cast<int>(number(a, value(), 0, 65535));
    } else if (a == "--data-dir") {
      options.data_dir = std::filesystem::absolute(wf::local_backend::from_utf8(value()));
    } else if (a == "--anon-key") {
      options.anon_key = value();
      if (options.anon_key.empty()) usage_error("--anon-key must not be empty");
    } else if (a == "--token-ttl") {
      options.token_ttl = number(a, value(), 1, 365LL * 24 * 3600);
    } else if (a == "--confirm-email") {
      options.confirm_email = true;
    } else if (a == "--word-lists") {
      options.word_lists = wf::local_backend::from_utf8(value());
    } else if (a == "--language-model") {
      options.language_model = wf::local_backend::from_utf8(value());
    } else if (a.rfind("--", 0) == 0) {
      usage_error("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (options.data_dir.empty()) options.data_dir = wf::local_backend::default_data_dir();

  try {
    if (!positional.empty()) {
      if (positional[0] != "set-plan" || positional.size() != 3) usage_error("unknown command");
      const std::string& plan = positional[2];
      if (plan != "free" && plan != "premium") usage_error("the plan must be free or premium");
      const auto db = options.data_dir / "backend.sqlite3";
      if (!std::filesystem::exists(db)) {
        std::cerr << "wrenfold-local-backend: no database in " << shown(options.data_dir) << "\n";
        return 1;
      }
      wf::local_backend::Store store(db);
      std::string email = positional[1];
      for (auto& c : email)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!store.set_plan(email, plan)) {
        std::cerr << "wrenfold-local-backend: no account " << email << " in " << shown(options.data_dir)
                  << "\n";
        return 1;
      }
      std::cout << "[local-backend] " << email << " is on the " << plan << " plan\n";
      return 0;
    }

    stop_on_request();
    wf::local_backend::LocalBackend backend(options);
    backend.bind();
    backend.serve();
  } catch (const std::exception& e) {
    std::cerr << "wrenfold-local-backend: " << e.what() << "\n";
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
