#include "hub/events/reporting_programs.h"

#include <utility>

namespace orvani::hub {

ReportingPrograms::ReportingPrograms(ProgramControl& inner, EventSink& events, Now now, ArmSummary arm)
    : inner_(inner), events_(events), now_(std::move(now)), arm_(std::move(arm)) {}

std::string ReportingPrograms::handle_start(std::string_view path, std::string_view arg,
                                            std::string_view expected_digest) {
  std::string reply = inner_.handle_start(path, arg, expected_digest);
  if (reply.empty()) return reply;
  WarningRate::Admission admission;
  std::optional<WarningRate::Clock::time_point> arm_at;
  {
    const std::lock_guard lock(mutex_);
    admission = rate_.admit(now_());
    if (!armed_) {
      arm_at = rate_.summary_due();
      armed_ = arm_at.has_value();
    }
  }
  // Written outside the lock: the event log may be slow.
  if (admission.left_out != 0) events_.write(warnings_left_out_event(admission.left_out));
  if (admission.write) events_.write(start_not_done_event(path, reply));
  if (arm_at && arm_) arm_(*arm_at);
  return reply;
}

std::string ReportingPrograms::stop_process() { return inner_.stop_process(); }

std::shared_ptr<const std::string> ReportingPrograms::read_logs() const { return inner_.read_logs(); }

std::optional<WarningRate::Clock::time_point> ReportingPrograms::write_due_summary() {
  std::uint64_t left_out;
  std::optional<WarningRate::Clock::time_point> next;
  {
    const std::lock_guard lock(mutex_);
    left_out = rate_.take_left_out(now_());
    next = rate_.summary_due();
    armed_ = next.has_value();
  }
  if (left_out != 0) events_.write(warnings_left_out_event(left_out));
  return next;
}

}  // namespace orvani::hub
