// The service's entry point: command line, start-up, the processing task, signals and shutdown.
// Call Run once, from main(), on the main thread, before any other thread exists.
// Run returns the exit status on every path that ends before the processing task starts (0 after a
// help request, 2 for a command-line, configuration, logger or polling-interval error, 1 when
// imap.server is empty, the instance lock of the mailbox cannot be taken or the IMAP connection
// fails). The instance lock is
// held from then on until the process ends. Once the task is running, Run does not return: after
// an orderly shutdown it ends the process with status 0.
// Signals: SIGPIPE is ignored from the start (a standard stream whose reader has gone is a write
// failure of the logger, not the end of the process). Once the processing task runs, SIGINT and
// SIGTERM shut down and SIGHUP reopens the log file (log rotation); before that all three keep
// their default action.
#pragma once

namespace mailer {

int Run(int argc, char** argv);

}  // namespace mailer
