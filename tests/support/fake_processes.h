// SPDX-License-Identifier: GPL-3.0-or-later
// A fake of the programs the app starts, for the offline service's launcher: FakeService stands
// for the service's address (an HttpClient that answers every request while the service is up and
// refuses the connection otherwise), and FakeProcesses starts "programs" that bring it up after a
// while in virtual time, end at once, never answer, or cannot be started at all.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http.h"
#include "platform/process.h"
#include "support/fake_clock.h"

namespace wf::test {

class FakeService : public platform::HttpClient {
 public:
  platform::HttpResponse send(const platform::HttpRequest& request) override {
    record(request);
    if (!up) throw platform::HttpTransportError("Connection refused");
    platform::HttpResponse r;
    r.status = 200;
    r.url = request.url;
    return r;
  }
  void stream(const platform::HttpRequest& request, const std::function<void(int)>& on_status,
              const std::function<void(std::string_view)>& on_line) override {
    record(request);
    if (!up) throw platform::HttpTransportError("Connection refused");
    on_status(200);
    on_line("ok");
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

  std::atomic<bool> up{false};

 private:
  void record(const platform::HttpRequest& request) {
    std::lock_guard lock(mutex_);
    urls_.push_back(request.url);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

class FakeProcesses : public platform::Processes {
 public:
  enum class Program { Serves, EndsAtOnce, NeverAnswers, CannotStart };

  FakeProcesses(std::shared_ptr<FakeClock> clock, std::shared_ptr<FakeService> service)
      : clock_(std::move(clock)), service_(std::move(service)) {}

  using Running = std::shared_ptr<std::atomic<bool>>;

  class Child : public platform::ChildProcess {
   public:
    Child(FakeProcesses& owner, Running running, long id)
        : owner_(owner), running_(std::move(running)), id_(id) {}
    bool alive() override { return *running_; }
    void stop(std::chrono::milliseconds) override {
      if (!running_->exchange(false)) return;
      owner_.service_->up = false;
      ++owner_.stops;
    }
    long id() const override { return id_; }

   private:
    FakeProcesses& owner_;
    Running running_;
    long id_;
  };

  std::unique_ptr<platform::ChildProcess> start(const platform::ProgramLaunch& launch) override {
    std::lock_guard lock(mutex_);
    if (program == Program::CannotStart)
      throw platform::ProcessStartError("cannot start " + launch.program.string());
    started_.push_back(launch);
    auto running = std::make_shared<std::atomic<bool>>(program != Program::EndsAtOnce);
    running_.push_back(running);
    if (program == Program::Serves) {
      auto service = service_;
      clock_->after(answer_after, [service, running] {
        if (*running) service->up = true;
      });
    }
    return std::make_unique<Child>(*this, running, 1000 + long(started_.size()));
  }
  std::string program_file_name(std::string_view name) const override { return std::string(name) + ".fake"; }

  std::vector<platform::ProgramLaunch> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // The last started program ends by itself (a crash), taking the service with it.
  void crash_last() {
    std::lock_guard lock(mutex_);
    *running_.back() = false;
    service_->up = false;
  }

  std::atomic<Program> program{Program::Serves};
  double answer_after = 0.35;  // virtual seconds from start to the first answer
  std::atomic<int> stops{0};

 private:
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FakeService> service_;
  mutable std::mutex mutex_;
  std::vector<platform::ProgramLaunch> started_;
  std::vector<Running> running_;
};

}  // namespace wf::test
