/*
 * Backs the Clock interface with std::chrono::steady_clock and the queue's own timed wait, through
 * one stateless object shared by all callers.
 */
#include "internal/base/clock.h"

namespace base {
namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::optional<bool> PopUntil(BoundedQueue<bool>& q, TimePoint deadline) override {
    return q.PopUntil(deadline);
  }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace base
