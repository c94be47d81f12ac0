#pragma once
// What the service writes to the Windows event log: the kinds of event with
// their identifiers and types (one table, matched by the message table in
// helper/src/service/events.mc), the texts, and the sink that takes them.
// Portable: the service glue writes them with ReportEventW.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvani::hub {

// The values of EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE and
// EVENTLOG_INFORMATION_TYPE.
enum class EventType : std::uint16_t { Error = 1, Warning = 2, Information = 4 };

enum class EventKind {
  Started,          // the service reported SERVICE_RUNNING
  Stopped,          // a stop request ends the service
  Fatal,            // a fatal error ends the service
  StartNotDone,     // a start request was refused or its launch failed
  WarningsLeftOut,  // how many StartNotDone events the rate rule left out
};

struct EventKindInfo {
  EventKind kind;
  std::uint32_t id;         // the event identifier, and the message's identifier in the message table
  EventType type;
  std::string_view symbol;  // the message's symbolic name in the message table
};

inline constexpr std::array<EventKindInfo, 5> EVENT_KINDS{{
    {EventKind::Started, 1, EventType::Information, "MSG_SERVICE_STARTED"},
    {EventKind::Stopped, 2, EventType::Information, "MSG_SERVICE_STOPPED"},
    {EventKind::Fatal, 100, EventType::Error, "MSG_FATAL_ERROR"},
    {EventKind::StartNotDone, 200, EventType::Warning, "MSG_START_NOT_DONE"},
    {EventKind::WarningsLeftOut, 201, EventType::Warning, "MSG_WARNINGS_LEFT_OUT"},
}};

const EventKindInfo& event_kind_info(EventKind kind);

// One event: its kind and its one insertion string.
struct Event {
  EventKind kind;
  std::string text;
};

// Takes events. Implementations are thread-safe, never throw and never block
// for long; a write that fails is dropped.
class EventSink {
 public:
  virtual void write(const Event& event) noexcept = 0;

 protected:
  ~EventSink() = default;
};

// The longest client-given text (a path, a reply) copied into an event, in bytes.
inline constexpr std::size_t EVENT_FIELD_LIMIT = 1024;

// `text` as it goes into an event: control characters (below 0x20, and 0x7F)
// as \xHH so that a client cannot start lines of its own, and at most
// EVENT_FIELD_LIMIT bytes, cut at a character boundary and followed by
// "... (N more bytes)". Bytes that are not UTF-8 are kept: the conversion
// to UTF-16 replaces them.
std::string event_field(std::string_view text);

Event started_event(std::string_view version, std::string_view address, std::uint16_t port,
                    std::string_view allowed_digest);
Event stopped_event();
// `message`: the fatal message exactly as written to standard error.
Event fatal_event(std::string_view message);
// `path`: the request's path as given; `reply`: the refusal or launch failure text.
Event start_not_done_event(std::string_view path, std::string_view reply);
Event warnings_left_out_event(std::uint64_t count);

}  // namespace orvani::hub
