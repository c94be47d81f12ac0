#include "hub/app/app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "hub/http/server/server.h"

namespace orvani::hub {

namespace asio = boost::asio;

namespace {

// The sink of an app whose options name none. Stateless.
class NoEvents final : public EventSink {
 public:
  void write(const Event&) noexcept override {}
};
NoEvents no_events;

// Writes the summary of left-out warnings when it is due, and again while
// one is pending. Started by the warning left out that made one pending, so
// that no timer runs while none is: an idle hub has nothing to wake for.
asio::awaitable<void> write_summary_when_due(ReportingPrograms& programs, WarningRate::Clock::time_point due) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::optional<WarningRate::Clock::time_point> next = due; next; next = programs.write_due_summary()) {
    timer.expires_at(*next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

HubApp::HubApp(AppOptions options)
    : server_options_(options.server),
      port_(options.port),
      expected_digest_(options.expected_digest),
      supervisor_(std::move(options.program_folder)),
      reporting_(options.programs != nullptr ? *options.programs : supervisor_,
                 options.events != nullptr ? *options.events : no_events, std::move(options.now),
                 // Called only once serving began: the runtime exists by then.
                 [this](WarningRate::Clock::time_point due) {
                   asio::co_spawn(runtime_.workers(), write_summary_when_due(reporting_, due), asio::detached);
                 }),
      runtime_(options.workers) {}

HubApp::~HubApp() = default;

std::uint16_t HubApp::listen() {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(HUB_ADDRESS), port_);
  listener_.emplace(open_listener(runtime_.service_executor(), endpoint));
  const std::uint16_t bound = listener_->local_endpoint().port();
  routes_.emplace(reporting_, expected_digest_, bound);
  return bound;
}

void HubApp::serve() {
  if (!listener_) listen();
  runtime_.run(accept_connections(*listener_, *routes_, runtime_.worker_executors(), server_options_));
}

void HubApp::stop() { runtime_.stop(); }

}  // namespace orvani::hub
