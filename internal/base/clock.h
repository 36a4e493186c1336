// Clock: the seam between the processing loop and real time, so that the timer rules can be tested
// without sleeping. SystemClock() is the real one (steady clock); FakeClock (fake_clock.h) jumps.
#pragma once

#include <chrono>
#include <optional>

#include "internal/base/queue.h"

namespace base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Takes a value from `q`, waiting until `deadline` at most; nullopt when the deadline came first
  // (or the queue is closed and empty).
  virtual std::optional<bool> PopUntil(BoundedQueue<bool>& q, TimePoint deadline) = 0;
};

// The process's steady clock. Thread-safe; lives for the whole process.
Clock& SystemClock();

}  // namespace base
