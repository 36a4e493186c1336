// Runs the built program as a child process: the command line, and start-up failures with their
// exit statuses (all before or at the IMAP connection, so no mail server is needed here).
#include "testing/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cmd/vellimor-ai-mailer/instance_lock.h"
#include "testing/log_capture.h"
#include "testing/param_names.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::ChildProcess;
using testsupport::ExitStatus;
using testsupport::SpawnOptions;
using testsupport::Stream;

// Generous on purpose: the machine may be loaded. Nothing here measures time.
constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(30);

const std::string kBinary = VELLIMOR_BINARY;
const std::string kUsage =
    "Usage of " + kBinary +
    ":\n  -check\n    \tCheck the configuration, the IMAP login, the folders, the context pages "
    "and "
    "the chat API, then exit; changes nothing\n"
    "  -config string\n    \tPath to configuration file (default \"config.yaml\")\n"
    "  -once\n    \tRun one processing cycle, then exit (status 1 when the cycle or a message "
    "failed)\n";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellimor-main-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string full = path_ + "/" + name;
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

 private:
  std::string path_;
};

struct Outcome {
  std::optional<ExitStatus> status;
  std::string out;
  std::string err;
};

// The instance lock goes to `lock_dir`, by default the working directory, so that runs of the
// tests side by side never meet in a shared /tmp.
std::optional<ChildProcess> Spawn(const std::vector<std::string>& args, const std::string& cwd,
                                  const std::string& lock_dir = "") {
  auto child = ChildProcess::Start(
      kBinary, args,
      SpawnOptions{cwd, {"RUNTIME_DIRECTORY=" + (lock_dir.empty() ? cwd : lock_dir)}, {}});
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return std::nullopt;
  }
  return std::move(child).value();
}

// Runs the program to its end (start-up failures, help).
Outcome RunToEnd(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& lock_dir = "") {
  Outcome o;
  std::optional<ChildProcess> child = Spawn(args, cwd, lock_dir);
  if (!child) return o;
  o.status = child->Wait(kLimit);
  o.out = child->out();
  o.err = child->err();
  return o;
}

std::string Msg(const std::string& line) {
  return testsupport::LogField(line, "msg").value_or("<no msg>");
}

std::string WithoutTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("time=\"[^\"]*\""), "time=T");
}

std::string ConfigYaml(const std::string& logging, const std::string& polling) {
  return "imap:\n"
         "  server: 127.0.0.1\n"
         "  port: 1\n"
         "  username: someone\n"
         "  password: not-in-any-log\n"
         "  mailbox_in: INBOX\n" +
         logging + polling;
}

const std::string kDebug = "logging:\n  level: debug\n";
const std::string kHourly = "polling:\n  interval: 1h\n";

TEST(ProcessTest, WithoutOptionReadsConfigYamlFromWorkingDirectory) {
  TempDir dir;
  Outcome missing = RunToEnd({}, dir.path());
  ASSERT_EQ(missing.status, ExitStatus::Exited(2)) << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("config.yaml"));

  // The same directory with a config.yaml: now that file is read (and its level refused).
  dir.Write("config.yaml", ConfigYaml("logging:\n  level: verbose\n", kHourly));
  Outcome present = RunToEnd({}, dir.path());
  ASSERT_EQ(present.status, ExitStatus::Exited(2)) << present.err;
  EXPECT_THAT(present.err, HasSubstr("Failed to initialize logger"));
  EXPECT_THAT(present.err, HasSubstr("verbose"));
}

TEST(ProcessTest, ConfigOptionSpellingsAgree) {
  TempDir dir;
  dir.Write("x.yaml", ConfigYaml("logging:\n  level: verbose\n", kHourly));
  Outcome first = RunToEnd({"-config=x.yaml"}, dir.path());
  ASSERT_EQ(first.status, ExitStatus::Exited(2)) << first.err;
  ASSERT_THAT(first.err, HasSubstr("Failed to initialize logger"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-config", "x.yaml"}, {"--config=x.yaml"}, {"--config", "x.yaml"}}) {
    Outcome other = RunToEnd(args, dir.path());
    EXPECT_EQ(other.status, first.status) << args[0];
    EXPECT_EQ(WithoutTimes(other.err), WithoutTimes(first.err)) << args[0];
  }
}

TEST(ProcessTest, MissingConfigFileStopsWithStatus2) {
  TempDir dir;
  Outcome o = RunToEnd({"-config", "missing.yaml"}, dir.path());
  ASSERT_EQ(o.status, ExitStatus::Exited(2)) << o.err;
  EXPECT_THAT(o.out, IsEmpty());
  std::vector<std::string> lines = testsupport::SplitLines(o.err);
  ASSERT_EQ(lines.size(), 3u) << o.err;
  EXPECT_EQ(testsupport::LogField(lines[0], "level"), "error");
  EXPECT_EQ(Msg(lines[0]), "Failed to read configuration file");
  EXPECT_EQ(testsupport::LogField(lines[1], "level"), "error");
  EXPECT_EQ(Msg(lines[1]), "Failed to load configuration");
  std::string error = testsupport::LogField(lines[0], "error").value_or("");
  EXPECT_THAT(error, HasSubstr("missing.yaml"));
  EXPECT_EQ(testsupport::LogField(lines[1], "error"), error);
  EXPECT_EQ(lines[2], "vellimor-ai-mailer: " + error);
}

struct LoggerFailureCase {
  const char* name;
  std::string logging;  // the logging section; "{dir}" is replaced by the temporary directory
  bool event_written;   // false when Init has already set a threshold that drops error events
  const char* error_part;
};

void PrintTo(const LoggerFailureCase& c, std::ostream* os) { *os << c.name; }

class LoggerFailureTest : public ::testing::TestWithParam<LoggerFailureCase> {};

TEST_P(LoggerFailureTest, StopsWithStatus2) {
  const LoggerFailureCase& c = GetParam();
  TempDir dir;
  std::string logging = std::regex_replace(c.logging, std::regex("\\{dir\\}"), dir.path());
  dir.Write("c.yaml", ConfigYaml(logging, kHourly));
  Outcome o = RunToEnd({"-config", "c.yaml"}, dir.path());
  ASSERT_EQ(o.status, ExitStatus::Exited(2)) << o.err;
  EXPECT_THAT(o.out, IsEmpty());
  std::vector<std::string> lines = testsupport::SplitLines(o.err);
  ASSERT_EQ(lines.size(), c.event_written ? 2u : 1u) << o.err;
  EXPECT_THAT(lines.back(), HasSubstr(c.error_part));
  if (c.event_written) {
    EXPECT_EQ(testsupport::LogField(lines[0], "level"), "error");
    EXPECT_EQ(Msg(lines[0]), "Failed to initialize logger");
    EXPECT_EQ(lines[1],
              "vellimor-ai-mailer: " + testsupport::LogField(lines[0], "error").value_or(""));
  } else {
    EXPECT_THAT(lines[0], ::testing::StartsWith("vellimor-ai-mailer: "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Process, LoggerFailureTest,
    ::testing::Values(
        LoggerFailureCase{"UnknownLevel", "logging:\n  level: verbose\n", true, "\"verbose\""},
        LoggerFailureCase{"MissingLevel", "", true, "\"\""},
        LoggerFailureCase{"LogFileInMissingDirectory",
                          "logging:\n  level: info\n  file_path: {dir}/no/such/dir/x.log\n", true,
                          "no/such/dir/x.log"},
        LoggerFailureCase{"FatalThresholdHidesItsOwnFailure",
                          "logging:\n  level: fatal\n  file_path: {dir}/no/such/dir/x.log\n", false,
                          "No such file or directory"}),
    testsupport::ByCaseName());

TEST(ProcessTest, HelpRequestPrintsUsageAndExits0) {
  TempDir dir;  // no config.yaml here: a help request must not read one
  for (std::string arg : {"-h", "-help", "--help", "-h=anything"}) {
    Outcome o = RunToEnd({arg}, dir.path());
    EXPECT_EQ(o.status, ExitStatus::Exited(0)) << arg;
    EXPECT_EQ(o.err, kUsage) << arg;
    EXPECT_THAT(o.out, IsEmpty()) << arg;
  }
}

TEST(ProcessTest, CommandLineErrorsPrintErrorAndUsageAndExit2) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  for (const Case& c : std::vector<Case>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"-config"}, "flag needs an argument: -config"},
           {{"---config=x"}, "bad flag syntax: ---config=x"},
           {{"-check", "-once"}, "-check and -once cannot be used together"},
       }) {
    Outcome o = RunToEnd(c.args, dir.path());
    EXPECT_EQ(o.status, ExitStatus::Exited(2)) << c.args[0];
    EXPECT_EQ(o.err, c.first_line + "\n" + kUsage) << c.args[0];
    EXPECT_THAT(o.out, IsEmpty());
  }
}

// A debug-level start-up stopped right after the logger came up: nothing on standard output; on
// standard error "Logger initialized successfully", the error `event` with `error`, and the stop
// message; exit `status`.
void ExpectStopAfterLogger(const Outcome& o, int status, const std::string& event,
                           const std::string& error) {
  ASSERT_EQ(o.status, ExitStatus::Exited(status)) << o.err;
  EXPECT_THAT(o.out, IsEmpty());
  std::vector<std::string> lines = testsupport::SplitLines(o.err);
  ASSERT_EQ(lines.size(), 3u) << o.err;
  EXPECT_EQ(Msg(lines[0]), "Logger initialized successfully");
  EXPECT_EQ(testsupport::LogField(lines[1], "level"), "error");
  EXPECT_EQ(Msg(lines[1]), event);
  EXPECT_EQ(testsupport::LogField(lines[1], "error"), error);
  EXPECT_EQ(lines[2], "vellimor-ai-mailer: " + error);
}

TEST(ProcessTest, NonPositiveIntervalIsRefusedBeforeTheImapClient) {
  struct Case {
    std::string polling;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{"polling:\n  interval: \"0\"\n", "0s"},
                                         {"polling:\n  interval: -5m\n", "-5m0s"},
                                         {"", "0s"}}) {
    TempDir dir;
    dir.Write("c.yaml", ConfigYaml(kDebug, c.polling));
    Outcome o = RunToEnd({"-config=c.yaml"}, dir.path());
    ExpectStopAfterLogger(o, 2, "Invalid polling interval",
                          "polling.interval must be a positive duration, got " + c.shown);
  }
}

// The sign-in method's settings are checked before the instance lock and the connection.
TEST(ProcessTest, MissingSignInSettingsStopWithStatus2) {
  const std::string oauth2 =
      "  oauth2:\n    token_url: http://127.0.0.1:1/token\n    client_id: id\n"
      "    client_secret: secret-not-in-any-log\n";
  struct Case {
    std::string imap_lines, error;
  };
  for (const Case& c : std::vector<Case>{
           {"  auth: xoauth2\n" + oauth2,
            "imap.oauth2.refresh_token is required for imap.auth xoauth2"},
           {"  auth: oauthbearer\n  oauth2:\n    refresh_token: rt-not-in-any-log\n",
            "imap.oauth2.token_url is required for imap.auth oauthbearer"},
           {"  auth: cram-md5\n",
            "imap.auth: unknown method `cram-md5` (want password, xoauth2 or oauthbearer)"},
       }) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    std::string yaml = ConfigYaml(kDebug, kHourly);
    yaml.insert(yaml.find("  mailbox_in:"), c.imap_lines);
    dir.Write("c.yaml", yaml);
    Outcome o = RunToEnd({"-config=c.yaml"}, dir.path());
    ExpectStopAfterLogger(o, 2, "Invalid IMAP sign-in settings", c.error);
    EXPECT_THAT(o.err, Not(HasSubstr("not-in-any-log")));
  }
}

// The path of the instance lock of ConfigYaml's mailbox in `dir`.
std::string InstanceLockPathIn(const std::string& dir) {
  config::IMAPConfig c;
  c.Server = "127.0.0.1";
  c.Port = 1;
  c.Username = "someone";
  c.MailboxIn = "INBOX";
  return dir + "/" + mailer::InstanceLockFileName(c);
}

// The service connects at start-up; with nothing listening on the port it stops at once. The runs
// that get past this point (signals, ticks, the log file) are in testing/e2e, against Dovecot.
TEST(ProcessTest, UnreachableImapServerStopsWithStatus1) {
  TempDir dir;
  dir.Write("c.yaml", ConfigYaml(kDebug, kHourly));
  Outcome o = RunToEnd({"-config", "c.yaml"}, dir.path());
  ASSERT_EQ(o.status, ExitStatus::Exited(1)) << o.err;
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_THAT(o.err, Not(HasSubstr("not-in-any-log")));
  std::vector<std::string> lines = testsupport::SplitLines(o.err);
  ASSERT_EQ(lines.size(), 4u) << o.err;
  EXPECT_EQ(Msg(lines[0]), "Logger initialized successfully");
  EXPECT_EQ(Msg(lines[1]), "Acquired instance lock");
  EXPECT_EQ(testsupport::LogField(lines[1], "lock"), InstanceLockPathIn(dir.path()));
  EXPECT_EQ(Msg(lines[2]), "Initializing IMAP client");
  EXPECT_EQ(testsupport::LogField(lines[2], "server"), "127.0.0.1");
  EXPECT_EQ(testsupport::LogField(lines[2], "port"), "1");
  EXPECT_EQ(testsupport::LogField(lines[2], "username"), "someone");
  EXPECT_EQ(testsupport::LogField(lines[2], "mailboxIn"), "INBOX");
  EXPECT_EQ(testsupport::LogField(lines[2], "auth"), "password");
  EXPECT_EQ(testsupport::LogField(lines[3], "level"), "error");
  EXPECT_EQ(Msg(lines[3]), "Failed to initialize IMAP client");
  EXPECT_THAT(testsupport::LogField(lines[3], "error").value_or(""),
              ::testing::StartsWith("failed to connect to IMAP server: "));
}

// A start-up that cannot take the instance lock stops before it connects: the event, the stop
// message, status 1.
void ExpectLockFailure(const Outcome& o, const std::string& error) {
  ExpectStopAfterLogger(o, 1, "Failed to acquire instance lock", error);
}

TEST(ProcessTest, MailboxLockedElsewhereStopsWithStatus1BeforeConnecting) {
  TempDir dir;
  dir.Write("c.yaml", ConfigYaml(kDebug, kHourly));
  // The lock of the configured mailbox, held by this test as another instance would hold it.
  const std::string path = InstanceLockPathIn(dir.path());
  base::Result<mailer::InstanceLock> held = mailer::InstanceLock::Acquire(path);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  Outcome o = RunToEnd({"-config", "c.yaml"}, dir.path());
  ASSERT_NO_FATAL_FAILURE(ExpectLockFailure(
      o, "another instance is already processing this mailbox (lock " + path + ")"));
}

TEST(ProcessTest, LockFolderThatDoesNotExistStopsWithStatus1) {
  TempDir dir;
  dir.Write("c.yaml", ConfigYaml(kDebug, kHourly));
  const std::string missing = dir.path() + "/no-such-dir";
  Outcome o = RunToEnd({"-config", "c.yaml"}, dir.path(), missing);
  ASSERT_NO_FATAL_FAILURE(ExpectLockFailure(
      o, "open lock file " + InstanceLockPathIn(missing) + ": No such file or directory"));
}

// The warnings about the configuration come right after the logger is set up, at the configured
// threshold, whatever stops start-up afterwards. A mistyped "server" leaves imap.server empty,
// which stops start-up with status 1 before the instance lock and any connection.
TEST(ProcessTest, TyposAreWarnedAndAnEmptyServerStopsWithStatus1) {
  TempDir dir;
  dir.Write("c.yaml",
            "imap:\n"
            "  sever: 127.0.0.1\n"
            "  port: 1\n"
            "  use_tsl: true\n"
            "metrix:\n"
            "  textfile: /tmp/x.prom\n"
            "logging:\n"
            "  level: warn\n" +
                kHourly);
  Outcome o = RunToEnd({"-config", "c.yaml"}, dir.path());
  ASSERT_EQ(o.status, ExitStatus::Exited(1)) << o.err;
  EXPECT_THAT(o.out, IsEmpty());
  std::vector<std::string> lines = testsupport::SplitLines(WithoutTimes(o.err));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"time=T level=warning msg=\"Unknown configuration key\" "
                                      "didYouMean=imap.server key=imap.sever line=2",
                                      "time=T level=warning msg=\"Unknown configuration key\" "
                                      "didYouMean=imap.use_tls key=imap.use_tsl line=4",
                                      "time=T level=warning msg=\"Unknown configuration key\" "
                                      "didYouMean=metrics key=metrix line=5",
                                      "time=T level=error msg=\"Failed to initialize IMAP client\" "
                                      "error=\"imap.server not configured\"",
                                      "vellimor-ai-mailer: imap.server not configured"}));
  // Stopped before the lock: no lock file was made.
  EXPECT_FALSE(std::filesystem::exists(InstanceLockPathIn(dir.path())));
}

// A plain-text login to another host is warned about. Start-up is stopped here by the missing
// polling interval, so nothing is ever sent to that host.
TEST(ProcessTest, PlainTextLoginToAnotherHostIsWarned) {
  TempDir dir;
  dir.Write("c.yaml",
            "imap:\n  server: imap.example.com\n  use_tls: false\n"
            "logging:\n  level: warning\n");
  Outcome o = RunToEnd({"-config", "c.yaml"}, dir.path());
  ASSERT_EQ(o.status, ExitStatus::Exited(2)) << o.err;
  std::vector<std::string> lines = testsupport::SplitLines(WithoutTimes(o.err));
  ASSERT_EQ(lines.size(), 3u) << o.err;
  EXPECT_EQ(lines[0],
            "time=T level=warning msg=\"IMAP password will be sent unencrypted\" "
            "server=imap.example.com");
  EXPECT_EQ(Msg(lines[1]), "Invalid polling interval");
}

}  // namespace
