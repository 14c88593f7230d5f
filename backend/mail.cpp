// SPDX-License-Identifier: GPL-3.0-or-later
#include "mail.h"

#include <mutex>

#include "encoding.h"
#include "platform/files.h"
#include "resources.h"
#include "support/log.h"

namespace wf::local_backend {
namespace {

class Outbox final : public Mailer {
 public:
  explicit Outbox(std::filesystem::path file) : file_(std::move(file)) {}

  void send(const Mail& mail) override {
    std::lock_guard lock(mutex_);
    const std::string text = "To: " + mail.to + "\nDate: " + iso_time(now_seconds()) +
                             "\nSubject: " + mail.subject + "\n\n" + mail.text + "\n";
    try {
      // Created owner-only; an older file with wider rights is narrowed.
      platform::append_file(file_, text, platform::FileAccess::owner_only);
    } catch (const platform::FileError& e) {
      throw MailError(e.what());
    }
    wf::support::log::line("[local-backend] Mail \"" + mail.subject + "\" for " + mail.to + " written to " +
                           utf8(file_));
  }

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Mailer> outbox_mailer(std::filesystem::path file) {
  return std::make_unique<Outbox>(std::move(file));
}

}  // namespace wf::local_backend
