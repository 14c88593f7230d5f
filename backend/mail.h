// SPDX-License-Identifier: GPL-3.0-or-later
// The mails of the backend (sign-up confirmations, password resets): written to outbox.txt in the
// data folder on one machine, or sent through an SMTP server.
#pragma once
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace wf::local_backend {

class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Mail {
  std::string to;
  std::string subject;
  std::string text;  // plain text, lines ending in "\n"
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Delivers the mail or throws MailError; safe to call from several threads at once.
  virtual void send(const Mail& mail) = 0;
};

// Appends each mail to `file` (made owner-only) and logs where it went.
std::unique_ptr<Mailer> outbox_mailer(std::filesystem::path file);

}  // namespace wf::local_backend
