#pragma once
// The server over real sockets on an ephemeral 127.0.0.1 port, run by a
// HubRuntime as the service runs it: the accept loop on a service thread of
// its own, connections on two workers (or `workers`), within the given
// options; the routes' work done by a Supervisor, or by `programs`.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "hub/http/server/runtime.h"
#include "hub/http/server/server.h"
#include "hub/supervisor/supervisor.h"

namespace orvani::hub::test_clients {

inline constexpr std::string_view TEST_DIGEST = "3f1c0ffee5d1b2a3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b";

class Server {
 public:
  explicit Server(ServerOptions options = {}, ProgramControl* programs = nullptr, unsigned workers = 2)
      : runtime_(workers) {
    namespace asio = boost::asio;
    listener_ = std::make_unique<asio::ip::tcp::acceptor>(
        open_listener(runtime_.service_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}));
    port_ = listener_->local_endpoint().port();
    routes_ = std::make_unique<Routes>(programs != nullptr ? *programs : supervisor_, TEST_DIGEST, port_);
    service_thread_ = std::thread(
        [this, options] { runtime_.run(accept_connections(*listener_, *routes_, runtime_.workers(), options)); });
  }
  // Stops the runtime; once its run() has returned, no connection is left
  // that could use the routes.
  ~Server() {
    runtime_.stop();
    service_thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  Supervisor supervisor_;
  HubRuntime runtime_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
  std::unique_ptr<Routes> routes_;
  std::uint16_t port_ = 0;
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
