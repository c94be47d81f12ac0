#pragma once
// The server over real sockets on an ephemeral 127.0.0.1 port, put together
// by the HubApp as the service's is: the accept loop on a service thread of
// its own, connections on two workers (or `workers`), within the given
// options; the routes' work done by the app's Supervisor (which starts
// nothing: it has no program folder), or by `programs`, behind the start
// warnings (told to no sink).

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "hub/app/app.h"
#include "hub/http/server/runtime.h"
#include "hub/http/server/server.h"
#include "hub/supervisor/supervisor.h"

namespace orvani::hub::test_clients {

inline constexpr std::string_view TEST_DIGEST = "3f1c0ffee5d1b2a3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b";

class Server {
 public:
  explicit Server(ServerOptions options = {}, ProgramControl* programs = nullptr, unsigned workers = 2)
      : app_({.port = 0, .workers = workers, .server = options, .expected_digest = TEST_DIGEST, .programs = programs}),
        port_(app_.listen()),
        service_thread_([this] { app_.serve(); }) {}
  // Stops the app; once its serve() has returned, no connection is left
  // that could use the routes.
  ~Server() {
    app_.stop();
    service_thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  HubApp app_;
  std::uint16_t port_;
  std::thread service_thread_;
};

// Route work that waits until it is let go: every call counts itself and
// then blocks until release(). Thread-safe.
class GatedPrograms final : public ProgramControl {
 public:
  std::string handle_start(std::string_view, std::string_view, std::string_view) override {
    enter(starts_);
    return {};
  }
  std::string stop_process() override {
    enter(stops_);
    return {};
  }
  std::shared_ptr<const std::string> read_logs() const override { return logs; }

  // What GET /logs answers; set before the server serves.
  std::shared_ptr<const std::string> logs = std::make_shared<const std::string>();

  // Lets every waiting and later call return.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits up to five seconds until `count` calls have entered; false if fewer did.
  bool wait_for_entered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return starts_ + stops_ >= count; });
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  void enter(int& counter) {
    std::unique_lock lock(mutex_);
    ++counter;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int starts_ = 0;
  int stops_ = 0;
  bool released_ = false;
};

// Route work that always throws, as out of memory would.
class ThrowingPrograms final : public ProgramControl {
 public:
  std::string handle_start(std::string_view, std::string_view, std::string_view) override { throw std::bad_alloc(); }
  std::string stop_process() override { throw std::bad_alloc(); }
  std::shared_ptr<const std::string> read_logs() const override { throw std::bad_alloc(); }
};

}  // namespace orvani::hub::test_clients
