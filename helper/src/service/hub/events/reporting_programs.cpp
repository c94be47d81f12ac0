#include "service/hub/events/reporting_programs.h"

#include <utility>

namespace orvani::hub {

ReportingPrograms::ReportingPrograms(ProgramControl& inner, EventSink& events, Now now)
    : inner_(inner), events_(events), now_(std::move(now)) {}

std::string ReportingPrograms::handle_start(std::string_view path, std::string_view arg,
                                            std::string_view expected_digest) {
  std::string reply = inner_.handle_start(path, arg, expected_digest);
  if (reply.empty()) return reply;
  WarningRate::Admission admission;
  {
    const std::lock_guard lock(mutex_);
    admission = rate_.admit(now_());
  }
  // Written outside the lock: the event log may be slow.
  if (admission.left_out != 0) events_.write(warnings_left_out_event(admission.left_out));
  if (admission.write) events_.write(start_not_done_event(path, reply));
  return reply;
}

std::string ReportingPrograms::stop_process() { return inner_.stop_process(); }

std::shared_ptr<const std::string> ReportingPrograms::read_logs() const { return inner_.read_logs(); }

void ReportingPrograms::write_due_summary() {
  std::uint64_t left_out;
  {
    const std::lock_guard lock(mutex_);
    left_out = rate_.take_left_out(now_());
  }
  if (left_out != 0) events_.write(warnings_left_out_event(left_out));
}

}  // namespace orvani::hub
