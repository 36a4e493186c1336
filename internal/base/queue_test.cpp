/*
 * Checks the queue's order, capacity, closing and deadlines, partly from one thread and partly
 * with a producer or consumer on a second one. The threaded tests hold whichever side runs first.
 * Variables written by the second thread are read only after join, which makes the writes visible
 * without a lock.
 */
#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(BoundedQueueTest, FifoOrderAndCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, ZeroCapacityHoldsOne) {
  // The constructor raises 0 to 1; with a real capacity of 0, Push could never find room.
  BoundedQueue<int> q(0);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
}

TEST(BoundedQueueTest, CloseRefusesPushesAndDrainsTheRest) {
  BoundedQueue<std::string> q(3);
  ASSERT_TRUE(q.Push("a"));
  ASSERT_TRUE(q.Push("b"));
  q.Close();
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.Push("c"));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.PopUntil(std::chrono::steady_clock::now()), "b");
  EXPECT_EQ(q.Pop(), std::nullopt);  // closed and empty: does not block
  EXPECT_EQ(q.PopUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)), std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesABlockedPop) {
  BoundedQueue<int> q(1);
  // Starts with a value, so that nullopt at the end proves the result of Pop was stored.
  std::optional<int> got = 42;
  std::thread consumer([&] { got = q.Pop(); });
  // Close may come before the Pop or during its wait; closed_ stays set, so neither order loses
  // the wake-up.
  q.Close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesABlockedPush) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  bool pushed = true;
  std::thread producer([&] { pushed = q.Push(2); });
  q.Close();
  producer.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueueTest, FullQueueBlocksUntilAPop) {
  BoundedQueue<int> q(1);
  constexpr int kCount = 1000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(q.Push(i));
    // Ends the consumer's loop below: Pop drains what is left and then returns nullopt.
    q.Close();
  });
  std::vector<int> got;
  while (auto v = q.Pop()) {
    EXPECT_LE(q.size(), 1u);
    got.push_back(*v);
  }
  producer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
}

TEST(BoundedQueueTest, PopUntilGivesUpAtTheDeadline) {
  BoundedQueue<bool> q(1);
  EXPECT_EQ(q.PopUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
            std::nullopt);
  // A deadline in the past still allows one look at the queue: nullopt here while it is empty, but
  // the value pushed below is taken.
  EXPECT_EQ(q.PopUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1)), std::nullopt);
  EXPECT_FALSE(q.closed());
  ASSERT_TRUE(q.TryPush(true));
  EXPECT_EQ(q.PopUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1)), true);
}

TEST(BoundedQueueTest, PopUntilTakesAValuePushedWhileWaiting) {
  BoundedQueue<int> q(1);
  std::thread producer([&] { q.Push(7); });
  // The deadline is far away: only the pushed value can end the wait.
  EXPECT_EQ(q.PopUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)), 7);
  producer.join();
}

}  // namespace
}  // namespace base
