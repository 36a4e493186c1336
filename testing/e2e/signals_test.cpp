// End-to-end tests of what the service tells its operator about its work: the fields that let one
// message be followed through the log, the tokens the model's answers reported, and the metrics
// file for node_exporter, read back with a strict reader of the Prometheus text format and checked
// against the cycles' own totals lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/e2e/service_fixture.h"
#include "testing/log_capture.h"
#include "testing/prometheus_text.h"

namespace testsupport::e2e {
namespace {

using ::testing::IsEmpty;

// The samples of the metrics file at `path` by series, the label config="config" (the fixture's
// configuration is config.yaml) taken off; nullopt while it is missing, and a failure when it is
// there but not well-formed or a sample lacks the label.
std::optional<std::map<std::string, double>> MetricsAt(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  const std::string text = ReadFileText(path);
  base::Result<PrometheusText> parsed = ParsePrometheusText(text);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().message << "\n" << text;
    return std::nullopt;
  }
  std::map<std::string, double> out;
  for (const auto& [series, value] : parsed->samples) {
    std::string bare = series;
    for (const std::string label : {"{config=\"config\"}", "config=\"config\","}) {
      if (const size_t at = bare.find(label); at != std::string::npos) {
        bare.erase(at, label.size());
      }
    }
    if (bare == series) ADD_FAILURE() << "no config label in " << series;
    out[bare] = value;
  }
  return out;
}

int64_t Field(const std::string& line, const std::string& name) {
  const std::optional<std::string> v = testsupport::LogField(line, name);
  return v ? std::stoll(*v) : -1;
}

// Three messages; the first three requests to the model fail (400, retried at once), so the first
// message's language question fails all its attempts in the first cycle and is answered in the
// second. Every answer reports 100 prompt and 7 completion tokens.
TEST_F(ServiceTest, MetricsFileMatchesTheCyclesAndMessagesCanBeFollowed) {
  const std::vector<SeedMail> mail = {Simple("m-1", "First"), Simple("m-2", "Second"),
                                      Simple("m-3", "Third")};
  for (const SeedMail& m : mail) ASSERT_NO_FATAL_FAILURE(Seed(m.raw));
  FakeChatOptions options;
  options.fail_first = 3;
  options.fail_status = 400;
  options.prompt_tokens = 100;
  options.completion_tokens = 7;
  std::unique_ptr<FakeChat> chat = FakeChat::Start(options);
  ASSERT_TRUE(chat);
  ServiceConfig config = Config(chat.get());
  const std::string prom = dir_ + "/textfile/vellimor.prom";
  std::filesystem::create_directory(dir_ + "/textfile");
  config.metrics_textfile = prom;

  const double started = static_cast<double>(std::time(nullptr));
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(PumpUntil(
      *child,
      [&] {
        std::optional<std::map<std::string, double>> m = MetricsAt(prom);
        return m && (*m)["vellimor_messages_processed_total"] == 3;
      },
      kLimit))
      << child->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));
  const double stopped = static_cast<double>(std::time(nullptr));
  const std::string log = child->err();

  // The cycles as the log tells them: the first answers two messages, the second the third.
  const std::vector<std::string> totals = LinesWith(log, "Completed email processing cycle");
  ASSERT_EQ(totals.size(), 2u) << log;
  EXPECT_EQ(Totals(totals[0]), "errors=1 processed=2 totalEmails=3");
  EXPECT_EQ(Totals(totals[1]), "errors=0 processed=1 totalEmails=1");
  // Cycle 1: three failed language questions, then two messages of two answers each; cycle 2:
  // one message.
  EXPECT_EQ(Field(totals[0], "promptTokens"), 400);
  EXPECT_EQ(Field(totals[0], "completionTokens"), 28);
  EXPECT_EQ(Field(totals[1], "promptTokens"), 200);
  EXPECT_EQ(Field(totals[1], "completionTokens"), 14);
  const std::vector<std::string> usage = LinesWith(log, "Model usage");
  ASSERT_EQ(usage.size(), 6u);
  for (const std::string& line : usage) {
    EXPECT_EQ(testsupport::LogField(line, "level"), "debug");
    EXPECT_EQ(Field(line, "promptTokens"), 100);
    EXPECT_EQ(Field(line, "completionTokens"), 7);
  }

  // Each message can be followed by its Message-ID to the folders it went to.
  std::vector<std::string> done;
  for (const std::string& line : LinesWith(log, "Successfully processed email")) {
    done.push_back(testsupport::LogField(line, "messageId").value_or("?"));
    EXPECT_EQ(testsupport::LogField(line, "draftBox"), "Drafts");
    EXPECT_EQ(testsupport::LogField(line, "processedBox"), "Processed");
  }
  EXPECT_EQ(done, (std::vector<std::string>{mail[1].id, mail[2].id, mail[0].id}));

  // The file after the last cycle that ran: what the cycles logged, and the client's own counts.
  std::optional<std::map<std::string, double>> m = MetricsAt(prom);
  ASSERT_TRUE(m.has_value());
  const double cycles = (*m)["vellimor_cycles_total"];
  EXPECT_GE(cycles, 2);  // idle cycles count too
  EXPECT_EQ((*m)["vellimor_messages_processed_total"], 3);
  EXPECT_EQ((*m)["vellimor_messages_failed_total{step=\"generate\"}"], 1);
  EXPECT_EQ((*m)["vellimor_messages_failed_total{step=\"save\"}"], 0);
  EXPECT_EQ((*m)["vellimor_messages_failed_total{step=\"mark\"}"], 0);
  EXPECT_EQ((*m)["vellimor_api_attempts_total"], double(chat->request_count()));
  EXPECT_EQ((*m)["vellimor_api_attempts_total"], 9);
  EXPECT_EQ((*m)["vellimor_api_failures_total"], 3);
  EXPECT_EQ((*m)["vellimor_prompt_tokens_total"], 600);
  EXPECT_EQ((*m)["vellimor_completion_tokens_total"], 42);
  EXPECT_GE((*m)["vellimor_last_cycle_duration_seconds"], 0);
  EXPECT_LT((*m)["vellimor_last_cycle_duration_seconds"], 60);
  // The second cycle had no error, so a success is on record, from this run.
  EXPECT_GE((*m)["vellimor_last_success_timestamp_seconds"], started - 1);
  EXPECT_LE((*m)["vellimor_last_success_timestamp_seconds"], stopped + 1);

  struct stat st {};
  ASSERT_EQ(::stat(prom.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/textfile")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"vellimor.prom"});  // no temporary file left
  EXPECT_THAT(LinesWith(log, "Failed to write metrics file"), IsEmpty());
}

// A metrics file that cannot be written is a warning of every cycle; the mail is answered all the
// same and the service shuts down as usual.
TEST_F(ServiceTest, UnwritableMetricsFileIsOnlyAWarning) {
  ASSERT_NO_FATAL_FAILURE(Seed(Simple("m-1", "First").raw));
  ServiceConfig config = Config();
  const std::string prom = dir_ + "/no-such-dir/vellimor.prom";
  config.metrics_textfile = prom;
  std::optional<std::string> log = RunFirstCycle(config);
  ASSERT_TRUE(log.has_value());
  const std::vector<std::string> totals = LinesWith(*log, "Completed email processing cycle");
  ASSERT_EQ(totals.size(), 1u) << *log;
  EXPECT_EQ(Totals(totals[0]), "errors=0 processed=1 totalEmails=1");
  // Without usage in the answers the token totals are 0.
  EXPECT_EQ(Field(totals[0], "promptTokens"), 0);
  EXPECT_EQ(Field(totals[0], "completionTokens"), 0);
  EXPECT_THAT(LinesWith(*log, "Model usage"), IsEmpty());
  const std::vector<std::string> warnings = LinesWith(*log, "Failed to write metrics file");
  ASSERT_FALSE(warnings.empty()) << *log;
  EXPECT_EQ(testsupport::LogField(warnings[0], "level"), "warning");
  EXPECT_EQ(testsupport::LogField(warnings[0], "path"), prom);
  EXPECT_EQ(testsupport::LogField(warnings[0], "error"),
            "create temporary file for " + prom + ": No such file or directory");
}

// -check reads the configuration as the service does: a mistyped key is warned about with the key
// it resembles, and the empty imap.server it leaves fails the login step instead of reaching for
// this machine.
TEST_F(ServiceTest, CheckWarnsOfTyposAndFailsTheLoginOfAnEmptyServer) {
  ServiceConfig c = Config();
  c.level = "info";
  const std::string path = WriteConfig(c);
  std::string text = ReadFileText(path);
  const std::string server = "  server: 127.0.0.1\n";
  ASSERT_NE(text.find(server), std::string::npos);
  text.replace(text.find(server), server.size(), "  sever: 127.0.0.1\n");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

  SpawnOptions options{dir_, {"no_proxy=*", "NO_PROXY=*", "RUNTIME_DIRECTORY=" + dir_}, {}};
  base::Result<ChildProcess> child =
      ChildProcess::Start(kBinary, {"-config", path, "-check"}, options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(1)) << child->out() << child->err();
  const std::vector<std::string> warned = LinesWith(child->err(), "Unknown configuration key");
  ASSERT_EQ(warned.size(), 1u) << child->err();
  EXPECT_EQ(testsupport::LogField(warned[0], "level"), "warning");
  EXPECT_EQ(testsupport::LogField(warned[0], "key"), "imap.sever");
  EXPECT_EQ(testsupport::LogField(warned[0], "line"), "2");
  EXPECT_EQ(testsupport::LogField(warned[0], "didYouMean"), "imap.server");
  std::vector<std::string> login;
  for (const std::string& line : testsupport::SplitLines(child->out())) {
    if (line.starts_with("IMAP login")) login.push_back(line);
  }
  ASSERT_EQ(login.size(), 1u) << child->out();
  EXPECT_THAT(login[0], ::testing::HasSubstr("FAILED"));
  EXPECT_THAT(login[0], ::testing::HasSubstr("imap.server not configured"));
  EXPECT_THAT(dovecot_->Rawlogs(), IsEmpty());  // nothing connected to the server
}

}  // namespace
}  // namespace testsupport::e2e
