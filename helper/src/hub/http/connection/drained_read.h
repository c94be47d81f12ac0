#pragma once
// A read that waits for bytes and, on a readiness reactor, remembers when it
// emptied the socket: async_read_drained(socket, buffer, handler).
//
// Why: Asio's reactor (epoll, edge-triggered, the socket registered once)
// tries a read at once whenever it is started, unless the last read the
// reactor made found the end of the stream. A connection that waits after
// every reply, with the client's next request not yet sent, therefore made a
// read that found nothing (EAGAIN) on every request: one system call in four.
// async_wait instead re-registers the socket (epoll_ctl) on every call. This
// read tells the reactor that the socket is empty when the system says, with
// the read of its own, that nothing is left (receive_now's `rest`, TCP_INQ,
// which the service's listener asks for): the next one then waits for the
// next readiness edge without a read first and without re-registering.
// Otherwise it is tried at once next time, as before. A short read alone
// does not say the socket is empty: Linux stops a read at an end of the
// stream that came with the bytes (no new edge follows it) and before an
// urgent byte. Whatever arrives after the read raises a new edge, and the
// reactor marks the socket to be tried again under the same lock as this
// read's mark, so nothing waits unseen. Not covered: a reset that came with
// the last bytes is seen by the next write, or at the idle deadline.
//
// Contract: that of the socket's async_read_some: `handler(error_code,
// bytes)` once bytes have been read into `buffer`, or the socket failed or
// ended (eof), through the socket's executor; never from within this call.
// `buffer` must stay alive until then. With IOCP (Windows), or a reactor that
// is not epoll's, it is async_read_some.
//
// This reaches into Asio's reactor (Boost 1.74's boost::asio::detail): the
// operation, the socket's implementation and its service's start. They are
// named here only, and another Boost stops the build here until they are
// checked against it.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

#if !defined(BOOST_ASIO_HAS_IOCP) && defined(BOOST_ASIO_HAS_EPOLL)
#define ORVANI_HUB_DRAINED_READ 1
#include <boost/version.hpp>
#if BOOST_VERSION != 107400
#error "drained_read.h relies on Boost 1.74's reactor (reactor_op's statuses, epoll_reactor::start_op, basic_socket::impl_): check them against this Boost before allowing it here"
#endif
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactive_socket_service_base.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>

#include "platform/socket.h"
#else
#define ORVANI_HUB_DRAINED_READ 0
#endif

namespace orvani::hub {

#if ORVANI_HUB_DRAINED_READ

namespace drained_read_detail {

namespace ad = boost::asio::detail;

// Asio's stream receive operation for one buffer, but for its status: a
// read after which the system says nothing is left is "done and exhausted",
// which the reactor takes as "do not read before the next readiness".
template <class Handler, class IoExecutor>
class Op : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  Op(ad::socket_type socket, const boost::asio::mutable_buffer& buffer, Handler& handler, const IoExecutor& io_ex)
      : ad::reactor_op(boost::system::error_code(), &Op::do_perform, &Op::do_complete),
        socket_(socket),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(ad::reactor_op* base) {
    Op* o = static_cast<Op*>(base);
    const Received r = receive_now(o->socket_, o->buffer_.data(), o->buffer_.size());
    if (r.would_block) return not_done;  // nothing there: the operation waits
    if (r.error) {
      o->ec_ = boost::system::error_code(static_cast<int>(r.error->code), boost::asio::error::get_system_category());
    } else if (r.bytes == 0) {
      o->ec_ = boost::asio::error::eof;
    }
    o->bytes_transferred_ = r.bytes;
    // Only the system's word that nothing is left (no bytes, no end of the
    // stream) lets the next read wait without trying: a short read alone
    // does not say it, as a read stops at the end of the stream and at an
    // urgent byte. The end of the stream (no bytes) or a failure also
    // leaves nothing to read before the next readiness, as in Asio.
    return r.bytes == 0 || r.rest == 0 ? done_and_exhausted : done;
  }

  // As Asio's own operations: the memory goes back before the upcall, which
  // a copy of the handler makes; no upcall when the reactor is destroyed
  // with the operation pending (`owner` null).
  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    Op* o = static_cast<Op*>(base);
    ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = boost::asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  ad::socket_type socket_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// The socket's implementation and its service's start of an operation,
// which Asio keeps protected; a pointer to a member named through a derived
// class reaches them without making an object of it.
struct SocketAccess : boost::asio::ip::tcp::socket {
  static auto& impl(boost::asio::ip::tcp::socket& socket) { return socket.*(&SocketAccess::impl_); }
};
struct ServiceAccess : ad::reactive_socket_service_base {
  static constexpr auto start = &ServiceAccess::start_op;
};

}  // namespace drained_read_detail

template <class Handler>
void async_read_drained(boost::asio::ip::tcp::socket& socket, const boost::asio::mutable_buffer& buffer,
                        Handler&& handler) {
  namespace d = drained_read_detail;
  using Executor = boost::asio::ip::tcp::socket::executor_type;
  using Op = d::Op<std::decay_t<Handler>, Executor>;
  auto& impl = d::SocketAccess::impl(socket);
  std::decay_t<Handler> owned(std::forward<Handler>(handler));
  const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(owned);
  typename Op::ptr p = {boost::asio::detail::addressof(owned), Op::ptr::allocate(owned), nullptr};
  p.p = new (p.v) Op(impl.get_implementation().socket_, buffer, owned, impl.get_executor());
  // An empty buffer is read at once, as async_read_some does: it would
  // otherwise wait for bytes it cannot take.
  (impl.get_service().*d::ServiceAccess::start)(impl.get_implementation(), d::ad::reactor::read_op, p.p,
                                                 is_continuation, true, buffer.size() == 0);
  p.v = p.p = nullptr;
}

#else

template <class Handler>
void async_read_drained(boost::asio::ip::tcp::socket& socket, const boost::asio::mutable_buffer& buffer,
                        Handler&& handler) {
  socket.async_read_some(buffer, std::forward<Handler>(handler));
}

#endif

}  // namespace orvani::hub
