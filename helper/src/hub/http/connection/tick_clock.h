#pragma once
// The clock the connections' deadlines are kept on: whole milliseconds of the
// steady clock since the clock was made. The connection table only compares
// ticks it is given; whoever sets a deadline or sweeps reads this clock.
//
// Rounding: a deadline counts from the clock rounded up (after), a sweep
// reads it rounded down (now), so that no deadline is taken as passed
// before it. Any thread.

#include <chrono>
#include <cstdint>

namespace orvani::hub {

// Milliseconds on a TickClock.
using Tick = std::uint64_t;
// Never: above every tick a clock reaches, with room for the two bits a
// connection slot keeps beside its deadline.
inline constexpr Tick NO_DEADLINE = (~Tick{0}) >> 2;

class TickClock {
 public:
  TickClock() : start_(std::chrono::steady_clock::now()) {}

  // The time now, rounded down: for sweeps and for marks of progress.
  Tick now() const {
    return static_cast<Tick>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

  // The deadline `timeout` from now, from the time rounded up.
  Tick after(std::chrono::milliseconds timeout) const {
    const auto elapsed = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    return static_cast<Tick>(elapsed.count() + timeout.count());
  }

 private:
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace orvani::hub
