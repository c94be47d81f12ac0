// The hub as the app puts it together, over real sockets: starts that did
// not start the program reach the event sink through the routes, and the
// summary of those left out follows on its own timer once it is due; and the
// limits as hub_devserver prints them.
#include "hub/app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/app/limits.h"
#include "hub/http/testing/test_clients.h"

namespace orvani::hub {
namespace {

using namespace std::chrono_literals;
using Clock = WarningRate::Clock;

constexpr std::string_view DIGEST = "3f1c0ffee5d1b2a3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b";

class RecordingSink final : public EventSink {
 public:
  void write(const Event& event) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits up to 20 seconds until `count` events were written; all of them so far.
  std::vector<Event> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Serves `app` on a service thread of its own until the fixture ends.
class Serving {
 public:
  explicit Serving(HubApp& app) : app_(app), port_(app.listen()), thread_([this] { app_.serve(); }) {}
  ~Serving() {
    app_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  HubApp& app_;
  std::uint16_t port_;
  std::thread thread_;
};

std::string refused_start(std::uint16_t port, const std::string& path) {
  test_clients::Connection connection(port);
  EXPECT_TRUE(connection.write(test_clients::http1_request(port, "POST", "/start",
                                                           "{\"path\": \"" + path + "\", \"arg\": \"\"}",
                                                           "application/json")));
  const std::optional<test_clients::Response> response = connection.read_response();
  EXPECT_TRUE(response && response->status == 200);
  return response ? response->body : std::string();
}

// The app's own Supervisor (which starts nothing without a program folder)
// behind the reporting: ten warnings a minute, the eleventh left out, and
// its summary written by the timer once the first warning is a minute old,
// with no further request. The rule's clock is set 59 s back while the
// starts are made and then put right, so that the minute is over one second
// after the first warning.
TEST(HubApp, WarnsOfStartsNotDoneAndWritesTheSummaryWhenDue) {
  RecordingSink sink;
  std::atomic<Clock::rep> offset{std::chrono::duration_cast<Clock::duration>(-59s).count()};
  HubApp app({.port = 0,
              .workers = 2,
              .expected_digest = DIGEST,
              .events = &sink,
              .now = [&] { return Clock::now() + Clock::duration(offset.load()); }});
  Serving serving(app);

  std::vector<std::string> replies;
  for (int i = 1; i <= 11; ++i) replies.push_back(refused_start(serving.port(), "/nowhere/program " + std::to_string(i)));
  offset.store(0);

  const std::vector<Event> events = sink.wait_for(11);
  ASSERT_EQ(events.size(), 11u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_FALSE(replies[i].empty());
    EXPECT_EQ(events[i].kind, EventKind::StartNotDone) << i;
    EXPECT_EQ(events[i].text, start_not_done_event("/nowhere/program " + std::to_string(i + 1), replies[i]).text);
  }
  EXPECT_EQ(events[10].kind, EventKind::WarningsLeftOut);
  EXPECT_EQ(events[10].text, warnings_left_out_event(1).text);
}

// The members, one a line between the braces, as {name: value}; a line of
// another form fails the test.
std::map<std::string, std::uint64_t> read_members(const std::string& json) {
  std::map<std::string, std::uint64_t> members;
  std::istringstream lines(json);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "{");
  while (std::getline(lines, line) && line != "}") {
    std::smatch match;
    const bool last = lines.peek() == '}';
    EXPECT_TRUE(std::regex_match(line, match, std::regex(last ? R"re(  "(\w+)": (\d+))re" : R"re(  "(\w+)": (\d+),)re")))
        << line;
    if (!match.empty()) {
      EXPECT_TRUE(members.emplace(match[1], std::stoull(match[2])).second) << line;
    }
  }
  EXPECT_EQ(line, "}");
  return members;
}

// Each member names its own option: options whose fields all differ show
// each value under its field's name.
TEST(Limits, PrintsEachOptionUnderItsName) {
  ServerOptions options;
  options.max_connections = 11;
  options.idle_timeout = 12ms;
  options.request_timeout = 13s;
  options.closing_grace = 14ms;
  options.max_body = 15;
  options.max_streams = 16;
  options.max_route_work = 17;
  options.body_budget = 18;
  options.head_budget = 19;
  const std::map<std::string, std::uint64_t> members = read_members(limits_json(options));
  const std::pair<std::string, std::uint64_t> rows[] = {
      {"max_connections", 11}, {"idle_timeout_ms", 12}, {"request_timeout_ms", 13000}, {"closing_grace_ms", 14},
      {"max_body", 15},        {"max_streams", 16},     {"max_route_work", 17},        {"body_budget", 18},
      {"head_budget", 19},
  };
  for (const auto& [name, value] : rows) {
    const auto found = members.find(name);
    ASSERT_NE(found, members.end()) << name;
    EXPECT_EQ(found->second, value) << name;
  }
  EXPECT_EQ(members.size(), std::size(rows) + 11) << "and the eleven HTTP/1 and HTTP/2 constants";
}

}  // namespace
}  // namespace orvani::hub
