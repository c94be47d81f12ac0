#include "hub/events/warning_rate.h"

namespace orvani::hub {

void WarningRate::expire(Clock::time_point now) {
  while (count_ > 0 && now - written_[oldest_] >= WINDOW) {
    oldest_ = (oldest_ + 1) % LIMIT;
    --count_;
  }
}

WarningRate::Admission WarningRate::admit(Clock::time_point now) {
  expire(now);
  if (count_ == LIMIT) {
    ++left_out_;
    return {};
  }
  written_[(oldest_ + count_) % LIMIT] = now;
  ++count_;
  Admission admission{left_out_, true};
  left_out_ = 0;
  return admission;
}

std::uint64_t WarningRate::take_left_out(Clock::time_point now) {
  expire(now);
  if (count_ == LIMIT) return 0;
  const std::uint64_t count = left_out_;
  left_out_ = 0;
  return count;
}

std::optional<WarningRate::Clock::time_point> WarningRate::summary_due() const {
  if (left_out_ == 0) return std::nullopt;
  if (count_ < LIMIT) return Clock::time_point::min();
  return written_[oldest_] + WINDOW;
}

}  // namespace orvani::hub
