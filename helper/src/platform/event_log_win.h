#pragma once
// A registered event source of the Windows event log. Windows only.
//
// Opening never fails for the caller: without a source (RegisterEventSourceW
// failed) reports are dropped. Reports are thread-safe and never throw; the
// owner deregisters the source when it is dropped.

#include <cstdint>
#include <memory>
#include <string_view>

namespace orvani {

class EventLog {
 public:
  explicit EventLog(std::string_view source);

  // One event: `type` an EVENTLOG_*_TYPE value, `id` the message identifier
  // in the source's message table, `text` (UTF-8) its one insertion string.
  void report(std::uint16_t type, std::uint32_t id, std::string_view text) const noexcept;

 private:
  struct Deregister {
    void operator()(void* handle) const noexcept;
  };
  std::unique_ptr<void, Deregister> handle_;
};

}  // namespace orvani
