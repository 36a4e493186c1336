// FakeClock: virtual time for tests. Now() stands still until Advance() or until a PopUntil finds
// no value, which jumps straight to the deadline. Single-threaded use only.
#pragma once

#include "internal/base/clock.h"

namespace base {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{}) : now_(start) {}

  TimePoint Now() override { return now_; }
  std::optional<bool> PopUntil(BoundedQueue<bool>& q, TimePoint deadline) override {
    if (auto v = q.TryPop()) return v;
    if (deadline > now_) now_ = deadline;
    return std::nullopt;
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  TimePoint now_;
};

}  // namespace base
