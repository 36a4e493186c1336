#include "internal/base/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalTest, ZeroWaitReportsTheFlagWithoutWaiting) {
  StopSignal stop;
  EXPECT_FALSE(stop.Requested());
  EXPECT_FALSE(stop.Wait(Duration::zero()));
  EXPECT_FALSE(stop.Wait(-1s));
  stop.Request();
  EXPECT_TRUE(stop.Requested());
  EXPECT_TRUE(stop.Wait(Duration::zero()));
}

TEST(StopSignalTest, RequestedBeforeTheWaitEndsItAtOnce) {
  StopSignal stop;
  stop.Request();
  stop.Request();  // a second request changes nothing
  // An hour's wait would hang the test if the flag were not looked at first.
  EXPECT_TRUE(stop.Wait(1h));
}

TEST(StopSignalTest, RequestDuringTheWaitEndsIt) {
  StopSignal stop;
  // The waiter announces itself through a second signal, so the request lands while it waits
  // or just before (both must end the hour-long wait).
  StopSignal waiting;
  bool stopped = false;
  std::thread waiter([&] {
    waiting.Request();
    stopped = stop.Wait(1h);
  });
  ASSERT_TRUE(waiting.Wait(1h));
  stop.Request();
  waiter.join();
  EXPECT_TRUE(stopped);
}

TEST(StopSignalTest, ShortWaitEndsWithoutARequest) {
  StopSignal stop;
  EXPECT_FALSE(stop.Wait(1ms));
}

}  // namespace
}  // namespace base
