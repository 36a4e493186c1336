#include "cmd/vellimor-ai-mailer/processing_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/fake_clock.h"
#include "internal/base/queue.h"
#include "internal/logger/format.h"
#include "internal/logger/logger.h"
#include "testing/param_names.h"

namespace mailer {
namespace {

using std::chrono::seconds;

// Runs the loop on a fake clock. Cycle i lasts `lengths[i]` of virtual time; after the last one a
// stop value is put into the queue. Returns the virtual start time of each cycle, in seconds
// since the loop started.
std::vector<long> CycleStarts(seconds period, const std::vector<seconds>& lengths) {
  base::FakeClock clock;
  const auto origin = clock.Now();
  base::BoundedQueue<bool> done(1);
  std::vector<long> starts;
  // A loop that ignores the stop value is ended by the exception instead of running forever.
  EXPECT_NO_THROW(RunProcessingLoop(period, done, clock, [&] {
    if (starts.size() == lengths.size()) throw std::logic_error("cycle after the stop value");
    starts.push_back(std::chrono::duration_cast<seconds>(clock.Now() - origin).count());
    clock.Advance(lengths[starts.size() - 1]);
    if (starts.size() == lengths.size()) {
      EXPECT_TRUE(done.TryPush(true));
    }
  }));
  return starts;
}

struct ScheduleCase {
  const char* name;
  seconds period;
  std::vector<seconds> lengths;
  std::vector<long> expected_starts;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class ScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleTest, CyclesStartOnTheTimerSchedule) {
  const ScheduleCase& c = GetParam();
  EXPECT_EQ(CycleStarts(c.period, c.lengths), c.expected_starts);
}

INSTANTIATE_TEST_SUITE_P(
    Loop, ScheduleTest,
    ::testing::Values(
        // The first cycle comes one full period after the start, none at once.
        ScheduleCase{
            "ShortCycles", seconds(10), {seconds(0), seconds(0), seconds(0)}, {10, 20, 30}},
        ScheduleCase{"CyclesShorterThanPeriod", seconds(10), {seconds(3), seconds(9)}, {10, 20}},
        // Two and a half periods: the pending tick runs at once, the tick at 30 s is dropped,
        // and the schedule resumes at 40 s.
        ScheduleCase{
            "TwoAndAHalfPeriods", seconds(10), {seconds(25), seconds(0), seconds(0)}, {10, 35, 40}},
        // Ending exactly on a tick: that tick is pending and taken at once.
        ScheduleCase{"ExactlyOnePeriod", seconds(10), {seconds(10), seconds(0)}, {10, 20}},
        // A slightly long cycle in the middle shifts only the one after it.
        ScheduleCase{"OneOverrun",
                     seconds(10),
                     {seconds(5), seconds(12), seconds(0), seconds(0)},
                     {10, 20, 32, 40}},
        // Many periods missed still give only one immediate cycle.
        ScheduleCase{"ManyPeriodsMissed",
                     seconds(10),
                     {seconds(95), seconds(1), seconds(0)},
                     {10, 105, 110}}),
    testsupport::ByCaseName());

TEST(ProcessingLoopTest, StopValueBeforeFirstTickRunsNoCycle) {
  base::FakeClock clock;
  base::BoundedQueue<bool> done(1);
  ASSERT_TRUE(done.TryPush(true));
  int cycles = 0;
  RunProcessingLoop(seconds(10), done, clock, [&] { ++cycles; });
  EXPECT_EQ(cycles, 0);
}

TEST(ProcessingLoopTest, AnyStopValueStops) {
  base::FakeClock clock;
  base::BoundedQueue<bool> done(1);
  ASSERT_TRUE(done.TryPush(false));
  int cycles = 0;
  RunProcessingLoop(seconds(10), done, clock, [&] { ++cycles; });
  EXPECT_EQ(cycles, 0);
}

TEST(ProcessingLoopTest, ClosedQueueStopsInsteadOfTicking) {
  base::FakeClock clock;
  base::BoundedQueue<bool> done(1);
  int cycles = 0;
  EXPECT_NO_THROW(RunProcessingLoop(seconds(10), done, clock, [&] {
    if (cycles == 2) throw std::logic_error("cycle after the queue was closed");
    if (++cycles == 2) done.Close();
  }));
  EXPECT_EQ(cycles, 2);
}

// The real clock: a millisecond period, stopped from another thread once three cycles have run.
TEST(ProcessingLoopTest, RunsOnSystemClockUntilStoppedFromAnotherThread) {
  base::BoundedQueue<bool> done(1);
  base::BoundedQueue<bool> three_cycles(1);
  int cycles = 0;
  std::thread loop([&] {
    RunProcessingLoop(std::chrono::milliseconds(1), done, base::SystemClock(), [&] {
      if (++cycles == 3) three_cycles.TryPush(true);
    });
  });
  three_cycles.Pop();
  EXPECT_TRUE(done.TryPush(true));
  loop.join();
  EXPECT_GE(cycles, 3);
}

// Reads the plain lines the logger wrote to `path` and returns their messages (msg=text or
// msg="text"; none of the messages here holds a quote).
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> messages;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return messages;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string s(line);
    auto start = s.find(" msg=");
    if (start == std::string::npos) continue;
    start += 5;
    char end = ' ';
    if (s[start] == '"') {
      end = '"';
      ++start;
    }
    auto stop = s.find_first_of(std::string(1, end) + "\n", start);
    messages.push_back(s.substr(start, stop - start));
  }
  std::fclose(f);
  return messages;
}

TEST(ProcessingLoopTest, LogsEachTickAndTheStop) {
  char path[] = "/tmp/processing_loop_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  logger::testing::Reset(1, fd);
  ASSERT_TRUE(logger::Init("debug", ""));

  base::FakeClock clock;
  base::BoundedQueue<bool> done(1);
  int cycles = 0;
  RunProcessingLoop(seconds(10), done, clock, [&] {
    logger::Info("cycle");
    if (++cycles == 2) done.TryPush(true);
  });

  logger::testing::Reset();
  EXPECT_THAT(Messages(path), ::testing::ElementsAre(
                                  "Processing tick started", "cycle", "Processing tick completed",
                                  "Processing tick started", "cycle", "Processing tick completed",
                                  "Received shutdown signal in processing loop"));
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace mailer
