// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/winhttp_client.h"

#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/win32_os/win32_text.h"

namespace wf::platform::win32 {

struct WinHttpClient::Session {
  HINTERNET handle = nullptr;
  // WinHTTP finds the proxy itself (automatic proxy, Windows 8.1 and later); otherwise the proxy is
  // looked up for each request from the user's settings through `resolver`, a synchronous session.
  bool automatic_proxy = false;
  HINTERNET resolver = nullptr;
  ~Session() {
    if (handle) WinHttpCloseHandle(handle);
    if (resolver) WinHttpCloseHandle(resolver);
  }
};

bool is_loopback_host(const std::string& host) {
  std::string h;
  for (char c : host) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

ProxySettings proxy_settings(bool auto_detect, const std::wstring& pac_url, const std::wstring& proxy,
                             const std::wstring& bypass) {
  ProxySettings s;
  if (auto_detect || !pac_url.empty()) {
    s.kind = ProxySettings::Kind::automatic;
    s.auto_detect = auto_detect;
    s.pac_url = pac_url;
    // A named proxy given beside the script is what the browser uses when the script cannot be had.
  }
  if (!proxy.empty()) {
    if (s.kind == ProxySettings::Kind::direct) s.kind = ProxySettings::Kind::named;
    s.proxy = proxy;
    s.bypass = bypass;
  }
  return s;
}

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for a negative char other than EOF, which bytes
  // above 127 can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string describe_duration(milliseconds d) {
  // Whole seconds read as seconds: 3000 ms gives "3 s", while 1500 ms stays "1500 ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// What the status callback has seen; the calling thread waits on it. It lives until WinHTTP has
// reported that the request handle is closing, the last call the callback ever gets.
struct Events {
  // Guards the fields below, which the waiting thread, the worker and WinHTTP's callback threads
  // all touch.
  std::mutex mutex;
  std::condition_variable cv;
  // Decides which limit wait_step applies: the connect timeout before this is set, the read
  // timeout afterwards.
  bool sending = false;        // connected: the request is on its way
  bool done_step = false;      // the current asynchronous step has completed
  DWORD bytes = 0;             // its byte count (data available, read complete)
  std::optional<DWORD> error;  // the step failed with this code
  SteadyClock::time_point last_activity = SteadyClock::now();
  // WinHTTP's hold on the events, let go when it reports that the request handle is closing.
  std::shared_ptr<Events> held_by_winhttp;

  // The calls into WinHTTP, made one at a time on the exchange's worker thread: some of them may
  // block inside WinHTTP (Wine reads ahead within WinHttpReadData), and the waiting thread must
  // stay free to give up on time.
  std::deque<std::function<void()>> steps;
  bool finished = false;  // no more steps: the worker ends
};

// Runs the steps of one exchange until it is finished. Detached: a step stuck inside WinHTTP after
// the exchange gave up keeps only this thread and the events alive, until WinHTTP lets go.
void run_steps(std::shared_ptr<Events> ev) {
  std::unique_lock lock(ev->mutex);
  for (;;) {
    ev->cv.wait(lock, [&] { return ev->finished || !ev->steps.empty(); });
    // Reached with an empty queue only when finished is set; steps still queued are run first.
    if (ev->steps.empty()) return;
    auto step = std::move(ev->steps.front());
    ev->steps.pop_front();
    // The step runs unlocked because WinHTTP may call on_status from inside it, and on_status
    // takes the same mutex.
    lock.unlock();
    step();
    lock.lock();
  }
}

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ev = reinterpret_cast<Events*>(context);
  // The context is null until the constructor sets it, so earlier notifications are ignored.
  if (!ev) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    std::shared_ptr<Events> last;
    std::lock_guard lock(ev->mutex);
    last.swap(ev->held_by_winhttp);  // released after the lock, once nothing touches ev any more
    return;
  }
  std::lock_guard lock(ev->mutex);
  // A notification of whatever kind counts as activity and pushes the read deadline back.
  ev->last_activity = SteadyClock::now();
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      ev->sending = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      ev->done_step = true;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      ev->bytes = info ? *static_cast<DWORD*>(info) : 0;
      ev->done_step = true;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // For a finished read the count arrives as the length argument, not behind the info pointer
      // as for available data.
      ev->bytes = length;
      ev->done_step = true;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      // A failure without details still needs a code, because wait_step recognises an error by the
      // optional being filled.
      ev->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      ev->done_step = true;
      break;
    default:
      // No wake-up is needed: the waiter wakes at its old deadline, sees the newer last_activity
      // and waits on.
      return;
  }
  ev->cv.notify_all();
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// Why the exchange ended early; the caller turns it into the right error kind.
struct Failure {
  std::string message;
};

// Words the common connection, name and certificate failures with the host in them; other codes
// get the system's own text.
std::string transport_message(DWORD code, const std::string& host, int port) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Failed to connect to " + host + " port " + std::to_string(port) +
             ": Couldn't connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host: " + host;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection to " + host + " port " + std::to_string(port) + " was lost";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "TLS certificate of " + host + " could not be verified (" + error_text(code) + ")";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Invalid HTTP response from " + host;
    default:
      return error_text(code);
  }
}

// Frees what WinHttpGetIEProxyConfigForCurrentUser and WinHttpGetProxyForUrl hand out.
struct GlobalText {
  LPWSTR p = nullptr;
  ~GlobalText() {
    if (p) GlobalFree(p);
  }
  std::wstring str() const { return p ? std::wstring(p) : std::wstring(); }
};

// Where WinHTTP cannot find the proxy itself: the user's proxy settings (those of Internet
// Options, which the browser uses), with auto-detection (WPAD) and the proxy script looked up for
// the request's URL. Loopback never goes through a proxy.
void apply_user_proxy(const WinHttpClient::Session& session, HINTERNET request, const std::wstring& url,
                      const std::string& host) {
  WINHTTP_PROXY_INFO info{};
  if (is_loopback_host(host)) {
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
    return;
  }
  if (session.automatic_proxy) return;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return;  // no settings: WinHTTP's own default
  GlobalText pac{ie.lpszAutoConfigUrl}, proxy{ie.lpszProxy}, bypass{ie.lpszProxyBypass};
  const ProxySettings settings = proxy_settings(ie.fAutoDetect, pac.str(), proxy.str(), bypass.str());
  if (settings.kind == ProxySettings::Kind::automatic && session.resolver) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (settings.auto_detect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!settings.pac_url.empty()) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = settings.pac_url.c_str();
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO found{};
    if (WinHttpGetProxyForUrl(session.resolver, url.c_str(), &options, &found)) {
      GlobalText found_proxy{found.lpszProxy}, found_bypass{found.lpszProxyBypass};
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &found, sizeof found);
      return;
    }
  }
  if (!settings.proxy.empty()) {
    std::wstring name = settings.proxy, skip = settings.bypass;
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = name.data();
    info.lpszProxyBypass = skip.empty() ? nullptr : skip.data();
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  }
}

// The proxy asks who the user is (407): the user's own Windows logon (Negotiate or NTLM, the
// schemes of office and school proxies) is offered once; other schemes need a name and password
// that Wrenfold does not ask for, and the 407 reaches the caller.
bool answer_proxy_challenge(HINTERNET request) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return false;
  DWORD scheme = 0;
  if (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE)
    scheme = WINHTTP_AUTH_SCHEME_NEGOTIATE;
  else if (supported & WINHTTP_AUTH_SCHEME_NTLM)
    scheme = WINHTTP_AUTH_SCHEME_NTLM;
  if (!scheme) return false;
  // The logon may go to the proxy whatever zone it is in.
  DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy);
  return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr) !=
         FALSE;
}

// One exchange, driven step by step from the calling thread.
class Exchange {
 public:
  Exchange(const WinHttpClient::Session& session, const HttpRequest& request, const std::string& user_agent)
      : request_(request), events_(std::make_shared<Events>()) {
    const std::wstring wurl = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (wurl.empty() || !WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
      throw HttpTransportError("Unsupported or malformed URL: " + request.url);
    host_ = narrow(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength));
    port_ = parts.nPort;
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    connect_.h = WinHttpConnect(
        session.handle, std::wstring(parts.lpszHostName, parts.dwHostNameLength).c_str(), parts.nPort, 0);
    if (!connect_.h) fail_now(GetLastError());
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    request_handle_ = WinHttpOpenRequest(connect_.h, widen(request.method).c_str(), target.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request_handle_) fail_now(GetLastError());

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_handle_, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // Authentication stays on for proxies (a 407 is answered with the user's logon, see start());
    // a server's 401 reaches the caller as it is, since no credentials are ever set for a server.
    DWORD features = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request_handle_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    apply_user_proxy(session, request_handle_, wurl, host_);
    const int connect_ms = static_cast<int>(std::max<long long>(1, request.connect_timeout.count()));
    WinHttpSetTimeouts(request_handle_, 0, connect_ms + 1000, 0, 0);

    std::wstring headers;
    bool own_agent = false;
    for (const auto& [name, value] : request.headers) {
      if (iequals(name, "User-Agent")) own_agent = true;
      headers += widen(name) + L": " + widen(value) + L"\r\n";
    }
    if (!own_agent && !user_agent.empty()) headers += L"User-Agent: " + widen(user_agent) + L"\r\n";
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(request_handle_, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      fail_now(GetLastError());

    WinHttpSetStatusCallback(request_handle_, &on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    events_->held_by_winhttp = events_;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(events_.get());
    WinHttpSetOption(request_handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    std::thread(run_steps, events_).detach();
  }

  // Closing the request first lets WinHTTP abandon a pending step; the flag then ends the worker.
  // The connection handle is a member and closes after this body, so the request goes before its
  // parent.
  ~Exchange() {
    close();
    std::lock_guard lock(events_->mutex);
    events_->finished = true;
    events_->cv.notify_all();
  }

  // Sends the request and waits for the status line and headers.
  void start() {
    const bool with_body = !request_.body.empty() || request_.method == "POST";
    auto* body = with_body && !request_.body.empty() ? const_cast<char*>(request_.body.data()) : nullptr;
    const DWORD size = with_body ? static_cast<DWORD>(request_.body.size()) : 0;
    for (int attempt = 0;; ++attempt) {
      call([body, size](HINTERNET h) {
        return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, size, size, 0);
      });
      call([](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); });

      DWORD code = 0, len = sizeof code;
      WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &code, &len, WINHTTP_NO_HEADER_INDEX);
      status_ = static_cast<int>(code);
      // Negotiate and NTLM take up to two rounds; the same request is sent again on its handle.
      if (status_ != 407 || attempt >= 2 || !answer_proxy_challenge(request_handle_)) break;
    }
    read_headers();
  }

  // Reads the next piece of the body into `out`; false at its end.
  bool read(std::string& out) {
    // Zero bytes available marks the end of the body. Otherwise the count sizes the buffer for the
    // read that follows.
    const DWORD available = call([](HINTERNET h) { return WinHttpQueryDataAvailable(h, nullptr); });
    if (available == 0) {
      check_complete();
      return false;
    }
    // The worker reads into a buffer of its own: after a time-out this call returns while the read
    // may still run.
    auto buffer = std::make_shared<std::string>(available, '\0');
    // The lambda shares ownership of the buffer, so it outlives this call if the wait gives up.
    DWORD n = call([buffer](HINTERNET h) {
      return WinHttpReadData(h, buffer->data(), static_cast<DWORD>(buffer->size()), nullptr);
    });
    n = std::min<DWORD>(n, static_cast<DWORD>(buffer->size()));
    // The read may deliver less than was announced, so only the first n bytes are taken.
    out.assign(buffer->data(), n);
    received_ += n;
    if (n == 0) {
      check_complete();
      return false;
    }
    return true;
  }

  int status() const { return status_; }
  Headers& headers() { return headers_; }

 private:
  void read_headers() {
    // The first query has no buffer and serves to learn the size, in bytes; hence the divisions by
    // sizeof(wchar_t).
    DWORD size = 0;
    WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
      return;
    // On success the size no longer counts the terminator.
    raw.resize(size / sizeof(wchar_t));
    const std::string text = narrow(raw);
    // start stays on the CRLF before the next line. In "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n" it is 15,
    // so the first line is "A: 1" from 17 to 21; the empty line after it has no colon and is
    // skipped, and the loop ends at 23.
    std::size_t start = text.find("\r\n");  // past the status line
    while (start != std::string::npos && start + 2 < text.size()) {
      const std::size_t end = text.find("\r\n", start + 2);
      std::string_view line(text.data() + start + 2,
                            (end == std::string::npos ? text.size() : end) - start - 2);
      // Advanced before the colon test, so that a skipped line cannot be read again; after the
      // last line it is npos and ends the loop.
      start = end;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
      };
      std::string name(trim(line.substr(0, colon)));
      std::string value(trim(line.substr(colon + 1)));
      if (iequals(name, "Content-Length")) {
        try {
          // A value that cannot be parsed leaves the length unset, and check_complete then has
          // nothing to compare.
          expected_length_ = std::stoull(value);
        } catch (const std::exception&) {
        }
      }
      if (iequals(name, "Transfer-Encoding") && value.find("chunked") != std::string::npos) chunked_ = true;
      headers_.emplace_back(std::move(name), std::move(value));
    }
    // With chunked encoding the chunks mark the end, so a length given beside them is dropped.
    if (chunked_) expected_length_.reset();
    // These responses have no body even if they state a length; zero keeps check_complete from
    // reporting one as cut off.
    if (request_.method == "HEAD" || status_ == 204 || status_ == 304) expected_length_ = 0;
  }

  void check_complete() {
    // With 1000 bytes announced and 600 received, the message reports 400 outstanding. Without a
    // known length, the end of the data is accepted as it is.
    if (expected_length_ && received_ < *expected_length_)
      throw Failure{"Connection closed with " + std::to_string(*expected_length_ - received_) +
                    " bytes of the body outstanding (url: " + request_.url + ")"};
  }

  // Makes one WinHTTP call on the worker and waits for its completion; gives the byte count.
  DWORD call(std::function<BOOL(HINTERNET)> fn) {
    {
      std::lock_guard lock(events_->mutex);
      // The previous outcome is cleared under the same lock that queues the step, so an old
      // completion cannot be taken for the new one. This relies on one step being under way at a
      // time.
      events_->done_step = false;
      events_->bytes = 0;
      events_->error.reset();
      events_->last_activity = SteadyClock::now();
      // The step is stored inside Events, so a shared_ptr in it would make a cycle.
      std::weak_ptr<Events> weak = events_;
      events_->steps.push_back([h = request_handle_, fn = std::move(fn), weak] {
        // TRUE means that the outcome will come through on_status. FALSE means that the call
        // failed at once, so the worker has to report it.
        if (fn(h)) return;
        const DWORD code = GetLastError();
        if (auto ev = weak.lock()) {
          std::lock_guard lock(ev->mutex);
          // An outcome already recorded by the callback is kept.
          if (!ev->done_step) {
            ev->error = code;
            ev->done_step = true;
            ev->cv.notify_all();
          }
        }
      });
      events_->cv.notify_all();
    }
    return wait_step();
  }

  // Waits for the step begun last; throws Failure on an error or when a bound runs out.
  DWORD wait_step() {
    // At least one millisecond, since a zero or negative timeout would have expired before the
    // first wait.
    const milliseconds connect_timeout = std::max(request_.connect_timeout, milliseconds(1));
    const milliseconds read_timeout = std::max(request_.read_timeout, milliseconds(1));
    std::unique_lock lock(events_->mutex);
    for (;;) {
      // Tested before the clock, so a step that has completed is not reported as late.
      if (events_->done_step) break;
      const bool connected = events_->sending || status_ != 0;
      // The connect limit runs from the creation of the exchange. The read limit bounds silence,
      // not the total time: with 10 s, activity 9 s in moves the deadline to 19 s, so a slow but
      // steady body can take longer than the timeout.
      const auto deadline = connected ? events_->last_activity + read_timeout : started_ + connect_timeout;
      if (SteadyClock::now() >= deadline) {
        // Unlocked first because closing the handle can call on_status on this very thread, which
        // would deadlock on the mutex.
        lock.unlock();
        close();
        if (!connected)
          throw Failure{"Connect timed out: no connection within " + describe_duration(connect_timeout) +
                        " to url: " + request_.url};
        throw Failure{"Read timed out: no data for " + describe_duration(read_timeout) +
                      " from url: " + request_.url};
      }
      // Wakes for a notification or at the deadline; either way the loop works out the deadline
      // afresh.
      events_->cv.wait_until(lock, deadline);
    }
    if (events_->error) {
      const DWORD code = *events_->error;
      lock.unlock();
      close();
      // A timeout reported by WinHTTP itself before the connection stood gets the same wording as
      // our own.
      if (code == ERROR_WINHTTP_TIMEOUT && status_ == 0 && !events_->sending)
        throw Failure{"Connect timed out: no connection within " +
                      describe_duration(std::max(request_.connect_timeout, milliseconds(1))) +
                      " to url: " + request_.url};
      throw Failure{transport_message(code, host_, port_) + " (url: " + request_.url + ")"};
    }
    return events_->bytes;
  }

  [[noreturn]] void fail_now(DWORD code) {
    // The constructor calls this too, and a throw from there skips ~Exchange, so the request
    // handle must be closed here.
    close();
    throw Failure{transport_message(code, host_, port_) + " (url: " + request_.url + ")"};
  }

  // Closes the request handle at once; a step still under way inside WinHTTP ends on its own, and
  // the events live until WinHTTP reports the handle closing.
  void close() {
    if (!request_handle_) return;
    HINTERNET h = request_handle_;
    // Cleared before the close, so that a later close(), from the destructor for instance, does
    // nothing.
    request_handle_ = nullptr;
    WinHttpCloseHandle(h);
  }

  // A reference, not a copy: the caller's request must outlive the exchange.
  const HttpRequest& request_;
  std::shared_ptr<Events> events_;
  Handle connect_;
  HINTERNET request_handle_ = nullptr;
  std::string host_;
  int port_ = 0;
  int status_ = 0;
  Headers headers_;
  // Empty when the response gave no usable length.
  std::optional<unsigned long long> expected_length_;
  bool chunked_ = false;
  unsigned long long received_ = 0;
  SteadyClock::time_point started_ = SteadyClock::now();
};

}  // namespace

WinHttpClient::WinHttpClient(std::string user_agent) : session_(std::make_shared<Session>()) {
  const std::wstring agent = widen(user_agent);
  const wchar_t* name = agent.empty() ? nullptr : agent.c_str();
  // The user's proxy, as the browser finds it (settings, auto-detection, proxy script): WinHTTP does
  // it itself from Windows 8.1 on; earlier systems refuse the access type and each request looks
  // it up (apply_user_proxy).
  session_->handle = WinHttpOpen(name, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  session_->automatic_proxy = session_->handle != nullptr;
  if (!session_->handle) {
    session_->handle = WinHttpOpen(name, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    session_->resolver = WinHttpOpen(name, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session_->handle) throw HttpTransportError("WinHTTP could not start: " + error_text(GetLastError()));
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  WinHttpSetOption(session_->handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  user_agent_ = std::move(user_agent);
}

WinHttpClient::~WinHttpClient() = default;

HttpResponse WinHttpClient::send(const HttpRequest& request) {
  HttpResponse response;
  response.url = request.url;
  try {
    Exchange x(*session_, request, user_agent_);
    x.start();
    response.status = x.status();
    response.headers = std::move(x.headers());
    std::string piece;
    while (x.read(piece)) response.body += piece;
  } catch (const Failure& f) {
    throw HttpTransportError(f.message);
  }
  return response;
}

void WinHttpClient::stream(const HttpRequest& request, const std::function<void(int status)>& on_status,
                           const std::function<void(std::string_view line)>& on_line) {
  std::optional<Exchange> x;
  try {
    x.emplace(*session_, request, user_agent_);
    x->start();
  } catch (const Failure& f) {
    throw HttpTransportError(f.message);
  }
  on_status(x->status());
  std::string pending, piece;
  try {
    while (x->read(piece)) {
      pending += piece;
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = pending.find('\n', start);
        if (end == std::string::npos) break;
        std::string_view line(pending.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
        start = end + 1;
      }
      pending.erase(0, start);
    }
  } catch (const Failure& f) {
    throw HttpStreamError(f.message);
  }
  if (!pending.empty()) on_line(pending);
}

}  // namespace wf::platform::win32
