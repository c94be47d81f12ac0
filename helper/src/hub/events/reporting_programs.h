#pragma once
// The managed program's control as the hub runs it (hub/app): every call goes to
// the inner ProgramControl unchanged; a start that the inner one refused or
// could not launch (a nonempty reply) also becomes a warning event with the
// path as given and the reply, within the warning rate rule.
//
// Thread-safe as the inner ProgramControl and the sink are; `inner`, `events`
// and `now` must outlive this object.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hub/events/events.h"
#include "hub/events/warning_rate.h"
#include "hub/supervisor/program_control.h"

namespace orvani::hub {

class ReportingPrograms final : public ProgramControl {
 public:
  using Now = std::function<WarningRate::Clock::time_point()>;
  // Asks for write_due_summary to be called at `due` (or at once when it has
  // passed). Called on the thread of the start that left a warning out,
  // outside the lock, once per pending summary: not again until
  // write_due_summary has said that none is pending.
  using ArmSummary = std::function<void(WarningRate::Clock::time_point due)>;

  ReportingPrograms(ProgramControl& inner, EventSink& events, Now now = WarningRate::Clock::now,
                    ArmSummary arm = {});

  std::string handle_start(std::string_view path, std::string_view arg, std::string_view expected_digest) override;
  std::string stop_process() override;
  std::shared_ptr<const std::string> read_logs() const override;

  // Writes the summary of left-out warnings once it is due, so that the
  // summary follows a flood without waiting for the next warning. Returns
  // when to call it again while a summary is still pending; none once nothing
  // is (the next warning left out arms a new call).
  std::optional<WarningRate::Clock::time_point> write_due_summary();

 private:
  ProgramControl& inner_;
  EventSink& events_;
  Now now_;
  ArmSummary arm_;
  std::mutex mutex_;  // guards rate_ and armed_
  WarningRate rate_;
  bool armed_ = false;  // a call of write_due_summary is asked for
};

}  // namespace orvani::hub
