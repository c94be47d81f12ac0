#pragma once
// The server over real sockets on an ephemeral 127.0.0.1 port: the accept
// loop on its own thread, connections on a pool of two workers, within the
// given options.

#include "service/hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string_view>
#include <thread>

#include "service/hub/http/server.h"
#include "service/hub/supervisor/supervisor.h"

namespace orvani::hub::test_clients {

inline constexpr std::string_view TEST_DIGEST = "3f1c0ffee5d1b2a3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b";

class Server {
 public:
  explicit Server(ServerOptions options = {}) {
    namespace asio = boost::asio;
    listener_ = std::make_unique<asio::ip::tcp::acceptor>(
        open_listener(accept_io_.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}));
    port_ = listener_->local_endpoint().port();
    routes_ = std::make_unique<Routes>(supervisor_, TEST_DIGEST, port_);
    asio::co_spawn(accept_io_, accept_connections(*listener_, *routes_, workers_.get_executor(), options),
                   asio::detached);
    accept_thread_ = std::thread([this] { accept_io_.run(); });
  }
  ~Server() {
    accept_io_.stop();
    accept_thread_.join();
    workers_.stop();
    workers_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  Supervisor supervisor_;
  boost::asio::io_context accept_io_;
  boost::asio::thread_pool workers_{2};
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
  std::unique_ptr<Routes> routes_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
};

}  // namespace orvani::hub::test_clients
