#include "internal/base/ticker.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/fake_clock.h"

namespace base {
namespace {

using std::chrono::seconds;
using TimePoint = Clock::TimePoint;

const TimePoint kStart = TimePoint{} + seconds(1000);
constexpr seconds kPeriod{10};

TEST(TickScheduleTest, FirstTickOnePeriodAfterStart) {
  TickSchedule ticks(kStart, kPeriod);
  EXPECT_EQ(ticks.Next(), kStart + kPeriod);
}

TEST(TickScheduleTest, PromptConsumerFollowsTheSchedule) {
  TickSchedule ticks(kStart, kPeriod);
  for (int k = 1; k <= 5; ++k) {
    ASSERT_EQ(ticks.Next(), kStart + k * kPeriod);
    ticks.Take(ticks.Next());
  }
  EXPECT_EQ(ticks.Next(), kStart + 6 * kPeriod);
}

// Runs a consumer that waits for each tick on a fake clock and then works for the given time;
// returns the times (seconds after start) at which it took the ticks.
std::vector<long> Simulate(const std::vector<seconds>& work) {
  FakeClock clock(kStart);
  BoundedQueue<bool> never(1);  // nothing arrives: PopUntil jumps to the deadline
  TickSchedule ticks(kStart, kPeriod);
  std::vector<long> taken;
  for (seconds w : work) {
    if (ticks.Next() > clock.Now()) {
      EXPECT_EQ(clock.PopUntil(never, ticks.Next()), std::nullopt);
    }
    ticks.Take(clock.Now());
    taken.push_back(std::chrono::duration_cast<seconds>(clock.Now() - kStart).count());
    clock.Advance(w);
  }
  return taken;
}

TEST(TickScheduleTest, BusyConsumerGetsOnePendingTickThenTheOriginalSchedule) {
  struct Case {
    const char* name;
    std::vector<seconds> work;
    std::vector<long> taken;
  };
  const Case cases[] = {
      {"short work", {seconds(1), seconds(1), seconds(1)}, {10, 20, 30}},
      // Busy for 2.5 periods from 20: the tick of 30 is pending and taken at once at 45, the tick
      // of 40 is dropped, and the next one falls at 50 as first scheduled.
      {"busy 2.5 periods", {seconds(1), seconds(25), seconds(1), seconds(1)}, {10, 20, 45, 50}},
      // Work that ends inside the next period still finds that period's tick pending.
      {"busy 1.5 periods", {seconds(15), seconds(1), seconds(1)}, {10, 25, 30}},
      // Work of exactly one period: the next tick falls right as it ends.
      {"busy one period", {seconds(10), seconds(10), seconds(1)}, {10, 20, 30}},
      {"very long work", {seconds(1000), seconds(1)}, {10, 1010}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Simulate(c.work), c.taken) << c.name;
  }
}

TEST(TickScheduleTest, PendingTickIsVisibleBeforeItIsTaken) {
  TickSchedule ticks(kStart, kPeriod);
  const TimePoint now = kStart + seconds(35);  // the consumer comes back late
  EXPECT_LE(ticks.Next(), now);                // a tick is pending
  ticks.Take(now);
  EXPECT_EQ(ticks.Next(), kStart + seconds(40));
  EXPECT_GT(ticks.Next(), now);
}

TEST(TickScheduleTest, SubSecondPeriod) {
  TickSchedule ticks(kStart, std::chrono::milliseconds(300));
  ticks.Take(kStart + std::chrono::milliseconds(1000));
  EXPECT_EQ(ticks.Next(), kStart + std::chrono::milliseconds(1200));
}

}  // namespace
}  // namespace base
