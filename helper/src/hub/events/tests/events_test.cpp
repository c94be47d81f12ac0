// The event texts, the rate rule for warnings and the reporting wrapper of the
// start route, with time passed in.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hub/events/events.h"
#include "hub/events/reporting_programs.h"
#include "hub/events/warning_rate.h"

namespace orvani::hub {
namespace {

using namespace std::chrono_literals;
using Clock = WarningRate::Clock;

TEST(EventTexts, CarryWhatAnAdministratorNeeds) {
  struct Row {
    Event event;
    EventKind kind;
    std::string text;
  };
  const std::string digest(64, 'a');
  const Row rows[] = {
      {started_event("0.2.3+2026110501", "127.0.0.1", 47890, digest), EventKind::Started,
       "OrvaniHelperService 0.2.3+2026110501 started on 127.0.0.1:47890; the one program it may start has the "
       "SHA-256 digest " + digest + "."},
      {stopped_event(), EventKind::Stopped, "OrvaniHelperService stopped on request."},
      // The fatal message exactly as on standard error, line feed included.
      {fatal_event("thread '1' failed at server.cpp:1:2:\nerror binding to 127.0.0.1:47890: error creating server "
                   "listener: Address in use. (os error 10048)"),
       EventKind::Fatal,
       "thread '1' failed at server.cpp:1:2:\nerror binding to 127.0.0.1:47890: error creating server listener: "
       "Address in use. (os error 10048)"},
      {start_not_done_event("C:\\x\\y.exe", "The program digest does not match."), EventKind::StartNotDone,
       "A start request for \"C:\\x\\y.exe\" did not start the program: The program digest does not match."},
      // A client's line feeds and other controls cannot make lines of their own.
      {start_not_done_event("a\nb\r\x7f\tc", "no\n"), EventKind::StartNotDone,
       "A start request for \"a\\x0Ab\\x0D\\x7F\\x09c\" did not start the program: no\\x0A"},
      {start_not_done_event("", ""), EventKind::StartNotDone,
       "A start request for \"\" did not start the program: "},
      {warnings_left_out_event(1), EventKind::WarningsLeftOut,
       "1 start request that did not start the program was left out of the event log: at most 10 are written a "
       "minute."},
      {warnings_left_out_event(4711), EventKind::WarningsLeftOut,
       "4711 start requests that did not start the program were left out of the event log: at most 10 are "
       "written a minute."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.event.kind, row.kind) << row.text;
    EXPECT_EQ(row.event.text, row.text);
  }
}

TEST(EventTexts, ClientTextIsBoundedAtACharacterBoundary) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const std::string limit(EVENT_FIELD_LIMIT, 'p');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Row rows[] = {
      {limit, limit},
      {limit + "q", limit + "... (1 more bytes)"},
      {std::string(1 << 20, 'p'), limit + "... (" + std::to_string((1 << 20) - EVENT_FIELD_LIMIT) + " more bytes)"},
      // The euro sign would straddle the limit: it is left out whole.
      {std::string(EVENT_FIELD_LIMIT - 1, 'p') + euro, std::string(EVENT_FIELD_LIMIT - 1, 'p') + "... (3 more bytes)"},
      {std::string(EVENT_FIELD_LIMIT - 3, 'p') + euro, std::string(EVENT_FIELD_LIMIT - 3, 'p') + euro},
      // An escape is not split either.
      {std::string(EVENT_FIELD_LIMIT - 2, 'p') + "\n", std::string(EVENT_FIELD_LIMIT - 2, 'p') + "... (1 more bytes)"},
  };
  for (const Row& row : rows) {
    const std::string field = event_field(row.input);
    EXPECT_EQ(field, row.expected) << "input of " << row.input.size() << " bytes";
  }
}

// The message table is compiled into helper.exe; the service reports the
// identifiers of this table. A kind missing there, or with another
// identifier, shows in the event viewer as "The description for Event ID ...
// cannot be found".
TEST(EventKinds, MatchTheMessageTable) {
  std::ifstream file(EVENTS_MC);
  ASSERT_TRUE(file) << EVENTS_MC;
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string text = whole.str();
  std::map<std::string, std::uint32_t> table;
  const std::regex message(R"(MessageId=(\d+)\s*\r?\nSymbolicName=(\w+)\s*\r?\nLanguage=English\s*\r?\n%1%0\s*\r?\n\.)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), message); it != std::sregex_iterator(); ++it) {
    table[(*it)[2]] = static_cast<std::uint32_t>(std::stoul((*it)[1]));
  }
  EXPECT_EQ(table.size(), EVENT_KINDS.size());
  std::map<std::uint32_t, int> ids;
  for (const EventKindInfo& info : EVENT_KINDS) {
    EXPECT_EQ(&event_kind_info(info.kind), &info);
    const auto found = table.find(std::string(info.symbol));
    ASSERT_NE(found, table.end()) << info.symbol;
    EXPECT_EQ(found->second, info.id) << info.symbol;
    EXPECT_EQ(++ids[info.id], 1) << "identifier " << info.id << " used twice";
  }
  // Only warnings that any client can cause go through the rate rule.
  EXPECT_EQ(event_kind_info(EventKind::Fatal).type, EventType::Error);
  EXPECT_EQ(event_kind_info(EventKind::StartNotDone).type, EventType::Warning);
  EXPECT_EQ(event_kind_info(EventKind::WarningsLeftOut).type, EventType::Warning);
  EXPECT_EQ(event_kind_info(EventKind::Started).type, EventType::Information);
  EXPECT_EQ(event_kind_info(EventKind::Stopped).type, EventType::Information);
}

// Each row: one call at `at` after the start, and what it must give.
struct RateStep {
  Clock::duration at;
  bool summary_only;  // take_left_out instead of admit
  std::uint64_t left_out;
  bool write;
};

void run_rate_table(const char* name, const std::vector<RateStep>& steps) {
  WarningRate rate;
  const Clock::time_point start{};
  int index = 0;
  for (const RateStep& step : steps) {
    const auto now = start + 1h + step.at;
    if (step.summary_only) {
      EXPECT_EQ(rate.take_left_out(now), step.left_out) << name << ", step " << index;
    } else {
      const WarningRate::Admission got = rate.admit(now);
      EXPECT_EQ(got.left_out, step.left_out) << name << ", step " << index;
      EXPECT_EQ(got.write, step.write) << name << ", step " << index;
    }
    ++index;
  }
}

// `count` warnings at `at`, each written.
std::vector<RateStep> written_at(std::size_t count, Clock::duration at) {
  return std::vector<RateStep>(count, RateStep{at, false, 0, true});
}

std::vector<RateStep> operator+(std::vector<RateStep> a, const std::vector<RateStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(WarningRate, TenAMinuteThenOneSummary) {
  run_rate_table("burst: the eleventh is left out, the summary comes when the first expires",
                 written_at(10, 0s) + std::vector<RateStep>{
                                  {1s, false, 0, false},
                                  {2s, false, 0, false},
                                  {59s, true, 0, false},  // still full: not due yet
                                  {60s, true, 2, false},  // the first ten expire together
                                  {61s, true, 0, false},  // told once
                                  {62s, false, 0, true},
                              });
  run_rate_table("the summary goes before the next warning when no timer told it",
                 written_at(10, 0s) + std::vector<RateStep>{
                                  {30s, false, 0, false},
                                  {90s, false, 1, true},
                              });
  run_rate_table("a sliding minute: room opens one warning at a time",
                 written_at(1, 0s) + written_at(9, 30s) +
                     std::vector<RateStep>{
                         {30s, false, 0, false},  // the eleventh
                         {59s, false, 0, false},
                         {60s, false, 2, true},   // the one at 0s expired: the summary, then this one
                         {61s, false, 0, false},  // full again
                         {89s, true, 0, false},
                         {90s, true, 1, false},
                     });
  run_rate_table("slow warnings are never left out",
                 std::vector<RateStep>{{0s, false, 0, true},   {7s, false, 0, true},   {14s, false, 0, true},
                                       {21s, false, 0, true},  {28s, false, 0, true},  {35s, false, 0, true},
                                       {42s, false, 0, true},  {49s, false, 0, true},  {56s, false, 0, true},
                                       {63s, false, 0, true},  {70s, false, 0, true},  {77s, false, 0, true},
                                       {84s, true, 0, false}});
  run_rate_table("nothing left out, nothing to tell", std::vector<RateStep>{{0s, true, 0, false}});
}

class RecordingSink final : public EventSink {
 public:
  void write(const Event& event) noexcept override { events.push_back(event); }
  std::vector<Event> events;
};

class FakePrograms final : public ProgramControl {
 public:
  std::string handle_start(std::string_view path, std::string_view arg, std::string_view) override {
    ++starts;
    last_arg = arg;
    return path == "good" ? "" : "refused: " + std::string(path);
  }
  std::string stop_process() override { return "stop"; }
  std::shared_ptr<const std::string> read_logs() const override { return std::make_shared<const std::string>("logs"); }
  int starts = 0;
  std::string last_arg;
};

TEST(ReportingPrograms, WarnsOfStartsNotDoneWithinTheRate) {
  FakePrograms inner;
  RecordingSink sink;
  Clock::time_point now{1h};
  ReportingPrograms programs(inner, sink, [&] { return now; });

  EXPECT_EQ(programs.handle_start("good", "a", "d"), "");
  EXPECT_TRUE(sink.events.empty()) << "a start that worked is not a warning";
  EXPECT_EQ(programs.stop_process(), "stop");
  EXPECT_EQ(*programs.read_logs(), "logs");

  EXPECT_EQ(programs.handle_start("C:\\bad 1.exe", "x", "d"), "refused: C:\\bad 1.exe");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].kind, EventKind::StartNotDone);
  EXPECT_EQ(sink.events[0].text, start_not_done_event("C:\\bad 1.exe", "refused: C:\\bad 1.exe").text);

  for (int i = 2; i <= 12; ++i) {
    now += 1s;
    EXPECT_EQ(programs.handle_start("bad " + std::to_string(i), "x", "d"), "refused: bad " + std::to_string(i));
  }
  EXPECT_EQ(inner.starts, 13) << "every call reaches the program control, written or not";
  EXPECT_EQ(inner.last_arg, "x");
  ASSERT_EQ(sink.events.size(), 10u) << "the eleventh and twelfth within a minute are left out";
  EXPECT_EQ(sink.events.back().text, start_not_done_event("bad 10", "refused: bad 10").text);

  now += 30s;
  programs.write_due_summary();
  EXPECT_EQ(sink.events.size(), 10u) << "the minute is not over";
  now += 30s;  // the first warning is a minute old
  programs.write_due_summary();
  ASSERT_EQ(sink.events.size(), 11u);
  EXPECT_EQ(sink.events.back().kind, EventKind::WarningsLeftOut);
  EXPECT_EQ(sink.events.back().text, warnings_left_out_event(2).text);
  programs.write_due_summary();
  EXPECT_EQ(sink.events.size(), 11u) << "the summary is written once";
}

// The summary's timer is asked for only while a summary is pending: once by
// the warning left out that makes one pending, again only after
// write_due_summary said none is, and write_due_summary names the next call
// while one still is. Times are offsets from a fixed start.
TEST(ReportingPrograms, ArmsTheSummaryOnlyWhileOnePending) {
  enum class Do { RefusedStart, GoodStart, DueSummary };
  struct Step {
    Clock::duration at;
    Do what;
    std::optional<Clock::duration> armed;  // the due time asked for by this step, if any
    std::optional<Clock::duration> next;   // DueSummary: the next call it names
    std::size_t events;                    // events written so far
  };
  const Clock::time_point start{1h};
  const struct {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"ten warnings a minute leave nothing pending: no timer",
       {{0s, Do::RefusedStart, {}, {}, 1},  {1s, Do::RefusedStart, {}, {}, 2},  {2s, Do::RefusedStart, {}, {}, 3},
        {3s, Do::RefusedStart, {}, {}, 4},  {4s, Do::RefusedStart, {}, {}, 5},  {5s, Do::RefusedStart, {}, {}, 6},
        {6s, Do::RefusedStart, {}, {}, 7},  {7s, Do::RefusedStart, {}, {}, 8},  {8s, Do::RefusedStart, {}, {}, 9},
        {9s, Do::RefusedStart, {}, {}, 10}, {10s, Do::GoodStart, {}, {}, 10}}},
      {"the first left out arms once, for when the oldest expires; the summary then disarms",
       {{0s, Do::RefusedStart, {}, {}, 1},  {0s, Do::RefusedStart, {}, {}, 2},  {0s, Do::RefusedStart, {}, {}, 3},
        {0s, Do::RefusedStart, {}, {}, 4},  {0s, Do::RefusedStart, {}, {}, 5},  {0s, Do::RefusedStart, {}, {}, 6},
        {0s, Do::RefusedStart, {}, {}, 7},  {0s, Do::RefusedStart, {}, {}, 8},  {0s, Do::RefusedStart, {}, {}, 9},
        {5s, Do::RefusedStart, {}, {}, 10}, {20s, Do::RefusedStart, 60s, {}, 10},
        {30s, Do::RefusedStart, {}, {}, 10}, {60s, Do::DueSummary, {}, {}, 11},
        {61s, Do::GoodStart, {}, {}, 11}}},
      {"called early, the summary names the due time again; a later flood arms anew",
       {{0s, Do::RefusedStart, {}, {}, 1},  {0s, Do::RefusedStart, {}, {}, 2},  {0s, Do::RefusedStart, {}, {}, 3},
        {0s, Do::RefusedStart, {}, {}, 4},  {0s, Do::RefusedStart, {}, {}, 5},  {0s, Do::RefusedStart, {}, {}, 6},
        {0s, Do::RefusedStart, {}, {}, 7},  {0s, Do::RefusedStart, {}, {}, 8},  {0s, Do::RefusedStart, {}, {}, 9},
        {0s, Do::RefusedStart, {}, {}, 10}, {1s, Do::RefusedStart, 60s, {}, 10},
        {59s, Do::DueSummary, {}, 60s, 10}, {60s, Do::DueSummary, {}, {}, 11},
        {70s, Do::RefusedStart, {}, {}, 12}, {71s, Do::RefusedStart, {}, {}, 13},
        {71s, Do::RefusedStart, {}, {}, 14}, {71s, Do::RefusedStart, {}, {}, 15},
        {71s, Do::RefusedStart, {}, {}, 16}, {71s, Do::RefusedStart, {}, {}, 17},
        {71s, Do::RefusedStart, {}, {}, 18}, {71s, Do::RefusedStart, {}, {}, 19},
        {71s, Do::RefusedStart, {}, {}, 20}, {71s, Do::RefusedStart, {}, {}, 21},
        {72s, Do::RefusedStart, 130s, {}, 21}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakePrograms inner;
    RecordingSink sink;
    Clock::time_point now = start;
    std::vector<Clock::time_point> armed;
    ReportingPrograms programs(inner, sink, [&] { return now; }, [&](Clock::time_point due) { armed.push_back(due); });
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      now = start + step.at;
      const std::size_t armed_before = armed.size();
      std::optional<Clock::time_point> next;
      if (step.what == Do::RefusedStart) programs.handle_start("bad", "", "d");
      if (step.what == Do::GoodStart) programs.handle_start("good", "", "d");
      if (step.what == Do::DueSummary) next = programs.write_due_summary();
      if (step.armed) {
        ASSERT_EQ(armed.size(), armed_before + 1);
        EXPECT_EQ(armed.back(), start + *step.armed);
      } else {
        EXPECT_EQ(armed.size(), armed_before);
      }
      EXPECT_EQ(next, step.next ? std::optional(start + *step.next) : std::nullopt);
      EXPECT_EQ(sink.events.size(), step.events);
    }
  }
}

}  // namespace
}  // namespace orvani::hub
