// CycleMetrics: the service's metrics file (metrics.textfile). After every cycle the processing
// task hands it what the cycle did and the chat-completion client's counters; it adds them up and
// replaces the file (internal/metrics/textfile.h). Every sample carries the label config, the name
// of the configuration file without its directory and a final .yaml or .yml, so that the files of
// several instances (vellimor-ai-mailer@NAME reads NAME.yaml) can stand side by side in the
// collector's directory without repeating a series. Owned by the entry point, used by the
// processing task only. A file that cannot be written is the warning "Failed to write metrics file"
// (fields path, error) and nothing more: the next cycle tries again.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cmd/vellimor-ai-mailer/process_emails.h"
#include "internal/ai/ai.h"
#include "internal/base/duration.h"
#include "internal/metrics/textfile.h"

namespace mailer {

class CycleMetrics {
 public:
  // `path` empty: Record does nothing. `config_path` is the configuration file's path.
  CycleMetrics(std::string path, std::string_view config_path);

  // Adds one cycle: `outcome`, the client's totals since start-up (`api`), how long the cycle
  // `took` and when it `ended`; then writes the file.
  void Record(const CycleOutcome& outcome, const ai::Counters& api, base::Duration took,
              std::chrono::system_clock::time_point ended);

  const metrics::ServiceMetrics& values() const { return values_; }

 private:
  std::string path_;
  metrics::Labels labels_;
  metrics::ServiceMetrics values_;
};

}  // namespace mailer
