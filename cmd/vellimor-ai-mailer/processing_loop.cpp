#include "cmd/vellimor-ai-mailer/processing_loop.h"

#include "internal/base/ticker.h"
#include "internal/logger/logger.h"

namespace mailer {

void RunProcessingLoop(base::Duration period, base::BoundedQueue<bool>& done, base::Clock& clock,
                       const std::function<void()>& cycle) {
  base::TickSchedule schedule(clock.Now(), period);
  for (;;) {
    // When a tick is already due and a stop value is waiting too, the stop value wins: either
    // order is acceptable, and stopping sooner is the kinder one at shutdown.
    std::optional<bool> stop = clock.PopUntil(done, schedule.Next());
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
