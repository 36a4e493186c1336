// TickSchedule: when the next tick of a periodic timer is due, with the rules of a timer whose tick
// channel holds one pending tick. Ticks fall at start + k*period (k >= 1). A tick that falls while
// the consumer is busy stays pending (it is taken at once afterwards); any further ticks that fall
// before it is taken are dropped, and the ticks after that stay on the original schedule.
#pragma once

#include <chrono>

namespace base {

class TickSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Period = std::chrono::nanoseconds;

  // `period` must be positive.
  TickSchedule(TimePoint start, Period period) : start_(start), period_(period) {
    next_ = start_ + period_;
  }

  // When the next tick is (or was) due. A time at or before now means a tick is pending.
  TimePoint Next() const { return next_; }

  // The consumer takes the pending tick at `now` (now >= Next()): the next tick is the first
  // scheduled one after `now`.
  void Take(TimePoint now) {
    auto elapsed = now - start_;
    auto k = elapsed / period_;  // whole periods since start
    next_ = start_ + (k + 1) * period_;
  }

 private:
  TimePoint start_;
  Period period_;
  TimePoint next_;
};

}  // namespace base
