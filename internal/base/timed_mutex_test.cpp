#include "internal/base/timed_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/queue.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TimedMutexTest, TryLockFailsWhileHeldAndSucceedsAfterUnlock) {
  TimedMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other = true;
  std::thread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  std::thread([&] {
    other = mu.try_lock();
    if (other) mu.unlock();
  }).join();
  EXPECT_TRUE(other);
}

// The deadline case of Session::Shutdown: a holder that never lets go within the wait.
TEST(TimedMutexTest, TryLockForGivesUpWhileAnotherThreadHoldsIt) {
  TimedMutex mu;
  std::unique_lock held(mu);
  for (auto wait : {0ms, 1ms, 50ms}) {
    bool got = true;
    std::thread([&] { got = mu.try_lock_for(wait); }).join();
    EXPECT_FALSE(got) << wait.count() << " ms";
  }
  bool got = true;
  std::thread([&] { got = mu.try_lock_until(std::chrono::steady_clock::now() - 1s); }).join();
  EXPECT_FALSE(got);  // a deadline already past
}

// A waiter with a long deadline gets the lock as soon as the holder lets go.
TEST(TimedMutexTest, TryLockForTakesTheLockWhenItIsReleasedDuringTheWait) {
  TimedMutex mu;
  mu.lock();
  BoundedQueue<bool> waiting(1);
  BoundedQueue<bool> got(1);
  std::thread waiter([&] {
    waiting.Push(true);
    const bool locked = mu.try_lock_for(1h);
    got.Push(locked);
    if (locked) mu.unlock();
  });
  ASSERT_EQ(waiting.Pop(), true);
  EXPECT_EQ(got.TryPop(), std::nullopt);  // still held: the waiter cannot have it yet
  mu.unlock();
  EXPECT_EQ(got.Pop(), true);
  waiter.join();
}

// Mutual exclusion: lock, try_lock_for and try_lock from several threads. The shared counter is
// guarded by the lock alone; it matches the sum of what each thread counted for itself only if no
// two of them ever held the lock together (and TSan would report the race).
TEST(TimedMutexTest, OneHolderAtATime) {
  TimedMutex mu;
  long counter = 0;
  constexpr int kRounds = 2000;
  enum class Kind { kLock, kTryLockFor, kTryLock };
  auto run = [&](Kind kind, long* mine) {
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock lock(mu, std::defer_lock);
      switch (kind) {
        case Kind::kLock:
          lock.lock();
          break;
        case Kind::kTryLockFor:
          (void)lock.try_lock_for(1h);
          break;
        case Kind::kTryLock:
          (void)lock.try_lock();
          break;
      }
      if (!lock.owns_lock()) continue;
      ++counter;
      ++*mine;
    }
  };
  const std::vector<Kind> kinds = {Kind::kLock, Kind::kTryLockFor, Kind::kTryLock, Kind::kLock,
                                   Kind::kTryLockFor};
  std::vector<long> counted(kinds.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kinds.size(); ++i) threads.emplace_back(run, kinds[i], &counted[i]);
  for (std::thread& t : threads) t.join();
  long sum = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] != Kind::kTryLock) {
      EXPECT_EQ(counted[i], kRounds) << i;  // these always get it
    }
    sum += counted[i];
  }
  EXPECT_EQ(counter, sum);
}

}  // namespace
}  // namespace base
