// SPDX-License-Identifier: GPL-3.0-or-later
// An HttpClient wrapper for tests: records every request as the module built it (time-outs
// included, which no server can see) and can shorten the time-outs before passing the request on,
// so time-out paths run in milliseconds.
//
//   auto rec = wf::test::RecordingHttp::install();   // wraps platform::services().http
//   rec->shorten_timeouts(200ms);
//   ... EXPECT_EQ(rec->last().read_timeout, 15s);
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/http.h"
#include "platform/services.h"

namespace wf::test {

class RecordingHttp : public platform::HttpClient {
 public:
  explicit RecordingHttp(std::shared_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}

  // Wraps the client now in platform::services().http and installs the wrapper there.
  static std::shared_ptr<RecordingHttp> install() {
    auto rec = std::make_shared<RecordingHttp>(platform::services().http);
    platform::services().http = rec;
    return rec;
  }

  platform::HttpResponse send(const platform::HttpRequest& request) override {
    return inner_->send(pass_on(request));
  }
  void stream(const platform::HttpRequest& request, const std::function<void(int)>& on_status,
              const std::function<void(std::string_view)>& on_line) override {
    inner_->stream(pass_on(request), on_status, on_line);
  }

  // Both time-outs of every later request become this value on the way to the real client.
  void shorten_timeouts(std::chrono::milliseconds t) {
    std::lock_guard lock(mutex_);
    shortened_ = t;
  }
  std::vector<platform::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  platform::HttpRequest last() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) throw std::runtime_error("no request was made");
    return requests_.back();
  }

 private:
  platform::HttpRequest pass_on(const platform::HttpRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    platform::HttpRequest out = request;
    if (shortened_) out.connect_timeout = out.read_timeout = *shortened_;
    return out;
  }

  std::shared_ptr<platform::HttpClient> inner_;
  mutable std::mutex mutex_;
  std::vector<platform::HttpRequest> requests_;
  std::optional<std::chrono::milliseconds> shortened_;
};

}  // namespace wf::test
