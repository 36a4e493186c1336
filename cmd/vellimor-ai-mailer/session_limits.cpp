/*
 * Starts from default limits and replaces only the command limit, so 1500 microseconds configured
 * become 2 ms.
 */
#include "cmd/vellimor-ai-mailer/session_limits.h"

#include <chrono>

#include "internal/base/duration.h"

namespace mailer {

imap::SessionLimits LimitsFor(const config::IMAPConfig& cfg) {
  imap::SessionLimits limits;
  if (cfg.CommandTimeout > base::Duration::zero()) {
    limits.command = std::chrono::ceil<std::chrono::milliseconds>(cfg.CommandTimeout);
  }
  return limits;
}

}  // namespace mailer
