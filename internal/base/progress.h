// A process-wide mark of the last moment the service made progress, for the service manager's
// watchdog: long-running layers (the processing loop, each IMAP response, each HTTP attempt, each
// context page) call RecordProgress(); the watchdog stops its pings when the mark grows too old,
// so a loop that has silently stalled gets restarted. Lock-free; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

inline std::atomic<int64_t>& ProgressMark() {
  static std::atomic<int64_t> mark{0};
  return mark;
}

inline void RecordProgress() {
  ProgressMark().store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
}

// Time since the last RecordProgress (since the clock's epoch if there was none).
inline std::chrono::steady_clock::duration SinceLastProgress() {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::chrono::steady_clock::duration(now - ProgressMark().load(std::memory_order_relaxed));
}

}  // namespace base
