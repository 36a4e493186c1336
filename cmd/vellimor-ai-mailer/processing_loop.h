// The processing task's loop: a periodic timer measured from the moment the loop starts, one cycle
// per tick, until a value arrives in the stop queue. It runs on the calling thread (the processing
// task), so cycles never overlap; `done` and `clock` are borrowed and must outlive the call.
// A cycle that outlasts the period is followed at once by one more; the other ticks that fell
// during it are dropped. Closing `done` ends the loop as a stop value does.
#pragma once

#include <functional>

#include "internal/base/clock.h"
#include "internal/base/duration.h"
#include "internal/base/queue.h"

namespace mailer {

// `period` must be positive; the first cycle runs one full period after the call, never at once.
void RunProcessingLoop(base::Duration period, base::BoundedQueue<bool>& done, base::Clock& clock,
                       const std::function<void()>& cycle);

}  // namespace mailer
