// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/curl_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "support/line_splitter.h"

namespace wf::platform::linux_os {
namespace {

using SteadyClock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw HttpTransportError("libcurl could not start");
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Whole seconds read as seconds, the rest as milliseconds: 30000 gives "30 s", 1500 gives "1500
// ms".
std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The state of one exchange, shared with libcurl's callbacks.
struct Transfer {
  const HttpRequest& request;
  bool streaming = false;
  const std::function<void(int)>* on_status = nullptr;
  const std::function<void(std::string_view)>* on_line = nullptr;

  int status = 0;
  Headers headers;
  bool headers_done = false;
  std::string body;             // whole body (send)
  support::LineSplitter lines;  // the body's lines (stream)
  std::exception_ptr error;     // thrown by a caller's callback; ends the transfer

  bool connected = false;
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t uploaded = 0;

  explicit Transfer(const HttpRequest& r) : request(r) {}
};

// Called by libcurl for each header line, the blank line that ends a block included. Returning
// anything but n makes libcurl abort, which is how a throwing on_status ends the transfer; the
// exception waits in error because it must not pass through C frames.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = SteadyClock::now();
  std::string_view line = trim(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx answer or the final one.
    t.headers.clear();
    t.headers_done = false;
    t.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the space is at 8 and the code is "200"; taking three characters at
      // most keeps value below 1000.
      std::string_view code = line.substr(sp + 1, 3);
      int value = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
      }
      t.status = value;
    }
  } else if (line.empty()) {
    // An interim answer such as 100 ends here without being reported, and the next status line
    // starts over. headers_done also keeps on_status to one call per header block.
    if (t.status >= 200 && !t.headers_done) {
      t.headers_done = true;
      if (t.streaming) {
        try {
          (*t.on_status)(t.status);
        } catch (...) {
          t.error = std::current_exception();
          return 0;
        }
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = SteadyClock::now();
  if (!t.streaming) {
    t.body.append(data, n);
    return n;
  }
  try {
    t.lines.feed(std::string_view(data, n), *t.on_line);
  } catch (...) {
    t.error = std::current_exception();
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  // libcurl calls this often, whether or not anything moved, so only a changed upload count is
  // activity; received bytes are stamped in on_header and on_body.
  if (ulnow != t.uploaded) {
    t.uploaded = ulnow;
    t.last_activity = SteadyClock::now();
  }
  return 0;
}

// libcurl calls this when the connection is ready and before it sends the request, which is the
// moment the read time-out starts to count.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_activity = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

template <typename T>
void set(CURL* h, CURLoption option, T value) {
  if (curl_easy_setopt(h, option, value) != CURLE_OK)
    throw HttpTransportError("libcurl does not support an option this client needs");
}

// Runs one exchange to its end. Throws the caller's own exception when a callback threw, else
// HttpTransportError (nothing in hand yet, or a whole-body exchange) or HttpStreamError (a streamed
// body already under way).
void perform(Transfer& t) {
  global_init_once();
  const HttpRequest& req = t.request;
  // easy is declared before multi, and remove further down, so at scope end the easy handle first
  // leaves the multi handle, then the multi handle goes, then the easy one.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw HttpTransportError("libcurl could not create a transfer");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  set(h, CURLOPT_URL, req.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_ERRORBUFFER, errbuf);
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(req.connect_timeout.count())));
  set(h, CURLOPT_HEADERFUNCTION, &on_header);
  set(h, CURLOPT_HEADERDATA, &t);
  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_WRITEDATA, &t);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(h, CURLOPT_XFERINFODATA, &t);
  set(h, CURLOPT_PREREQFUNCTION, &on_connected);
  set(h, CURLOPT_PREREQDATA, &t);

  // A POST with an empty body still counts as having one, so its size of 0 is sent. A GET with a
  // body takes the custom-request path: the body options would make it a POST, but the name given
  // there stays GET.
  const bool with_body = !req.body.empty() || req.method == "POST";
  if (req.method == "GET" && !with_body) {
    set(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST")
      set(h, CURLOPT_POST, 1L);
    else
      set(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (with_body) {
      set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      set(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  curl_slist* list = nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> guard;
  // curl_slist_append gives back the same head once the list exists, so guard must release before
  // reset, or reset would free the list it is being given. On failure the old list stays with
  // guard.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw HttpTransportError("libcurl could not hold the request headers");
    list = next;
    guard.release();
    guard.reset(list);
  };
  // "Name;" is libcurl's form for a header with an empty value; "Name:" would remove the header
  // instead, which the lines below make use of.
  for (const auto& [name, value] : req.headers) add(value.empty() ? name + ";" : name + ": " + value);
  // libcurl's own additions that the caller did not ask for.
  if (!has_header(req.headers, "Expect")) add("Expect:");
  if (!has_header(req.headers, "Accept")) add("Accept:");
  if (with_body && !has_header(req.headers, "Content-Type")) add("Content-Type:");
  set(h, CURLOPT_HTTPHEADER, list);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    throw HttpTransportError("libcurl could not start a transfer");
  struct Remove {
    CURLM* m;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(m, e); }
  } remove{multi.get(), h};

  const auto read_timeout = std::max(req.read_timeout, std::chrono::milliseconds(1));
  bool timed_out = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK)
      throw HttpTransportError(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    // Before the connection stands, wake after a second at the latest; afterwards no later than
    // the read time-out falls due. With read_timeout 5000 and idle 4600 the wait is 400 ms.
    int wait_ms = 1000;
    if (t.connected) {
      const auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t.last_activity);
      if (idle >= read_timeout) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, (read_timeout - idle).count()));
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, std::max(wait_ms, 1), nullptr) != CURLM_OK)
      throw HttpTransportError("HTTP transfer failed while waiting for the network");
  }

  // A caller's exception comes first: the aborted callback also makes libcurl report an error of
  // its own, which would hide it.
  if (t.error) std::rethrow_exception(t.error);
  const bool in_body = t.streaming && t.headers_done;
  auto fail = [&](const std::string& message) {
    if (in_body) throw HttpStreamError(message);
    throw HttpTransportError(message);
  };
  if (timed_out) {
    fail("Read timed out: no data for " + describe_duration(read_timeout) + " from url: " + req.url);
  }
  if (result == CURLE_OPERATION_TIMEDOUT && !t.connected) {
    fail("Connect timed out: no connection within " +
         describe_duration(std::max(req.connect_timeout, std::chrono::milliseconds(1))) +
         " to url: " + req.url);
  }
  if (result != CURLE_OK) {
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    fail(message + " (url: " + req.url + ")");
  }
  if (!t.headers_done) throw HttpTransportError("No HTTP response from url: " + req.url);
}

}  // namespace

CurlHttpClient::CurlHttpClient() {
  global_init_once();
}

HttpResponse CurlHttpClient::send(const HttpRequest& request) {
  Transfer t(request);
  perform(t);
  HttpResponse response;
  // An HTTP error status is not an exception: a 404 comes back as a response just like a 200.
  response.status = t.status;
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  response.url = request.url;
  return response;
}

void CurlHttpClient::stream(const HttpRequest& request, const std::function<void(int status)>& on_status,
                            const std::function<void(std::string_view line)>& on_line) {
  Transfer t(request);
  t.streaming = true;
  t.on_status = &on_status;
  t.on_line = &on_line;
  perform(t);
  t.lines.finish(on_line);
}

}  // namespace wf::platform::linux_os
