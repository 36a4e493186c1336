// CycleMetrics: the service's metrics file (metrics.textfile). After every cycle the processing
// task hands it what the cycle did and the chat-completion client's counters; it adds them up and
// replaces the file (internal/metrics/textfile.h). Owned by the entry point, used by the processing
// task only. A file that cannot be written is the warning "Failed to write metrics file" (fields
// path, error) and nothing more: the next cycle tries again.
#pragma once

#include <chrono>
#include <string>

#include "cmd/vellimor-ai-mailer/process_emails.h"
#include "internal/ai/ai.h"
#include "internal/base/duration.h"
#include "internal/metrics/textfile.h"

namespace mailer {

class CycleMetrics {
 public:
  // `path` empty: Record does nothing.
  explicit CycleMetrics(std::string path) : path_(std::move(path)) {}

  // Adds one cycle: `outcome`, the client's totals since start-up (`api`), how long the cycle
  // `took` and when it `ended`; then writes the file.
  void Record(const CycleOutcome& outcome, const ai::Counters& api, base::Duration took,
              std::chrono::system_clock::time_point ended);

  const metrics::ServiceMetrics& values() const { return values_; }

 private:
  std::string path_;
  metrics::ServiceMetrics values_;
};

}  // namespace mailer
