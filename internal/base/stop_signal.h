// StopSignal: a one-way flag that says shutdown has begun, and a wait that it ends at once. Owned
// by the entry point, which requests it when a stop signal is taken; borrowed by whatever pauses
// on the processing task (the pause between chat-completion attempts), and must outlive them.
// Thread-safe; never fails.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/duration.h"

namespace base {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the flag for good and wakes every Wait in progress. Later calls change nothing.
  void Request();

  bool Requested() const;

  // Waits `d` (nothing for zero or less), or less when stop is requested meanwhile. Returns true
  // when stop was requested, before or during the wait.
  bool Wait(Duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;  // guarded by mu_
};

}  // namespace base
