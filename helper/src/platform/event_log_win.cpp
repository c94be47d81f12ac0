#include "platform/event_log_win.h"

#include <windows.h>

#include <string>

#include "platform/wide_win.h"

namespace orvani {

void EventLog::Deregister::operator()(void* handle) const noexcept { DeregisterEventSource(handle); }

EventLog::EventLog(std::string_view source) {
  const std::wstring name = to_wide(source);
  // An unregistered source name is no failure here: Windows then logs under
  // the name without a message table ("the description cannot be found"),
  // with the insertion string still shown.
  handle_.reset(RegisterEventSourceW(nullptr, name.c_str()));
}

void EventLog::report(std::uint16_t type, std::uint32_t id, std::string_view text) const noexcept {
  if (!handle_) return;
  try {
    const std::wstring wide = to_wide(text);
    LPCWSTR strings[] = {wide.c_str()};
    ReportEventW(handle_.get(), type, 0, id, nullptr, 1, 0, strings, nullptr);
  } catch (...) {
    // No memory for the conversion: the event is dropped.
  }
}

}  // namespace orvani
