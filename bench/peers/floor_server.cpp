// The least that any HTTP/1.1 server does for a request on a connection that
// is already open, as a reference row for the benchmarks: one readiness wait,
// one read and one write of a reply made once, per request. It parses
// nothing: a reply goes out for every "\r\n\r\n" that arrives (so h2load's
// GET requests, which have no body, are answered in order), and a connection
// ends at the client's close or any error. Not a server to use for anything
// else.
//   floor_server --port PORT --body FILE [--threads N]
// N threads (default 2), each with its own epoll and its own listening socket
// on 127.0.0.1:PORT (SO_REUSEPORT: the kernel spreads connections over them),
// as nginx's workers do. The reply: 200, Content-Type application/json and
// the bytes of FILE, with a Date field of the same length as a real one.
// Linux only (epoll); runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

int listen_on(int port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) fail("SO_REUSEPORT");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(listener, 1024) != 0) fail("listen");
  return listener;
}

// One thread: its listener, its epoll, and per connection how much of
// "\r\n\r\n" the last bytes read ended with.
void serve(int port, std::string_view reply) {
  const int listener = listen_on(port);
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) fail("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event) != 0) fail("epoll_ctl");
  std::vector<unsigned char> matched;  // by descriptor
  std::array<epoll_event, 128> ready{};
  std::array<char, 16384> buffer{};
  static constexpr std::string_view END = "\r\n\r\n";
  for (;;) {
    const int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), -1);
    if (n < 0 && errno != EINTR) fail("epoll_wait");
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        for (int connection; (connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          const int one = 1;
          ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (matched.size() <= static_cast<std::size_t>(connection)) matched.resize(connection + 1);
          matched[connection] = 0;
          epoll_event added{};
          added.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          added.data.fd = connection;
          ::epoll_ctl(poller, EPOLL_CTL_ADD, connection, &added);
        }
        continue;
      }
      // Edge-triggered: read until a read comes back short.
      for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) break;
          ::close(fd);  // the client's close, or an error
          break;
        }
        unsigned char& m = matched[fd];
        for (ssize_t k = 0; k < got; ++k) {
          m = buffer[k] == END[m] ? m + 1 : (buffer[k] == '\r' ? 1 : 0);
          if (m == END.size()) {
            m = 0;
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
              std::fprintf(stderr, "floor_server: a reply did not go out whole\n");
            }
          }
        }
        if (static_cast<std::size_t>(got) < buffer.size()) break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int threads = 2;
  const char* body_file = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else if (flag == "--body") {
      body_file = argv[i + 1];
    }
  }
  if (port <= 0 || threads <= 0 || body_file == nullptr) {
    std::fprintf(stderr, "usage: floor_server --port PORT --body FILE [--threads N]\n");
    return 2;
  }
  std::ifstream in(body_file, std::ios::binary);
  if (!in) fail(body_file);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string reply = "HTTP/1.1 200 OK\r\nDate: Sun, 03 Jan 2027 00:00:00 GMT\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back(serve, port, std::string_view(reply));
  for (std::thread& worker : workers) worker.join();
}
