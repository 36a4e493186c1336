/*
 * Folds each cycle into running totals in values_ and rewrites the metrics file from them. The
 * path and the config label are fixed at construction; Record then renders the totals as a whole
 * each time, so the file needs no reading back.
 */
#include "cmd/vellimor-ai-mailer/cycle_metrics.h"

#include "internal/logger/logger.h"

namespace mailer {
namespace {

// "support" for /etc/vellimor-ai-mailer/support.yaml.
std::string ConfigName(std::string_view config_path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "plain" is kept whole.
  std::string_view name = config_path.substr(config_path.rfind('/') + 1);
  for (std::string_view ext : {".yaml", ".yml"}) {
    // The strict size test keeps a file named just ".yaml" from getting an empty label.
    if (name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  }
  return std::string(name);
}

}  // namespace

CycleMetrics::CycleMetrics(std::string path, std::string_view config_path)
    : path_(std::move(path)), labels_{{"config", ConfigName(config_path)}} {}

void CycleMetrics::Record(const CycleOutcome& outcome, const ai::Counters& api, base::Duration took,
                          std::chrono::system_clock::time_point ended) {
  if (path_.empty()) return;
  values_.cycles += 1;
  values_.messages_processed += outcome.processed;
  values_.failed_generate += outcome.failedGenerate;
  values_.failed_save += outcome.failedSave;
  values_.failed_mark += outcome.failedMark;
  // The client counts since start-up itself, tokens of calls outside cycles included.
  values_.api_attempts = api.attempts;
  values_.api_failures = api.failed_attempts;
  values_.prompt_tokens = api.prompt_tokens;
  values_.completion_tokens = api.completion_tokens;
  values_.last_cycle_seconds = std::chrono::duration<double>(took).count();
  // A cycle with an error leaves the previous success time standing.
  if (outcome.ok()) {
    values_.last_success_unix = std::chrono::duration<double>(ended.time_since_epoch()).count();
  }
  // The totals are updated before the write, so a failed write loses no counts.
  if (base::Status written = metrics::WriteTextfile(path_, metrics::Exposition(values_, labels_));
      !written) {
    logger::WithFields({{"path", path_}, {"error", written.error()}})
        .Warn("Failed to write metrics file");
  }
}

}  // namespace mailer
