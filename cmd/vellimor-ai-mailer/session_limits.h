// LimitsFor: the IMAP session limits that a configuration asks for, shared by the service and
// `-check` so that both talk to the server under the same time limits. A pure function.
#pragma once

#include "config/config.h"
#include "internal/imap/session.h"

namespace mailer {

// A zero or negative imap.command_timeout keeps the default. Rounded up to whole milliseconds,
// so that a positive timeout never becomes zero, which would mean no limit at all.
imap::SessionLimits LimitsFor(const config::IMAPConfig& cfg);

}  // namespace mailer
