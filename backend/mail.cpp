// SPDX-License-Identifier: GPL-3.0-or-later
#include "mail.h"

#ifdef WF_HAVE_CURL
#include "curl_handles.h"
#endif
#include <sodium.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "encoding.h"
#include "platform/files.h"
#include "resources.h"
#include "support/log.h"

namespace wf::local_backend {
namespace {

// Delivers a mail in one of two ways behind the Mailer interface: appended as text to a local
// file, or handed to an SMTP server through libcurl. The SMTP route checks its settings and
// derives the host name once, in the constructor; each send() then builds the whole message with
// mail_message, and libcurl pulls it piece by piece through read_upload. The file route writes its
// own short layout instead. Both report a failed delivery as MailError and log a mail only after
// it has gone out.
class Outbox final : public Mailer {
 public:
  explicit Outbox(std::filesystem::path file) : file_(std::move(file)) {}

  void send(const Mail& mail) override {
    // Held over the append and the log line, so threads sharing this mailer write their entries
    // one after another.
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

// The date of a mail header, in UTC.
std::string mail_date() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  // Mail headers need English names whatever the locale, which strftime would follow. tm_wday
  // counts from 0 for Sunday and tm_mon from 0 for January, so both index these tables directly.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// CR and LF would end a header line: a header value never holds them.
std::string header_value(std::string v) {
  for (auto& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  return v;
}

#ifdef WF_HAVE_CURL
// The message and how much of it libcurl has taken. `at` never passes data.size(), so the
// subtraction in read_upload cannot wrap.
struct Upload {
  std::string data;
  std::size_t at = 0;
};

// libcurl calls this until it returns 0, which ends the upload. With a 16384-byte buffer, a
// 20000-byte message goes out as 16384, then 3616, then 0.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, u->data.size() - u->at);
  std::memcpy(buffer, u->data.data() + u->at, n);
  u->at += n;
  return n;
}

class Smtp final : public Mailer {
 public:
  explicit Smtp(SmtpSettings s) : s_(std::move(s)) {
    if (!curl_started()) throw MailError("libcurl could not be initialised");
    if (s_.url.rfind("smtp://", 0) != 0 && s_.url.rfind("smtps://", 0) != 0)
      throw MailError("the SMTP address must start with smtp:// or smtps://");
    const auto host_start = s_.url.find("://") + 3;
    host_ = s_.url.substr(host_start, s_.url.find_first_of(":/", host_start) - host_start);
    if (auto at = host_.rfind('@'); at != std::string::npos) host_ = host_.substr(at + 1);
    if (s_.from.empty()) s_.from = "noreply@" + host_;
  }

  void send(const Mail& mail) override {
    CurlEasy curl(curl_easy_init());
    if (!curl) throw MailError("libcurl could not start a transfer");
    Upload upload{mail_message(mail, s_.from, host_)};
    // libcurl keeps only the pointer to this list, as it does for `upload` and `error`, so all
    // three must live until curl_easy_perform returns.
    CurlList to(curl_slist_append(nullptr, ("<" + mail.to + ">").c_str()));
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, s_.url.c_str());
    // STARTTLS on smtp://, and no mail at all when the server cannot do it.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s_.ca_file.c_str());
    if (!s_.user.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, s_.user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, s_.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + s_.from + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, to.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.data.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, s_.timeout_seconds);
    // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // Stays 0 when no server answered, for instance on a failed connection; the message then
      // leaves out the reply code.
      long reply = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
      throw MailError(std::string(*error ? error : curl_easy_strerror(rc)) +
                      (reply ? " (server reply " + std::to_string(reply) + ")" : ""));
    }
    wf::support::log::line("[local-backend] Mail \"" + mail.subject + "\" for " + mail.to + " sent through " +
                           host_);
  }

 private:
  SmtpSettings s_;
  std::string host_;
};
#endif

}  // namespace

std::string mail_message(const Mail& mail, const std::string& from, const std::string& message_id_host) {
  unsigned char id[12];
  randombytes_buf(id, sizeof id);
  // Two hex digits per byte and the closing NUL: 12 random bytes need 25 characters.
  char hex[2 * sizeof id + 1];
  sodium_bin2hex(hex, sizeof hex, id, sizeof id);
  std::string m = "From: Wrenfold <" + header_value(from) + ">\r\nTo: <" + header_value(mail.to) +
                  ">\r\nSubject: " + header_value(mail.subject) + "\r\nDate: " + mail_date() +
                  "\r\nMessage-ID: <" + hex + "@" + header_value(message_id_host) +
                  ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Transfer-Encoding: 8bit\r\n\r\n";
  // Line ends become CRLF, as SMTP requires. Dropping each CR first keeps "a\r\nb" from gaining a
  // second one; it comes out the same as "a\nb".
  for (char ch : mail.text) {
    if (ch == '\n')
      m += "\r\n";
    else if (ch != '\r')
      m += ch;
  }
  return m;
}

// Without libcurl this fails when the mailer is made, not at the first send.
std::unique_ptr<Mailer> smtp_mailer(SmtpSettings settings) {
#ifdef WF_HAVE_CURL
  return std::make_unique<Smtp>(std::move(settings));
#else
  (void)settings;
  throw MailError("this build of the backend has no SMTP client");
#endif
}

std::unique_ptr<Mailer> outbox_mailer(std::filesystem::path file) {
  return std::make_unique<Outbox>(std::move(file));
}

}  // namespace wf::local_backend
