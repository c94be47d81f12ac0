// A read that remembers an emptied socket loses no bytes, whatever comes
// between a short read and the next wait: bytes that come while it waits,
// bytes whose readiness the reactor took while no read was waiting, a buffer
// filled whole, the end of the stream and a socket shut down under a wait;
// and what a short read can leave behind it: an end of the stream that came
// with its bytes, bytes past an urgent byte.

#include <gtest/gtest.h>

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hub/http/connection/drained_read.h"
#include "platform/socket.h"

namespace orvani::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// What a step does; a row's steps run in order on one fresh connection.
enum class Do {
  Send,          // the client sends `bytes`
  Read,          // the server reads into a buffer of `size`: `bytes`, or with `eof` the end (no bytes)
  StartRead,     // the server starts a read and lets the reactor run: it must still wait
  Finish,        // the read started last must end with `bytes` (or eof)
  TakeReadiness, // the reactor runs with no read waiting, taking what readiness there is
  CloseClient,   // the client closes its end
  HalfClose,     // the client shuts down its sending side only, and keeps reading
  SendUrgent,    // the client sends `bytes`, the last of them urgent (out of band)
  ShutDown,      // the server's socket is interrupted, as at a deadline
};

struct Step {
  Do what;
  std::string bytes = {};
  std::size_t size = 512;
  bool eof = false;
};

struct Row {
  const char* name;
  std::vector<Step> steps;
};

class Pair {
 public:
  Pair() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
#if ORVANI_HUB_DRAINED_READ
    ask_for_rest_reports(acceptor.native_handle());  // as the service's listener does
#endif
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    server_.non_blocking(true);
  }

  void send(const std::string& bytes) { asio::write(client_, asio::buffer(bytes)); }
  void close_client() { client_.close(); }
  void half_close() { client_.shutdown(tcp::socket::shutdown_send); }
  void send_urgent(const std::string& bytes) { client_.send(asio::buffer(bytes), tcp::socket::message_out_of_band); }
  void shut_down() { interrupt_socket(server_.native_handle()); }
  // Runs what is ready now, the reactor's readiness included: with work
  // outstanding, also when no read waits, the reactor is asked each time.
  void take_readiness() {
    auto work = asio::make_work_guard(io_);
    for (int i = 0; i < 3; ++i) io_.poll();
    work.reset();
    io_.restart();
  }

  void start_read(std::size_t size) {
    buffer_.assign(size, '\0');
    result_.reset();
    async_read_drained(server_, asio::buffer(buffer_), [this](const error_code& ec, std::size_t n) {
      result_ = Result{ec, std::string(buffer_.data(), n)};
    });
  }
  bool waiting() {
    take_readiness();
    return !result_;
  }
  // The read's result; a read that never ends fails the test here, after a
  // bound far above any wait for bytes already sent on loopback.
  testing::AssertionResult finish(const Step& step) {
    for (int i = 0; i < 500 && !result_; ++i) {
      io_.run_for(std::chrono::milliseconds(10));
      io_.restart();
    }
    if (!result_) return testing::AssertionFailure() << "the read never ended: bytes were left unseen";
    if (step.eof) {
      // The end of the stream, or on some systems a failure for a socket shut down under a read.
      if (!result_->ec || !result_->bytes.empty())
        return testing::AssertionFailure() << "wanted the end, got \"" << result_->bytes << '"';
      return testing::AssertionSuccess();
    }
    if (result_->ec) return testing::AssertionFailure() << "failed: " << result_->ec.message();
    if (result_->bytes != step.bytes)
      return testing::AssertionFailure() << "got \"" << result_->bytes << "\", wanted \"" << step.bytes << '"';
    return testing::AssertionSuccess();
  }

 private:
  struct Result {
    error_code ec;
    std::string bytes;
  };
  asio::io_context io_{1};
  tcp::socket server_{io_};
  tcp::socket client_{io_};
  std::string buffer_;
  std::optional<Result> result_;
};

TEST(DrainedRead, LosesNoBytesAfterAShortRead) {
  const std::string full(512, 'f');
  const Row rows[] = {
      {"bytes that come while the next read waits",
       {{Do::Send, "first"}, {Do::Read, "first"}, {Do::StartRead}, {Do::Send, "next"}, {Do::Finish, "next"}}},
      {"bytes whose readiness the reactor took before the next read began",
       {{Do::Send, "first"}, {Do::Read, "first"}, {Do::Send, "next"}, {Do::TakeReadiness}, {Do::Read, "next"}}},
      {"bytes that came before the reactor ran again",
       {{Do::Send, "first"}, {Do::Read, "first"}, {Do::Send, "next"}, {Do::Read, "next"}}},
      {"a buffer filled whole, then the rest at once",
       {{Do::Send, full + "rest"}, {Do::TakeReadiness}, {Do::Read, full}, {Do::Read, "rest"}}},
      {"a buffer filled exactly by what came, then a wait",
       {{Do::Send, full}, {Do::Read, full}, {Do::StartRead}, {Do::Send, "next"}, {Do::Finish, "next"}}},
      {"the end of the stream after a short read",
       {{Do::Send, "first"}, {Do::Read, "first"}, {Do::CloseClient}, {Do::Read, "", 512, true}}},
      {"the end of the stream while a read waits",
       {{Do::Send, "first"}, {Do::Read, "first"}, {Do::StartRead}, {Do::CloseClient}, {Do::Finish, "", 512, true}}},
      {"a socket interrupted while a read waits",
       {{Do::Send, "first"}, {Do::Read, "first"}, {Do::StartRead}, {Do::ShutDown}, {Do::Finish, "", 512, true}}},
      {"the end of the stream that came with the last bytes, the client still reading",
       {{Do::StartRead}, {Do::Send, "first"}, {Do::HalfClose}, {Do::Finish, "first"}, {Do::Read, "", 512, true}}},
#if ORVANI_HUB_DRAINED_READ  // Winsock's urgent data is its own (Asio's read there)
      {"bytes after an urgent byte that came with the ones before it",
       {{Do::StartRead}, {Do::SendUrgent, "firstU"}, {Do::Send, "next"}, {Do::Finish, "first"}, {Do::Read, "next"}}},
#endif
      {"an empty buffer, read at once with bytes waiting or none",
       {{Do::Read, "", 0}, {Do::Send, "first"}, {Do::Read, "", 0}, {Do::Read, "first"}}},
      {"a read still waiting when the socket and its io_context end (no upcall, its memory freed)",
       {{Do::Send, "first"}, {Do::Read, "first"}, {Do::StartRead}}},
      {"many short reads in a row", {{Do::Send, "1"}, {Do::Read, "1"}, {Do::Send, "22"}, {Do::Read, "22"},
                                     {Do::StartRead}, {Do::Send, "333"}, {Do::Finish, "333"}, {Do::Send, "4444"},
                                     {Do::TakeReadiness}, {Do::Read, "4444"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    [&] {  // a row's failed step ends that row only
      Pair pair;
      std::size_t step_number = 0;
      for (const Step& step : row.steps) {
        SCOPED_TRACE("step " + std::to_string(++step_number));
        switch (step.what) {
          case Do::Send:
            pair.send(step.bytes);
            break;
          case Do::Read:
            pair.start_read(step.size);
            ASSERT_TRUE(pair.finish(step));
            break;
          case Do::StartRead:
            pair.start_read(step.size);
            ASSERT_TRUE(pair.waiting()) << "the read ended with nothing sent";
            break;
          case Do::Finish:
            ASSERT_TRUE(pair.finish(step));
            break;
          case Do::TakeReadiness:
            pair.take_readiness();
            break;
          case Do::CloseClient:
            pair.close_client();
            break;
          case Do::HalfClose:
            pair.half_close();
            break;
          case Do::SendUrgent:
            pair.send_urgent(step.bytes);
            break;
          case Do::ShutDown:
            pair.shut_down();
            break;
        }
      }
    }();
  }
}

}  // namespace
}  // namespace orvani::hub
