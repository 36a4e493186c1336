#include "internal/base/stop_signal.h"

#include <chrono>

namespace base {

void StopSignal::Request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  cv_.notify_all();
}

bool StopSignal::Requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

bool StopSignal::Wait(Duration d) {
  std::unique_lock lock(mu_);
  if (requested_ || d <= Duration::zero()) return requested_;
  // The steady clock: a change of the wall clock must neither lengthen nor cut the pause.
  const auto deadline = std::chrono::steady_clock::now() + d;
  return cv_.wait_until(lock, deadline, [this] { return requested_; });
}

}  // namespace base
