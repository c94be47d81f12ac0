#pragma once
// The rate rule for warnings that any local client can cause: at most LIMIT
// written in any WINDOW; those over the limit are counted, and the count is
// told once in a summary when there is room again. The caller passes the
// time in; not thread-safe (the caller locks).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvani::hub {

class WarningRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t LIMIT = 10;
  static constexpr Clock::duration WINDOW = std::chrono::minutes(1);

  struct Admission {
    std::uint64_t left_out = 0;  // when nonzero, write the summary of this many first
    bool write = false;          // whether to write this warning
  };

  // One warning at `now` (times never go backwards).
  Admission admit(Clock::time_point now);

  // The count for a summary that is due at `now`: nonzero only when warnings
  // were left out and the window has room again. The count is then cleared.
  std::uint64_t take_left_out(Clock::time_point now);

  // When take_left_out will give a count: none while nothing was left out;
  // Clock::time_point::min() when it would now.
  std::optional<Clock::time_point> summary_due() const;

 private:
  void expire(Clock::time_point now);

  std::array<Clock::time_point, LIMIT> written_{};  // ring of the times of written warnings
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace orvani::hub
