// SPDX-License-Identifier: GPL-3.0-or-later
#include "guarded_http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "platform/connection.h"
#include "platform/listen_socket.h"

namespace wf::local_backend {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long, and for how many bytes, a refused connection is read on before it is closed.
constexpr milliseconds kLinger{1000};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// How often a connection that waits for its next request looks whether the server is stopping.
constexpr milliseconds kStopCheck{100};

// A connection read through limits. Bytes are handed to the library as it asks for them; each is
// looked at on the way, so the limits count what the request holds, not what the socket delivered.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const ConnectionLimits& limits) : sock_(sock), limits_(limits) {}

  // A new request begins with the next byte.
  void start_request() {
    phase_ = Phase::head;
    head_bytes_ = lines_ = line_bytes_ = body_bytes_ = decoded_ = 0;
    chunked_ = false;
    line_.clear();
    head_started_ = false;
  }

  bool must_close() const { return close_ || refused_ != 0; }

  // After a refusal, what the client still sends is read and dropped for a little while, so that
  // closing does not reset the connection before the client has read the answer.
  void linger() {
    platform::stop_sending(sock_);
    const auto until = Clock::now() + kLinger;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes && Clock::now() < until &&
           platform::wait_readable(sock_, std::chrono::duration_cast<milliseconds>(until - Clock::now()))) {
      const std::int64_t n = platform::receive_some(sock_, buffer_.data(), buffer_.size());
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  }
  void close_after_answer() { close_ = true; }
  int refused() const { return refused_; }

  // Waits for the next request; false when the connection is idle too long or the server stops.
  template <class Running>
  bool wait_for_request(Running running) {
    const auto until = Clock::now() + limits_.keep_alive;
    while (running()) {
      if (have_ < size_ || platform::wait_readable(sock_, kStopCheck)) return true;
      if (Clock::now() >= until) return false;
    }
    return false;
  }

  bool is_readable() const override {
    return have_ < size_ || platform::wait_readable(sock_, limits_.read_wait);
  }
  bool is_writable() const override { return platform::wait_writable(sock_, limits_.write_wait); }

  ssize_t read(char* ptr, size_t size) override {
    if (refused_ != 0) return -1;
    if (have_ == size_ && !fill()) return -1;
    if (have_ == size_) return 0;  // the peer's end
    const std::size_t n = std::min(size, size_ - have_);
    for (std::size_t i = 0; i < n; ++i)
      if (!look_at(buffer_[have_ + i])) {
        // The bytes before the one that broke a limit are still the library's; it asks again and
        // gets the failure.
        std::copy_n(buffer_.data() + have_, i, ptr);
        have_ += i;
        return static_cast<ssize_t>(i);
      }
    std::copy_n(buffer_.data() + have_, n, ptr);
    have_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // After a refusal the library's own answer (a 400) is not sent: the refusal was.
    if (refused_ != 0) return static_cast<ssize_t>(size);
    if (!platform::wait_writable(sock_, limits_.write_wait)) return -1;
    return static_cast<ssize_t>(platform::send_some(sock_, ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::peer_address(sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::local_address(sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  enum class Phase { head, body, chunk_size, chunk_extension, chunk_data, chunk_data_end, trailer, done };

  // Reads more from the socket; false on an error, a time-out or a refusal.
  bool fill() {
    milliseconds wait = limits_.read_wait;
    if (phase_ == Phase::head && head_started_) {
      const auto left = std::chrono::duration_cast<milliseconds>(head_deadline_ - Clock::now());
      if (left <= milliseconds(0)) return refuse(408, "The request head took too long to arrive.");
      wait = std::min(wait, left);
    }
    if (!platform::wait_readable(sock_, wait)) {
      // A connection that failed a read carries no further request.
      close_ = true;
      if (phase_ == Phase::head && head_started_)
        return refuse(408, "The request head took too long to arrive.");
      return false;
    }
    const std::int64_t n = platform::receive_some(sock_, buffer_.data(), buffer_.size());
    if (n < 0) {
      close_ = true;
      return false;
    }
    have_ = 0;
    size_ = static_cast<std::size_t>(n);
    return true;
  }

  // Looks at one byte the library is given; false when it breaks a limit (and the refusal is sent).
  bool look_at(char c) {
    switch (phase_) {
      case Phase::head:
        return look_at_head(c);
      case Phase::body:
        if (++body_bytes_ > limits_.max_body) return too_large();
        return true;
      case Phase::chunk_size:
        if (c == ';' || c == ' ' || c == '\t') {
          phase_ = Phase::chunk_extension;
        } else if (c == '\r') {
        } else if (c == '\n') {
          return chunk_size_done();
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
          if (++line_bytes_ > 16) return too_large();
          chunk_left_ = chunk_left_ * 16 + static_cast<std::uint64_t>(
                                               std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        } else {
          phase_ = Phase::done;  // not chunked framing: the library refuses it
        }
        return true;
      case Phase::chunk_extension:
        if (++line_bytes_ > limits_.max_head_bytes) return too_large();
        if (c == '\n') return chunk_size_done();
        return true;
      case Phase::chunk_data:
        if (--chunk_left_ == 0) phase_ = Phase::chunk_data_end;
        return true;
      case Phase::chunk_data_end:
        if (c == '\n') {
          phase_ = Phase::chunk_size;
          line_bytes_ = 0;
          chunk_left_ = 0;
        }
        return true;
      case Phase::trailer:
        if (++head_bytes_ > limits_.max_head_bytes) return refuse(431, "The request trailer is too large.");
        if (c == '\n') {
          if (line_bytes_ <= 1) phase_ = Phase::done;
          line_bytes_ = 0;
        } else {
          ++line_bytes_;
        }
        return true;
      case Phase::done:
        return true;
    }
    return true;
  }

  bool chunk_size_done() {
    if (chunk_left_ == 0) {
      phase_ = Phase::trailer;
      line_bytes_ = 0;
      return true;
    }
    if (chunk_left_ > limits_.max_body - decoded_) return too_large();
    decoded_ += chunk_left_;
    phase_ = Phase::chunk_data;
    return true;
  }

  bool look_at_head(char c) {
    if (!head_started_) {
      head_started_ = true;
      head_deadline_ = Clock::now() + limits_.head_time;
    }
    if (++head_bytes_ > limits_.max_head_bytes) return refuse(431, "The request headers are too large.");
    if (c != '\n') {
      ++line_bytes_;
      if (line_.size() < kLineKept) line_ += c;
      return true;
    }
    // Only CRLF ends a line for the library; a bare LF line is skipped as a header.
    const bool blank = line_bytes_ == 1 && line_ == "\r";
    if (blank && lines_ > 0) {
      // The head ends: what follows is the body.
      phase_ = chunked_ ? Phase::chunk_size : Phase::body;
      line_bytes_ = 0;
      chunk_left_ = 0;
      return true;
    }
    if (++lines_ > limits_.max_header_lines + 1)  // the request line and the headers
      return refuse(431, "The request has too many headers.");
    if (is_chunked_header(line_)) chunked_ = true;
    line_.clear();
    line_bytes_ = 0;
    return true;
  }

  // "Transfer-Encoding: chunked", as the library reads it.
  static bool is_chunked_header(std::string_view line) {
    constexpr std::string_view name = "transfer-encoding:";
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    std::string value;
    for (char ch : line.substr(name.size()))
      if (ch != ' ' && ch != '\t' && ch != '\r')
        value += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return value == "chunked";
  }

  bool too_large() { return refuse(413, "The request body is too large."); }

  // Answers at once and ends the connection after it.
  bool refuse(int status, const std::string& message) {
    if (refused_ != 0) return false;
    const char* reason = status == 408   ? "Request Timeout"
                         : status == 413 ? "Payload Too Large"
                                         : "Request Header Fields Too Large";
    const std::string body = "{\"code\":" + std::to_string(status) + ",\"error\":\"" + message +
                             "\",\"message\":\"" + message + "\"}";
    const std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < answer.size() && platform::wait_writable(sock_, limits_.write_wait)) {
      const std::int64_t n = platform::send_some(sock_, answer.data() + sent, answer.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    refused_ = status;
    return false;
  }

  static constexpr std::size_t kLineKept = 64;  // enough of a header line to know its name and value

  socket_t sock_;
  const ConnectionLimits& limits_;
  std::array<char, 4096> buffer_{};
  std::size_t have_ = 0, size_ = 0;  // the unread part of buffer_ is [have_, size_)
  Phase phase_ = Phase::head;
  bool head_started_ = false;
  Clock::time_point head_deadline_;
  std::size_t head_bytes_ = 0, lines_ = 0, line_bytes_ = 0;
  std::string line_;
  bool chunked_ = false;
  std::uint64_t body_bytes_ = 0, decoded_ = 0, chunk_left_ = 0;
  bool close_ = false;
  int refused_ = 0;
};

thread_local GuardedStream* current = nullptr;

}  // namespace

void GuardedServer::close_after_answer() {
  if (current) current->close_after_answer();
}

int GuardedServer::refused_status() {
  return current ? current->refused() : 0;
}

void GuardedServer::widen_backlog(int backlog) {
  if (svr_sock_ != INVALID_SOCKET)
    platform::widen_backlog(static_cast<std::uintptr_t>(svr_sock_.load()), backlog);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  platform::set_no_delay(static_cast<std::uintptr_t>(sock));
  GuardedStream stream(sock, limits_);
  current = &stream;
  bool ok = false;
  const auto running = [this] { return svr_sock_ != INVALID_SOCKET; };
  for (std::size_t left = limits_.max_requests; left > 0 && stream.wait_for_request(running); --left) {
    stream.start_request();
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok || closed || stream.must_close()) break;
  }
  current = nullptr;
  if (stream.refused() != 0) stream.linger();
  platform::close_connection(static_cast<std::uintptr_t>(sock));
  return ok;
}

}  // namespace wf::local_backend
