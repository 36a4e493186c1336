// Runs the built program as a child process: command line, start-up failures and their exit
// statuses, the processing task's debug events and the signal-driven shutdown.
#include "testing/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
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
    ":\n  -config string\n    \tPath to configuration file (default \"config.yaml\")\n";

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

std::optional<ChildProcess> Spawn(const std::vector<std::string>& args, const std::string& cwd) {
  auto child = ChildProcess::Start(kBinary, args, SpawnOptions{cwd, {}});
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return std::nullopt;
  }
  return std::move(child).value();
}

// Runs the program to its end (start-up failures, help).
Outcome RunToEnd(const std::vector<std::string>& args, const std::string& cwd) {
  Outcome o;
  std::optional<ChildProcess> child = Spawn(args, cwd);
  if (!child) return o;
  o.status = child->Wait(kLimit);
  o.out = child->out();
  o.err = child->err();
  return o;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The value of `key=` in a plain log line, with quoting undone; nullopt when the key is absent.
std::optional<std::string> Field(const std::string& line, const std::string& key) {
  std::string needle = key + "=";
  size_t pos = line.rfind(needle, 0) == 0 ? 0 : line.find(" " + needle);
  if (pos == std::string::npos) return std::nullopt;
  pos += (pos == 0 ? 0 : 1) + needle.size();
  if (pos >= line.size() || line[pos] != '"') {
    size_t end = line.find(' ', pos);
    return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  }
  std::string value;
  for (size_t i = pos + 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return value;
}

std::string Msg(const std::string& line) { return Field(line, "msg").value_or("<no msg>"); }

std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) out.push_back(Msg(line));
  return out;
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

const std::string kInfo = "logging:\n  level: info\n";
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
  std::vector<std::string> lines = Lines(o.err);
  ASSERT_EQ(lines.size(), 3u) << o.err;
  EXPECT_EQ(Field(lines[0], "level"), "error");
  EXPECT_EQ(Msg(lines[0]), "Failed to read configuration file");
  EXPECT_EQ(Field(lines[1], "level"), "error");
  EXPECT_EQ(Msg(lines[1]), "Failed to load configuration");
  std::string error = Field(lines[0], "error").value_or("");
  EXPECT_THAT(error, HasSubstr("missing.yaml"));
  EXPECT_EQ(Field(lines[1], "error"), error);
  EXPECT_EQ(lines[2], "vellimor-ai-mailer: " + error);
}

struct LoggerFailureCase {
  const char* name;
  std::string logging;  // the logging section; "{dir}" is replaced by the temporary directory
  bool event_written;   // false when Init has already set a threshold that drops error events
  const char* error_part;
};

class LoggerFailureTest : public ::testing::TestWithParam<LoggerFailureCase> {};

TEST_P(LoggerFailureTest, StopsWithStatus2) {
  const LoggerFailureCase& c = GetParam();
  TempDir dir;
  std::string logging = std::regex_replace(c.logging, std::regex("\\{dir\\}"), dir.path());
  dir.Write("c.yaml", ConfigYaml(logging, kHourly));
  Outcome o = RunToEnd({"-config", "c.yaml"}, dir.path());
  ASSERT_EQ(o.status, ExitStatus::Exited(2)) << o.err;
  EXPECT_THAT(o.out, IsEmpty());
  std::vector<std::string> lines = Lines(o.err);
  ASSERT_EQ(lines.size(), c.event_written ? 2u : 1u) << o.err;
  EXPECT_THAT(lines.back(), HasSubstr(c.error_part));
  if (c.event_written) {
    EXPECT_EQ(Field(lines[0], "level"), "error");
    EXPECT_EQ(Msg(lines[0]), "Failed to initialize logger");
    EXPECT_EQ(lines[1], "vellimor-ai-mailer: " + Field(lines[0], "error").value_or(""));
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
    [](const auto& info) { return std::string(info.param.name); });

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
       }) {
    Outcome o = RunToEnd(c.args, dir.path());
    EXPECT_EQ(o.status, ExitStatus::Exited(2)) << c.args[0];
    EXPECT_EQ(o.err, c.first_line + "\n" + kUsage) << c.args[0];
    EXPECT_THAT(o.out, IsEmpty());
  }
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
    ASSERT_EQ(o.status, ExitStatus::Exited(2)) << o.err;
    std::string error = "polling.interval must be a positive duration, got " + c.shown;
    std::vector<std::string> lines = Lines(o.err);
    ASSERT_EQ(lines.size(), 3u) << o.err;
    EXPECT_EQ(Msg(lines[0]), "Logger initialized successfully");
    EXPECT_EQ(Field(lines[1], "level"), "error");
    EXPECT_EQ(Msg(lines[1]), "Invalid polling interval");
    EXPECT_EQ(Field(lines[1], "error"), error);
    EXPECT_EQ(lines[2], "vellimor-ai-mailer: " + error);
  }
}

class SignalTest : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(SignalTest, InfoRunWritesOneLineThenShutsDownOnSignal) {
  const auto [sig, name] = GetParam();
  TempDir dir;
  dir.Write("c.yaml", ConfigYaml(kInfo, kHourly));
  std::optional<ChildProcess> child = Spawn({"-config", "c.yaml"}, dir.path());
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "\n", kLimit)) << child->err();

  std::vector<std::string> lines = Lines(child->err());
  ASSERT_EQ(lines.size(), 1u) << child->err();
  EXPECT_EQ(Field(lines[0], "level"), "info");
  EXPECT_EQ(Msg(lines[0]), "Starting email processing loop");
  EXPECT_EQ(Field(lines[0], "pollingInterval"), "1h0m0s");

  ASSERT_TRUE(child->Signal(sig));
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();
  EXPECT_THAT(child->out(), IsEmpty());
  lines = Lines(child->err());
  ASSERT_EQ(lines.size(), 3u) << child->err();
  EXPECT_EQ(Msg(lines[1]), "Received shutdown signal");
  EXPECT_EQ(Field(lines[1], "level"), "info");
  EXPECT_EQ(Field(lines[1], "signal"), name);
  EXPECT_EQ(Msg(lines[2]), "Application shutdown complete");
  EXPECT_EQ(Field(lines[2], "level"), "info");
}

INSTANTIATE_TEST_SUITE_P(Process, SignalTest,
                         ::testing::Values(std::make_pair(SIGTERM, "terminated"),
                                           std::make_pair(SIGINT, "interrupt")));

TEST(ProcessTest, SecondSignalDuringShutdownHasNoEffect) {
  TempDir dir;
  dir.Write("c.yaml", ConfigYaml(kInfo, kHourly));
  std::optional<ChildProcess> child = Spawn({"-config", "c.yaml"}, dir.path());
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Starting email processing loop", kLimit))
      << child->err();
  ASSERT_TRUE(child->Signal(SIGTERM));
  child->Signal(SIGINT);  // may find the process already gone
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();
  EXPECT_THAT(Messages(child->err()),
              ElementsAre("Starting email processing loop", "Received shutdown signal",
                          "Application shutdown complete"));
}

TEST(ProcessTest, LogFileRunWritesToStdoutAndFileOnly) {
  TempDir dir;
  std::string log = dir.path() + "/service.log";
  dir.Write("c.yaml", ConfigYaml("logging:\n  level: info\n  file_path: " + log + "\n", kHourly));
  std::optional<ChildProcess> child = Spawn({"-config", "c.yaml"}, dir.path());
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStdout, "Starting email processing loop", kLimit))
      << child->out();
  ASSERT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();
  EXPECT_THAT(child->err(), IsEmpty());
  EXPECT_THAT(Messages(child->out()),
              ElementsAre("Starting email processing loop", "Received shutdown signal",
                          "Application shutdown complete"));
  std::ifstream in(log, std::ios::binary);
  std::string file_content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file_content, child->out());
}

TEST(ProcessTest, DebugRunLogsStartupAndTicksUntilSignal) {
  TempDir dir;
  dir.Write("c.yaml", ConfigYaml(kDebug, "polling:\n  interval: 200ms\n"));
  std::optional<ChildProcess> child = Spawn({"-config", "c.yaml"}, dir.path());
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Processing tick completed", kLimit))
      << child->err();
  ASSERT_TRUE(child->Signal(SIGTERM));
  ASSERT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();
  EXPECT_THAT(child->err(), Not(HasSubstr("not-in-any-log")));

  std::vector<std::string> lines = Lines(child->err());
  std::vector<std::string> messages = Messages(child->err());
  const std::vector<std::string> startup = {
      "Logger initialized successfully", "Initializing IMAP client",
      "All components initialized successfully", "Signal handlers configured",
      "Starting email processing loop"};
  ASSERT_GT(messages.size(), startup.size() + 2) << child->err();
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + startup.size()), startup)
      << child->err();
  const std::string& imap = lines[1];
  EXPECT_EQ(Field(imap, "server"), "127.0.0.1");
  EXPECT_EQ(Field(imap, "port"), "1");
  EXPECT_EQ(Field(imap, "username"), "someone");
  EXPECT_EQ(Field(imap, "mailboxIn"), "INBOX");
  EXPECT_EQ(Field(lines[4], "pollingInterval"), "200ms");

  // Until the signal is taken: ticks, each started then completed; the last one may have started
  // just before the signal came.
  size_t i = startup.size();
  for (bool started = false; i < messages.size() && messages[i] != "Received shutdown signal";
       ++i, started = !started) {
    EXPECT_EQ(messages[i], started ? "Processing tick completed" : "Processing tick started")
        << child->err();
  }
  ASSERT_LT(i, messages.size()) << child->err();
  EXPECT_EQ(Field(lines[i], "signal"), "terminated");
  // Afterwards only the processing task may still get a word in before the process ends.
  bool complete = false;
  for (++i; i < messages.size(); ++i) {
    if (messages[i] == "Application shutdown complete") {
      complete = true;
      continue;
    }
    EXPECT_THAT(messages[i],
                ::testing::AnyOf("Processing tick started", "Processing tick completed",
                                 "Received shutdown signal in processing loop"));
  }
  EXPECT_TRUE(complete) << child->err();
}

}  // namespace
