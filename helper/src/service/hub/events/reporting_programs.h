#pragma once
// The managed program's control as the service runs it: every call goes to
// the inner ProgramControl unchanged; a start that the inner one refused or
// could not launch (a nonempty reply) also becomes a warning event with the
// path as given and the reply, within the warning rate rule.
//
// Thread-safe as the inner ProgramControl and the sink are; `inner`, `events`
// and `now` must outlive this object.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "service/hub/events/events.h"
#include "service/hub/events/warning_rate.h"
#include "service/hub/supervisor/program_control.h"

namespace orvani::hub {

class ReportingPrograms final : public ProgramControl {
 public:
  using Now = std::function<WarningRate::Clock::time_point()>;

  ReportingPrograms(ProgramControl& inner, EventSink& events, Now now = WarningRate::Clock::now);

  std::string handle_start(std::string_view path, std::string_view arg, std::string_view expected_digest) override;
  std::string stop_process() override;
  std::shared_ptr<const std::string> read_logs() const override;

  // Writes the summary of left-out warnings once it is due. The service calls
  // it about once a second, so that the summary follows a flood without
  // waiting for the next warning.
  void write_due_summary();

 private:
  ProgramControl& inner_;
  EventSink& events_;
  Now now_;
  std::mutex mutex_;  // guards rate_
  WarningRate rate_;
};

}  // namespace orvani::hub
