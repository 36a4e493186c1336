// RunCheck: the `-check` mode. It tries, one after another, what the service needs (the
// configuration, the IMAP login, the draft and processed folders, each context page, the
// chat-completion API) and prints one line per step to standard output, then a summary. It changes
// nothing: no folder is created or selected, no message is stored, flagged or moved, and the
// instance lock is not taken, so it may run beside the service on the same mailbox. Runs on the
// main thread in place of the service; secrets never appear in the report.
#pragma once

#include <cstdio>
#include <string>

namespace mailer {

// Exit status: 0 when every step passed, 1 when one failed, 2 when the configuration cannot be
// used (as for the service). The report goes to `out`; log events go to standard error at the
// configured threshold, never to the configured log file, which is the service's.
int RunCheck(const std::string& configPath, std::FILE* out = stdout);

}  // namespace mailer
