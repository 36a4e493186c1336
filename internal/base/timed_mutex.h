// TimedMutex: a mutex whose lock can be waited for with a deadline, made of a std::mutex and a
// condition variable. It meets the standard TimedLockable requirements, so std::unique_lock and
// std::lock_guard work with it. Not recursive; unlock only from the thread that holds it.
//
// Why not std::timed_mutex: libstdc++ implements its try_lock_for/try_lock_until with
// pthread_mutex_clocklock, which the ThreadSanitizer of gcc 12 does not intercept. TSan then never
// sees the lock taken, reports "unlock of an unlocked mutex" at the unlock, and misses the
// ordering the lock gives, so that it would report races on everything the lock guards. Here the
// only real mutex is a std::mutex taken with plain lock/unlock, and waits go through
// std::condition_variable, both of which TSan understands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() {
    std::unique_lock guard(mu_);
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
  }

  bool try_lock() {
    std::lock_guard guard(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // Waits at most `timeout` (measured on the steady clock) for the lock; false when it stayed
  // taken for that long.
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    return try_lock_until(std::chrono::steady_clock::now() + timeout);
  }

  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock guard(mu_);
    if (!released_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(mu_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mu_;  // guards held_; held only for a moment, never while the caller's work runs
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace base
