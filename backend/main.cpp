// wrenfold-local-backend: the backend contract of Wrenfold served on this machine.
//
//   wrenfold-local-backend [--port N] [--data-dir DIR] [--anon-key KEY] [--token-ttl SECONDS]
//                          [--confirm-email] [--word-lists DIR] [--language-model FILE]
//                          [--database POSTGRESQL-URL]
//   wrenfold-local-backend set-plan EMAIL free|premium [--data-dir DIR | --database POSTGRESQL-URL]
//   wrenfold-local-backend copy-into POSTGRESQL-URL [--data-dir DIR]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_process.h"
#include "platform/log.h"
#include "resources.h"
#include "server.h"
#include "store.h"

#ifndef WRENFOLD_DEFAULT_ANON_KEY
#error "WRENFOLD_DEFAULT_ANON_KEY must be defined by the build"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: wrenfold-local-backend [options]\n"
    "       wrenfold-local-backend set-plan EMAIL free|premium [--data-dir DIR | --database URL]\n"
    "       wrenfold-local-backend copy-into POSTGRESQL-URL [--data-dir DIR]\n"
    "         copies the SQLite database of the data folder into an empty PostgreSQL database\n"
    "\n"
    "Options:\n"
    "  --port N             port on 127.0.0.1 (default 54321)\n"
    "  --data-dir DIR       folder of the database, storage/ and outbox.txt\n"
#ifdef _WIN32
    "                       (default %LOCALAPPDATA%\\Wrenfold\\backend)\n"
#else
    "                       (default $XDG_DATA_HOME/wrenfold-local-backend or ~/.local/share/...)\n"
#endif
    "  --database URL       accounts and usage in PostgreSQL (postgresql://user@host/db) instead of\n"
    "                       backend.sqlite3 in the data folder; several backends may share one\n"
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
    wf::log::line("[local-backend] Stopping");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  });
}

std::string shown(const std::filesystem::path& p) {
  return wf::local_backend::utf8(p);
}

std::string lower_case(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The store of the options, for the commands: an existing SQLite file or the PostgreSQL database.
std::unique_ptr<wf::local_backend::Store> existing_store(const wf::local_backend::Options& options) {
  if (options.database.empty()) {
    const auto db = options.data_dir / "backend.sqlite3";
    if (!std::filesystem::exists(db)) {
      std::cerr << "wrenfold-local-backend: no database in " << shown(options.data_dir) << "\n";
      return nullptr;
    }
  }
  return wf::local_backend::open_store(options.database, options.data_dir);
}

int command(const std::vector<std::string>& positional, const wf::local_backend::Options& options) {
  if (positional[0] == "set-plan" && positional.size() == 3) {
    const std::string& plan = positional[2];
    if (plan != "free" && plan != "premium") usage_error("the plan must be free or premium");
    auto store = existing_store(options);
    if (!store) return 1;
    const std::string email = lower_case(positional[1]);
    if (!store->set_plan(email, plan)) {
      std::cerr << "wrenfold-local-backend: no account " << email << " in " << store->where() << "\n";
      return 1;
    }
    std::cout << "[local-backend] " << email << " is on the " << plan << " plan\n";
    return 0;
  }
  if (positional[0] == "copy-into" && positional.size() == 2) {
    if (!options.database.empty()) usage_error("copy-into names its PostgreSQL database itself");
    if (!wf::local_backend::names_postgresql(positional[1]))
      usage_error("copy-into takes a PostgreSQL connection string (postgresql://...)");
    auto from = existing_store(options);
    if (!from) return 1;
    auto into = wf::local_backend::open_store(positional[1], options.data_dir);
    const auto contents = from->contents();
    into->load(contents);
    std::cout << "[local-backend] Copied " << contents.users.size() << " accounts, " << contents.tokens.size()
              << " tokens and " << contents.usage.size() << " usage rows from " << from->where() << " into "
              << into->where() << "\n";
    return 0;
  }
  usage_error("unknown command");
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
    } else if (a == "--database") {
      options.database = value();
      if (!wf::local_backend::names_postgresql(options.database))
        usage_error("--database takes a PostgreSQL connection string (postgresql://...)");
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
    if (!positional.empty()) return command(positional, options);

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
