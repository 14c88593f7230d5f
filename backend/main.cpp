// SPDX-License-Identifier: GPL-3.0-or-later
// wrenfold-local-backend: the backend contract of Wrenfold served on this machine.
//
//   wrenfold-local-backend [--port N] [--data-dir DIR] [--anon-key KEY] [--token-ttl SECONDS]
//                          [--confirm-email] [--word-lists DIR] [--language-model FILE]
//                          [--cache-dir DIR]
//                          [--database POSTGRESQL-URL] [--public-url URL] [--smtp URL ...]
//                          [--model-service URL --model NAME ...]
//   wrenfold-local-backend set-plan EMAIL free|premium [--data-dir DIR | --database POSTGRESQL-URL]
//   wrenfold-local-backend copy-into POSTGRESQL-URL [--data-dir DIR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_process.h"
#include "platform/files.h"
#include "resources.h"
#include "server.h"
#include "store.h"
#include "support/log.h"

#ifndef WRENFOLD_DEFAULT_ANON_KEY
#error "WRENFOLD_DEFAULT_ANON_KEY must be defined by the build"
#endif

namespace {

// Parses the command line into one Options value, then either runs a one-off command or serves
// until stopped. Options are read in a single pass and checked against each other only afterwards,
// so their order is free, and secrets are fetched last from files or the environment. Bad usage
// ends with exit code 2, a failed command or server with 1. The server path leaves through _Exit
// after flushing stdout, while commands return normally so that their stores are closed by
// destructors.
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
    "  --public-url URL     the address clients reach this backend at (behind a proxy); the links in\n"
    "                       mails point there\n"
    "  --behind-proxy       requests come through a proxy on this machine that adds the client's\n"
    "                       address to X-Forwarded-For (sign-ins are slowed per client address)\n"
    "  --smtp URL           send mail through smtp://host:port (STARTTLS) or smtps://host:port\n"
    "                       instead of writing it to outbox.txt\n"
    "  --smtp-user USER     sign in to the SMTP server; the password is read from\n"
    "  --smtp-password-file FILE  or the environment variable WRENFOLD_SMTP_PASSWORD\n"
    "  --smtp-ca-file FILE  certificate authorities for the SMTP server (default: the system's)\n"
    "  --mail-from ADDRESS  the sender of the mails (default noreply@ the SMTP host)\n"
    "  --model-service URL  an OpenAI-compatible API (https://host/v1) that answers corrections;\n"
    "                       the built-in corrector answers when it fails\n"
    "  --model NAME         its model for corrections\n"
    "  --model-key-file FILE  its key (default: the environment variable WRENFOLD_MODEL_KEY)\n"
    "  --transcription-model NAME  hear recordings with its transcription endpoint\n"
    "  --speech-model NAME  speak answers with its speech endpoint\n"
    "  --speech-voice NAME  the voice for that (default alloy)\n"
    "  --model-budget-ms N  time allowed for each call to it (default 10000)\n"
    "  --model-ca-file FILE certificate authorities for it (default: the system's)\n"
    "  --anon-key KEY       the anonymous key that clients must send (default: the build's key)\n"
    "  --token-ttl SECONDS  lifetime of access tokens (default 3600)\n"
    "  --hashes-at-once N   password hashes that run at once, 64 MiB each (default 4); eight times\n"
    "                       as many more wait for a turn\n"
    "  --confirm-email      sign-ups must confirm their e-mail address before signing in\n"
    "  --word-lists DIR     SCOWL word lists (default: the installed ones)\n"
    "  --language-model FILE  trigram model of English (default: pocketsphinx's en-us.lm.bin)\n"
    "  --cache-dir DIR      folder of the word data compiled from the lists and the model\n"
#ifdef _WIN32
    "                       (default %LOCALAPPDATA%\\Wrenfold\\backend\\cache)\n"
#else
    "                       (default $XDG_CACHE_HOME/wrenfold-local-backend or ~/.cache/...)\n"
#endif
    "  --help               this text\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "wrenfold-local-backend: " << message << "\n\n" << kUsage;
  std::exit(2);
}

// The whole value must be a number within lo and hi, both included. stoll stops at the first
// character it cannot use, so "80x" gives 80 with used == 2, which differs from the size 3 and is
// refused. Empty or overflowing text makes stoll throw; the empty catch lets that fall through to
// the same message.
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
    // _Exit need not flush stdio buffers, so without these flushes the last log lines could be
    // lost when output goes to a file or a pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  });
}

std::string shown(const std::filesystem::path& p) {
  return wf::local_backend::utf8(p);
}

// A secret from the first line of a file, or else from an environment variable; never from the
// command line, where every user of the machine could read it.
std::string secret(const std::string& file, const char* variable, const std::string& what) {
  std::string value;
  // A named file takes precedence: if it is unreadable, missing or has an empty first line, the
  // run ends with a usage error and the environment variable is not tried.
  if (!file.empty()) {
    std::optional<std::string> content;
    try {
      content = wf::platform::read_data_file(wf::local_backend::from_utf8(file), 64 * 1024);
    } catch (const std::exception& e) {
      usage_error("cannot read " + what + " from " + file + ": " + e.what());
    }
    if (!content) usage_error("cannot read " + what + ": there is no file " + file);
    // Cutting at the first CR or LF keeps an editor's final newline out of the secret: "abc\r\n"
    // gives "abc". Without a line end find_first_of returns npos and the whole content is taken.
    value = content->substr(0, content->find_first_of("\r\n"));
  } else if (const char* v = std::getenv(variable)) {
    value = v;
  }
  if (value.empty()) usage_error(what + " is missing: give it in a file or in " + variable);
  return value;
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string lower_case(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The store of the options, for the commands: an existing SQLite file or the PostgreSQL database.
std::unique_ptr<wf::local_backend::Store> existing_store(const wf::local_backend::Options& options) {
  // Only the SQLite case is checked for existence. A wrong data folder is reported here, and the
  // null result tells command() to end with code 1 without printing a second message.
  if (options.database.empty()) {
    const auto db = options.data_dir / "backend.sqlite3";
    if (!std::filesystem::exists(db)) {
      std::cerr << "wrenfold-local-backend: no database in " << shown(options.data_dir) << "\n";
      return nullptr;
    }
  }
  return wf::local_backend::open_store(options.database, options.data_dir);
}

// Needs at least one positional word, which main checks before calling. The word count is part of
// the match, so "set-plan EMAIL" without a plan ends as an unknown command. Returns the exit code
// for main; exceptions from the stores are left to main's handler.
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
    // The source has to be the SQLite file. With options.database empty, existing_store below can
    // only open the data folder's database, so source and destination cannot be mixed up.
    if (!options.database.empty()) usage_error("copy-into names its PostgreSQL database itself");
    if (!wf::local_backend::names_postgresql(positional[1]))
      usage_error("copy-into takes a PostgreSQL connection string (postgresql://...)");
    auto from = existing_store(options);
    if (!from) return 1;
    // The destination is opened before the source is read, so one that cannot be opened ends the
    // command before any copying. The contents are held in memory as a whole between contents()
    // and load().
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
  // The loop below starts at index 0, so this list has to come without the program name; otherwise
  // that name would be taken for a command.
  const std::vector<std::string> args = wf::platform::utf8_arguments(argc, argv);
  wf::local_backend::Options options;
  options.anon_key = WRENFOLD_DEFAULT_ANON_KEY;
  std::vector<std::string> positional;
  std::string smtp_password_file, model_key_file;
  // Creates the settings on first use. A filled options.smtp therefore means that some mail option
  // was given, not that --smtp itself was; the check after the loop tells the two apart. models()
  // follows the same pattern.
  auto smtp = [&]() -> wf::local_backend::SmtpSettings& {
    if (!options.smtp) options.smtp.emplace();
    return *options.smtp;
  };
  auto models = [&]() -> wf::local_backend::ModelServiceSettings& {
    if (!options.model_service) options.model_service.emplace();
    return *options.model_service;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as it is, even one starting with "--", and moves i past it so the
    // loop does not read it again. `a` is a reference to the flag's own element, so error messages
    // still name the flag after i has moved.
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
      // Made absolute at once, so a relative folder is tied to the directory the program was
      // started in.
      options.data_dir = std::filesystem::absolute(wf::local_backend::from_utf8(value()));
    } else if (a == "--database") {
      options.database = value();
      if (!wf::local_backend::names_postgresql(options.database))
        usage_error("--database takes a PostgreSQL connection string (postgresql://...)");
    } else if (a == "--public-url") {
      options.public_url = value();
      while (!options.public_url.empty() && options.public_url.back() == '/') options.public_url.pop_back();
      if (options.public_url.rfind("https://", 0) != 0 && options.public_url.rfind("http://", 0) != 0)
        usage_error("--public-url must start with https:// or http://");
    } else if (a == "--behind-proxy") {
      options.behind_proxy = true;
    } else if (a == "--smtp") {
      smtp().url = value();
      // An '@' would mean a user name, and perhaps a password, inside the URL, where the command
      // line exposes it to other users of the machine.
      if (smtp().url.find('@') != std::string::npos)
        usage_error("--smtp takes the server's address only: give --smtp-user, and the password in a file");
    } else if (a == "--smtp-user") {
      smtp().user = value();
    } else if (a == "--smtp-password-file") {
      smtp_password_file = value();
    } else if (a == "--smtp-ca-file") {
      smtp().ca_file = value();
    } else if (a == "--mail-from") {
      smtp().from = value();
    } else if (a == "--model-service") {
      models().url = value();
    } else if (a == "--model") {
      models().chat_model = value();
    } else if (a == "--model-key-file") {
      model_key_file = value();
    } else if (a == "--transcription-model") {
      models().transcription_model = value();
    } else if (a == "--speech-model") {
      models().speech_model = value();
    } else if (a == "--speech-voice") {
      models().voice = value();
    } else if (a == "--model-budget-ms") {
      models().budget = std::chrono::milliseconds(number(a, value(), 100, 600000));
    } else if (a == "--model-ca-file") {
      models().ca_file = value();
    } else if (a == "--anon-key") {
      options.anon_key = value();
      if (options.anon_key.empty()) usage_error("--anon-key must not be empty");
    } else if (a == "--token-ttl") {
      options.token_ttl = number(a, value(), 1, 365LL * 24 * 3600);
    } else if (a == "--hashes-at-once") {
      options.hashes_at_once = static_cast<std::size_t>(number(a, value(), 1, 256));
      // The queue length follows the number of running hashes: 4 at once lets 32 wait, and the
      // maximum of 256 lets 2048 wait. Set both together, or the help text's "eight times" no
      // longer holds.
      options.hashes_waiting = 8 * options.hashes_at_once;
    } else if (a == "--confirm-email") {
      options.confirm_email = true;
    } else if (a == "--word-lists") {
      options.word_lists = wf::local_backend::from_utf8(value());
    } else if (a == "--language-model") {
      options.language_model = wf::local_backend::from_utf8(value());
    } else if (a == "--cache-dir") {
      options.cache_dir = std::filesystem::absolute(wf::local_backend::from_utf8(value()));
    } else if (a.rfind("--", 0) == 0) {
      // Only words with two dashes are caught here. Something like "-x" becomes a positional word
      // and is reported by command() as an unknown command.
      usage_error("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (options.data_dir.empty()) options.data_dir = wf::local_backend::default_data_dir();
  if (options.smtp) {
    // An empty URL here means that --smtp-user, --smtp-ca-file or --mail-from was used without
    // --smtp. The password is asked for only when a user is set, since without one there is no
    // authentication.
    if (options.smtp->url.empty()) usage_error("the --smtp- and --mail- options need --smtp URL");
    if (!options.smtp->user.empty())
      options.smtp->password = secret(smtp_password_file, "WRENFOLD_SMTP_PASSWORD", "the SMTP password");
  }
  if (options.model_service) {
    if (options.model_service->url.empty()) usage_error("the model options need --model-service URL");
    // The chat model and the key are required even if only speech or transcription was asked for.
    // These checks come before commands too, so they also apply to set-plan and copy-into.
    if (options.model_service->chat_model.empty()) usage_error("--model-service needs --model NAME");
    options.model_service->key = secret(model_key_file, "WRENFOLD_MODEL_KEY", "the model service's key");
  }

  try {
    // Commands run before the stop handler is installed and so keep the platform's default
    // reaction to Ctrl+C.
    if (!positional.empty()) return command(positional, options);

    // Installed before the backend is built, so a stop request during start-up is handled as well.
    stop_on_request();
    wf::local_backend::LocalBackend backend(options);
    backend.bind();
    backend.serve();
  } catch (const std::exception& e) {
    std::cerr << "wrenfold-local-backend: " << e.what() << "\n";
    std::fflush(stdout);
    // By now unwinding has destroyed the backend; _Exit then skips the static destructors, as the
    // stop handler does. The flush above is needed because _Exit may drop buffered output.
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
