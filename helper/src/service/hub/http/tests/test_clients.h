#pragma once
// Small HTTP/1.1 and HTTP/2 clients for the server tests. Every operation has
// a deadline, so a server that does not answer fails a test instead of
// hanging it.

#include <utility>  // Boost 1.74's Asio uses std::exchange without including it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvani::hub::testing {

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();

  bool connected() const { return connected_; }
  bool write(std::string_view bytes);
  // Reads one HTTP/1.x response; nothing if the connection closed or timed out first.
  std::optional<Response> read_response(bool head_request = false);
  // True when the server closes the connection (after any bytes) within the deadline.
  bool closed_by_server();
  // Reads whatever arrives; empty on close, error or timeout.
  std::string read_some();

 private:
  template <class Start>
  bool run(Start start);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;  // bytes read but not yet consumed by read_response
  bool connected_ = false;
};

// HTTP/1.1 request text with Host 127.0.0.1:<port> and, when `body` is set,
// Content-Length.
std::string http1_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const std::optional<std::string>& body = std::nullopt,
                          const std::optional<std::string>& content_type = std::nullopt,
                          std::string_view extra_headers = {});

struct H2Request {
  std::string method;
  std::string target;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  bool reset_after_headers = false;  // send part of the body, then RST_STREAM
};

struct H2Result {
  std::vector<std::optional<Response>> responses;  // per request; nothing when the stream was reset or unanswered
  std::uint32_t initial_window = 0;               // the server's SETTINGS
  std::uint32_t max_frame_size = 0;
  std::uint32_t max_header_list_size = 0;
  std::int32_t connection_window = 0;             // what we may send on the connection after the exchange
  bool goaway = false;
};

// Opens one h2c connection (prior knowledge), sends every request at once and
// waits for all of them.
H2Result h2_exchange(std::uint16_t port, const std::vector<H2Request>& requests);

}  // namespace orvani::hub::testing
