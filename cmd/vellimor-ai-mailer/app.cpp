#include "cmd/vellimor-ai-mailer/app.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/vellimor-ai-mailer/check.h"
#include "cmd/vellimor-ai-mailer/cycle_metrics.h"
#include "cmd/vellimor-ai-mailer/flags.h"
#include "cmd/vellimor-ai-mailer/instance_lock.h"
#include "cmd/vellimor-ai-mailer/process_emails.h"
#include "cmd/vellimor-ai-mailer/processing_loop.h"
#include "cmd/vellimor-ai-mailer/session_limits.h"
#include "cmd/vellimor-ai-mailer/systemd_notify.h"
#include "config/config.h"
#include "config/warnings.h"
#include "internal/ai/ai.h"
#include "internal/base/clock.h"
#include "internal/base/duration.h"
#include "internal/base/queue.h"
#include "internal/base/result.h"
#include "internal/base/stop_signal.h"
#include "internal/fetcher/fetcher.h"
#include "internal/imap/client.h"
#include "internal/logger/logger.h"

namespace mailer {
namespace {

constexpr std::string_view kProgramName = "vellimor-ai-mailer";

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;  // command-line error
constexpr int kExitSetup = 2;  // configuration, logger or polling interval unusable
constexpr int kExitImap = 1;   // the IMAP connection or login failed
constexpr int kExitLock = 1;   // another instance holds the mailbox, or its lock file is unusable
constexpr int kExitCycle = 1;  // -once: the cycle or a message failed, or a signal cut it short

// -once: the processing task tells the main thread, which waits in sigwait, that the cycle is over.
constexpr int kCycleOverSignal = SIGUSR1;

void WriteStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The stop message that ends a start-up which cannot go on; the event logged just before it may
// have been filtered out by the threshold, this line never is. Returns `status`.
int StopStartup(const base::Error& err, int status = kExitSetup) {
  std::string line(kProgramName);
  line += ": ";
  line += err.message;
  line += '\n';
  WriteStderr(line);
  return status;
}

// Go's names for the two signals, which operators see in the "Received shutdown signal" event.
std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

// SIGHUP: the usual log-rotation contract. The old file has been renamed (or not); the configured
// path is opened again and takes the following lines.
void ReopenLogFile() {
  base::Result<std::optional<std::string>> reopened = logger::ReopenFile();
  if (!reopened) {
    logger::WithError(reopened.error()).Error("Failed to reopen log file");
    return;
  }
  if (!reopened->has_value()) {
    logger::Info("Received SIGHUP without a log file; nothing to reopen");
    return;
  }
  logger::WithField("logFile", **reopened).Info("Reopened log file");
}

// Takes the blocked `signals` one by one until SIGINT, SIGTERM or (-once) kCycleOverSignal comes,
// which it returns; a SIGHUP on the way reopens the log file.
int WaitForStopSignal(const sigset_t& signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGHUP) {
      ReopenLogFile();
      continue;
    }
    return sig;
  }
}

// Ends the process once the processing task may be running. Neither returning from main() nor
// std::exit() is safe then: both run static destructors (the logger's among them) and destroy
// Run's locals (`done`, the configuration) while the task may still use them, mid-cycle or waiting
// on `done`. _exit ends every thread at once without running any of that. The logger writes each
// line straight to its descriptors, so nothing is lost; stdio is flushed for anything else.
[[noreturn]] void EndProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

int Run(int argc, char** argv) {
  // Set before any thread exists, so that every thread has it. A standard output or error whose
  // reader has gone is then a write failure the logger reports, not the end of the process: the
  // service goes on answering mail and writing its log file.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : std::string(kProgramName);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ParsedFlags flags = ParseFlags(args);
  switch (flags.outcome) {
    case ParsedFlags::Outcome::kHelp:
      WriteStderr(UsageText(program));
      return kExitOk;
    case ParsedFlags::Outcome::kError:
      WriteStderr(flags.error + "\n" + UsageText(program));
      return kExitUsage;
    case ParsedFlags::Outcome::kRun:
      break;
  }
  const std::string& configPath = flags.config_path;
  // Changes nothing and takes no lock: it runs beside a service on the same mailbox.
  if (flags.check) return RunCheck(configPath);

  // Until Init the threshold is info: the debug events up to "Logger initialized successfully"
  // are never written, but they are issued all the same so the order of events stays whole.
  logger::Debug("Loading configuration from:", configPath);
  std::vector<config::UnknownKey> unknownKeys;
  base::Result<config::Config> loaded = config::Load(configPath, &unknownKeys);
  if (!loaded) {
    logger::WithError(loaded.error()).Error("Failed to load configuration");
    return StopStartup(loaded.error());
  }
  const config::Config cfg = std::move(loaded).value();
  logger::WithFields({{"logLevel", cfg.Logging.Level}, {"logFile", cfg.Logging.FilePath}})
      .Debug("Configuration loaded successfully");

  if (base::Status init = logger::Init(cfg.Logging.Level, cfg.Logging.FilePath); !init) {
    logger::WithError(init.error()).Error("Failed to initialize logger");
    return StopStartup(init.error());
  }
  logger::Debug("Logger initialized successfully");
  // Held back until now, so that they reach the configured output at the configured threshold.
  config::LogWarnings(cfg, unknownKeys);

  // The loader accepts any duration and a missing key gives zero, but a periodic timer needs a
  // positive period. Refuse it now, before any connection to the mail server is made.
  if (cfg.Polling.Interval <= base::Duration::zero()) {
    base::Error err{"polling.interval must be a positive duration, got " +
                    base::FormatDuration(cfg.Polling.Interval)};
    logger::WithError(err).Error("Invalid polling interval");
    return StopStartup(err);
  }
  // An empty server would otherwise be taken for this machine by the resolver.
  if (cfg.IMAP.Server.empty()) {
    base::Error err{"imap.server not configured"};
    logger::WithError(err).Error("Failed to initialize IMAP client");
    return StopStartup(err, kExitImap);
  }

  // The sign-in method and the settings it needs, before any connection is made.
  base::Result<config::IMAPAuth> auth = config::CheckIMAPAuth(cfg.IMAP);
  if (!auth) {
    logger::WithError(auth.error()).Error("Invalid IMAP sign-in settings");
    return StopStartup(auth.error());
  }

  // One instance per mailbox on this host: a second one would answer the same unread mail at the
  // same moment and store a second draft. Held until the process ends: `instanceLock` is never
  // destroyed once the processing task runs (see EndProcess).
  base::Result<InstanceLock> locked = InstanceLock::Acquire(InstanceLockPath(cfg.IMAP));
  if (!locked) {
    logger::WithError(locked.error()).Error("Failed to acquire instance lock");
    return StopStartup(locked.error(), kExitLock);
  }
  const InstanceLock instanceLock = std::move(locked).value();
  logger::WithField("lock", instanceLock.path()).Debug("Acquired instance lock");

  logger::WithFields({{"server", cfg.IMAP.Server},
                      {"port", cfg.IMAP.Port},
                      {"username", cfg.IMAP.Username},
                      {"mailboxIn", cfg.IMAP.MailboxIn},
                      {"auth", cfg.IMAP.Auth.empty() ? std::string("password") : cfg.IMAP.Auth}})
      .Debug("Initializing IMAP client");

  // Connecting and logging in may take as long as the server takes (bounded by the session's own
  // limits); a refusal ends the process at once, with no logout and no processing task.
  const imap::SessionLimits limits = LimitsFor(cfg.IMAP);
  base::Result<std::unique_ptr<imap::IMAPClient>> connected =
      imap::IMAPClient::New(cfg.IMAP, limits);
  if (!connected) {
    logger::WithError(connected.error()).Error("Failed to initialize IMAP client");
    return kExitImap;
  }
  // Owned here for the whole run and lent to the processing task; from here on an orderly
  // shutdown always logs the connection out (see the end of this function).
  std::unique_ptr<imap::IMAPClient> imapClient = std::move(connected).value();
  std::unique_ptr<fetcher::Fetcher> contextFetcher = fetcher::New(cfg.Context.MaxPageBytes);
  // Raised at shutdown, so that a pause between chat-completion attempts does not hold it up.
  // Never destroyed once the processing task runs (see EndProcess).
  base::StopSignal stopping;
  std::unique_ptr<ai::AI> aiProcessor = ai::AI::New(cfg.AI, ai::StopPacing(stopping));

  logger::Debug("All components initialized successfully");

  // SIGINT, SIGTERM and SIGHUP are blocked before the processing task exists, so it inherits the
  // mask and the only place they are taken is the sigwait below. Until this point all three keep
  // their default action: a signal during start-up ends the process with nothing logged. The
  // kernel keeps at most one pending instance of each, which is all a shutdown request or a
  // reopen needs.
  sigset_t taken_signals;
  sigemptyset(&taken_signals);
  sigaddset(&taken_signals, SIGINT);
  sigaddset(&taken_signals, SIGTERM);
  sigaddset(&taken_signals, SIGHUP);
  if (flags.once) sigaddset(&taken_signals, kCycleOverSignal);
  pthread_sigmask(SIG_BLOCK, &taken_signals, nullptr);

  base::BoundedQueue<bool> done(1);
  logger::Debug("Signal handlers configured");

  // Live as long as the processing task, which alone uses them.
  Postponements postponements;
  ReplyPolicy policy(cfg.AI.MaxRepliesPerDay);
  if (cfg.AI.Concurrency > kMaxConcurrency) {
    logger::WithFields({{"configured", cfg.AI.Concurrency}, {"used", kMaxConcurrency}})
        .Warn("ai.concurrency is above the limit, using the limit");
  }
  CycleMetrics cycleMetrics(cfg.Metrics.Textfile, configPath);
  // True when the cycle went without error.
  std::function<bool()> cycle = [&] {
    const auto started = std::chrono::steady_clock::now();
    const CycleOutcome outcome = processEmails(*imapClient, *contextFetcher, *aiProcessor, cfg,
                                               postponements, policy, &stopping);
    cycleMetrics.Record(outcome, aiProcessor->counters(),
                        std::chrono::steady_clock::now() - started,
                        std::chrono::system_clock::now());
    // A cycle holds a batch of messages at a time; glibc keeps the freed pages afterwards, so
    // hand them back between cycles instead of idling at the peak.
    malloc_trim(0);
    return outcome.ok();
  };

  // -once: the cycle's exit status, set by the processing task before it signals the main thread;
  // -1 while the cycle runs.
  std::atomic<int> onceStatus{-1};
  if (flags.once) {
    logger::Info("Running one processing cycle");
    // Detached, as the loop below: a signal during the cycle ends the process without waiting.
    std::thread([&onceStatus, cycle, main_thread = pthread_self()] {
      onceStatus.store(cycle() ? kExitOk : kExitCycle);
      pthread_kill(main_thread, kCycleOverSignal);
    }).detach();
  } else {
    logger::WithField("pollingInterval", cfg.Polling.Interval)
        .Info("Starting email processing loop");
    // Detached: shutdown never waits for a cycle in progress. `done` and `cfg` stay alive for the
    // task because this function never returns from here on (see EndProcess).
    std::thread([&done, &cfg, cycle] {
      RunProcessingLoop(cfg.Polling.Interval, done, base::SystemClock(), [&cycle] { cycle(); });
    }).detach();
  }

  // Under systemd (Type=notify) the service is ready once its loop runs, and the watchdog is
  // pinged only while the processing task makes progress. The longest single step without
  // progress is one chat-completion exchange or one silent IMAP command, never taken as less than
  // two minutes; a minute of margin.
  NotifyServiceManager("READY=1");
  const base::Duration exchange =
      cfg.AI.Timeout > base::Duration::zero() ? cfg.AI.Timeout : ai::kDefaultTimeout;
  StartWatchdog(std::max<base::Duration>({exchange, limits.command, std::chrono::minutes(2)}) +
                std::chrono::minutes(1));

  int sig = WaitForStopSignal(taken_signals);
  // A SIGUSR1 from elsewhere before the cycle is over is not the processing task's.
  while (sig == kCycleOverSignal && onceStatus.load() < 0) sig = WaitForStopSignal(taken_signals);

  int status = kExitOk;
  if (sig == kCycleOverSignal) {
    status = onceStatus.load();
    logger::WithField("exitStatus", status).Info("Finished the processing cycle, exiting");
  } else {
    // The signals stay blocked to the end, so a second one during shutdown is never taken.
    logger::WithField("signal", SignalName(sig)).Info("Received shutdown signal");
    // -once: the cycle's own status when it was over already, else it did not get to its end.
    if (flags.once) status = onceStatus.load() < 0 ? kExitCycle : onceStatus.load();
  }
  done.TryPush(true);  // never blocks: capacity 1, and this is the only writer
  stopping.Request();
  logger::Info("Application shutdown complete");
  // Close waits a bounded time for a command of a cycle in progress, then logs out; its result
  // is ignored.
  (void)imapClient->Close();
  EndProcess(status);
}

}  // namespace mailer
