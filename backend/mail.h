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

// How to reach an SMTP server. The URL is smtp://host[:port] (the session is upgraded with STARTTLS,
// and mail is never sent unencrypted) or smtps://host[:port] (TLS from the start); the server's
// certificate is always checked.
struct SmtpSettings {
  std::string url;
  std::string user;      // empty: no authentication
  std::string password;  // from a file or the environment, never the command line
  std::string from;      // the sender's address
  std::string ca_file;   // empty: the system's certificate authorities
  long timeout_seconds = 30;
};

// Sends each mail through the server; throws MailError when it cannot (this build may have no SMTP
// client at all: then the constructor throws).
std::unique_ptr<Mailer> smtp_mailer(SmtpSettings settings);

// The mail as it goes on the wire: headers and text with CRLF line ends.
std::string mail_message(const Mail& mail, const std::string& from, const std::string& message_id_host);

// Appends each mail to `file` (made owner-only) and logs where it went.
std::unique_ptr<Mailer> outbox_mailer(std::filesystem::path file);

}  // namespace wf::local_backend
