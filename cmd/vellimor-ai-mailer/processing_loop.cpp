#include "cmd/vellimor-ai-mailer/processing_loop.h"

#include <algorithm>

#include "internal/base/progress.h"
#include "internal/base/ticker.h"
#include "internal/logger/logger.h"

namespace mailer {
namespace {

// How often a wait for the next tick records progress for the watchdog.
constexpr std::chrono::seconds kProgressSlice{10};

}  // namespace

void RunProcessingLoop(base::Duration period, base::BoundedQueue<bool>& done, base::Clock& clock,
                       const std::function<void()>& cycle) {
  base::TickSchedule schedule(clock.Now(), period);
  for (;;) {
    // When a tick is already due and a stop value is waiting too, the stop value wins: either
    // order is acceptable, and stopping sooner is the kinder one at shutdown. Waiting is healthy
    // progress for the watchdog, so a long period is waited out in slices that each record it.
    std::optional<bool> stop;
    for (;;) {
      base::RecordProgress();
      const base::Clock::TimePoint deadline = schedule.Next();
      stop = clock.PopUntil(done, std::min(deadline, clock.Now() + kProgressSlice));
      if (stop.has_value() || done.closed() || clock.Now() >= deadline) break;
    }
    // PopUntil also comes back empty-handed at once on a closed queue; without this check a closed
    // queue would look like an endless run of due ticks.
    if (stop.has_value() || done.closed()) {
      logger::Debug("Received shutdown signal in processing loop");
      return;
    }
    schedule.Take(clock.Now());
    logger::Debug("Processing tick started");
    cycle();
    logger::Debug("Processing tick completed");
  }
}

}  // namespace mailer
