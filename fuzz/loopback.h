#pragma once
// One server connection per input over a real TCP connection on 127.0.0.1
// (a port of the kernel's choosing): the client side writes the input,
// half-closes, and reads everything until the server closes its side.
// exchange_with_hub serves it with the real connection step and route table.
//
// Single-threaded: the io_context runs on the calling thread, so the work the
// HTTP/2 session hands to the worker pool runs there too. Not thread-safe;
// one Loopback per process is enough.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>  // IP_BIND_ADDRESS_NO_PORT: the fuzz targets run on Linux only
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_check.h"
#include "hub/http/server/first_bytes.h"
#include "hub/routes/routes.h"
#include "hub/supervisor/supervisor.h"

namespace orvani::fuzz {

class Loopback {
  using BindAddressNoPort = boost::asio::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>;

 public:
  // Starts serving the accepted socket on its executor (the loopback's
  // io_context) and returns at once; the server is done when it has no work
  // left.
  using Serve = std::function<void(boost::asio::ip::tcp::socket)>;

  Loopback() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {}

  // What the server wrote in reply to `input`. Aborts if the server side
  // throws or either side is left unfinished.
  std::string exchange(std::string_view input, const Serve& serve) {
    namespace asio = boost::asio;
    asio::ip::tcp::socket client(io_);
    asio::ip::tcp::socket server(io_);
    boost::system::error_code ec;
    // A blocking connect or accept cut short by a signal (libFuzzer's timer
    // is one) fails with EINTR while the handshake goes on, which leaves a
    // stale connection in the backlog: accept until the peer is this client.
    // Local ports may also run short for a moment (other programs on the
    // machine): a bounded wait, then a broken invariant with the reason.
    //
    // The client half-closes first, so its side of every connection ends in
    // TIME_WAIT for a minute. Bound to 127.0.0.2, those entries never hold a
    // port of 127.0.0.1, where a service on a fixed port (the tests' own
    // server among them) could otherwise find its port taken. The port is
    // chosen at connect, not at bind: bind would skip every port still in
    // TIME_WAIT and run out of them at a few hundred connections a second,
    // where connect may reuse one for a new peer port pair.
    bool paired = false;
    for (int attempt = 0; attempt < 100 && !paired; ++attempt) {
      client.close(ec);
      client.open(asio::ip::tcp::v4(), ec);
      if (!ec) client.set_option(BindAddressNoPort(true), ec);
      if (!ec) client.bind({asio::ip::make_address_v4("127.0.0.2"), 0}, ec);
      if (!ec) client.connect(acceptor_.local_endpoint(), ec);
      asio::ip::tcp::endpoint client_end;
      if (!ec) client_end = client.local_endpoint(ec);
      for (int stale = 0; !ec && stale < 64; ++stale) {
        server.close(ec);
        acceptor_.accept(server, ec);
        if (!ec && server.remote_endpoint(ec) == client_end && !ec) {
          paired = true;
          break;
        }
      }
      if (!paired) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FUZZ_CHECK(paired, "no loopback connection: " + ec.message());

    std::string output;
    bool client_done = false;
    const char* client_step = "connected";
    // An exchange that does not end within the watchdog's time is a hang:
    // it is reported with what the client has done and read, before
    // libFuzzer's own timeout (which only knows the stack of the waiting
    // thread).
    asio::steady_timer watchdog(io_, WATCHDOG);
    watchdog.async_wait([&](const boost::system::error_code& cancelled) {
      if (cancelled) return;
      FUZZ_CHECK(false, std::string("exchange stuck: client ") + client_step + ", read so far " + printable(output) +
                            "\ninput " + printable(input));
    });
    serve(std::move(server));
    asio::co_spawn(io_, talk(client, input, output, client_step), [&](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
      client_done = true;
      // The server has closed its side: what it still does ends with the
      // connection, and the run below returns once it has.
      watchdog.cancel();
    });
    io_.restart();
    io_.run();
    FUZZ_CHECK(client_done, "the client side of the connection never finished");
    return output;
  }

 private:
  static boost::asio::awaitable<void> talk(boost::asio::ip::tcp::socket& client, std::string_view input,
                                           std::string& output, const char*& step) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    step = "writing";
    // A server that gave up early may reset the connection: what it wrote
    // before is still read below.
    co_await asio::async_write(client, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
    step = ec ? "reading after a failed write" : "reading";
    client.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    char chunk[16 * 1024];
    for (;;) {
      const std::size_t n =
          co_await client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      output.append(chunk, n);
      if (ec) break;
    }
    // Abortive: a connection whose server side is still open (an exchange
    // cut short) is reset at once instead of lingering in FIN_WAIT.
    client.set_option(asio::socket_base::linger(true, 0), ec);
    client.close(ec);
    step = "done";
  }

  static constexpr std::chrono::seconds WATCHDOG{5};

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// With FUZZ_SHOW set in the environment, prints both sides of every exchange
// to standard error: for looking at what a seed or a finding does.
inline void show_exchange(std::string_view input, std::string_view output) {
  static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "in  %s\nout %s\n", printable(input).c_str(), printable(output).c_str());
}

// A Date value in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
inline bool is_http_date(std::string_view value) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (value.size() != 29) return false;
  const std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char want = shape[i];
    const char c = value[i];
    const bool ok = want == '0' ? (c >= '0' && c <= '9')
                    : want == 'A' ? (c >= 'A' && c <= 'Z')
                    : want == 'a' ? (c >= 'a' && c <= 'z')
                                  : c == want;
    if (!ok) return false;
  }
  return true;
}

// A digest that no file has (not even hexadecimal): the start route may run
// but never launches a program.
inline constexpr std::string_view UNMATCHABLE_DIGEST =
    "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";

// What the hub wrote in reply to `input`: one connection through the
// connection step (which picks HTTP/1 or HTTP/2 by the input's first bytes)
// to the real route table, whose start route never launches a program
// (UNMATCHABLE_DIGEST). The loopback, the supervisor and the route table are
// made at the first call and kept for the process. Shown when FUZZ_SHOW is set.
inline std::string exchange_with_hub(std::string_view input) {
  static Loopback loopback;
  static hub::Supervisor supervisor;
  static const hub::Routes routes(supervisor, UNMATCHABLE_DIGEST);
  static const auto state = std::make_shared<hub::ServerState>(hub::ServerOptions{});
  std::string output = loopback.exchange(
      input, [](boost::asio::ip::tcp::socket socket) { hub::start_connection(std::move(socket), state, routes); });
  show_exchange(input, output);
  return output;
}

}  // namespace orvani::fuzz
