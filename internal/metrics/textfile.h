// The service's metrics as a file for node_exporter's textfile collector: the counters since
// start-up and the gauges of the last cycle (ServiceMetrics), written in the Prometheus text
// exposition format 0.0.4 (Exposition), and the file replaced atomically (WriteTextfile), so that
// the collector never reads half a file. Plain values and free functions: whoever holds a
// ServiceMetrics owns it; any thread. Write failures are returned, never fatal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace metrics {

struct ServiceMetrics {
  // Counters, monotonic since start-up.
  int64_t cycles = 0;              // processing cycles run, complete or not
  int64_t messages_processed = 0;  // answered (or found answered) and moved
  int64_t failed_generate = 0;     // messages whose reply could not be generated
  int64_t failed_save = 0;         // messages whose draft could not be saved
  int64_t failed_mark = 0;         // messages that could not be marked and moved
  int64_t api_attempts = 0;        // chat-completion requests sent
  int64_t api_failures = 0;        // of those, the ones that gave no answer to use
  int64_t prompt_tokens = 0;       // as the answers' usage reported them
  int64_t completion_tokens = 0;
  // Gauges.
  double last_cycle_seconds = 0;  // how long the last cycle took
  double last_success_unix = 0;   // when the last cycle without any error ended; 0 until one
};

// Labels that every sample carries, name and value, in the order given. Names must be valid label
// names; values may be any text (escaped as the format wants).
using Labels = std::vector<std::pair<std::string, std::string>>;

// The exposition of `m`: for each metric a "# HELP" and a "# TYPE" line, then its samples, each
// with `labels` (vellimor_messages_failed_total with one sample per step label: generate, save,
// mark, after `labels`); lines end in LF, the last one too.
std::string Exposition(const ServiceMetrics& m, const Labels& labels = {});

// Replaces the file at `path` with `content`: written to a new temporary file in the same
// directory (".<name>.XXXXXX", which the collector's "*.prom" pattern never matches), made mode
// 0644, flushed to disk and renamed over `path`. On failure the temporary file is removed and
// `path` is left as it was. Errors: "create temporary file for <path>: <strerror>", "write <tmp>:
// ...", "sync <tmp>: ...", "rename <tmp> to <path>: ...".
base::Status WriteTextfile(const std::string& path, std::string_view content);

}  // namespace metrics
