/*
 * Drives CycleMetrics through real files in a temporary directory and reads them back with a
 * strict Prometheus text parser. Samples turns a file into a map from series to value and strips
 * the config label on the way, so the tests can compare plain series names while the label itself
 * is still checked. The tests cover adding up, a write that fails and later succeeds, the label's
 * derivation from the path, and the empty path that switches everything off.
 */
#include "cmd/vellimor-ai-mailer/cycle_metrics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/prometheus_text.h"

namespace mailer {
namespace {

using namespace std::chrono_literals;

class CycleMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cycle_metrics.XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string; the finished name is copied to
    // dir_ only after it succeeded.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The samples of the file at `path`, read strictly, by series without the config label, which
  // must be `config` on every one.
  std::map<std::string, double> Samples(const std::string& path,
                                        const std::string& config = "support") {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    base::Result<testsupport::PrometheusText> parsed = testsupport::ParsePrometheusText(text);
    // A fatal ASSERT is not possible in a function that returns a value, so the failure is
    // recorded here and the empty map returned below.
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message << "\n" << text;
    std::map<std::string, double> out;
    if (!parsed) return out;
    const std::string label = "config=\"" + config + "\"";
    for (const auto& [series, value] : parsed->samples) {
      std::string bare = series;
      const size_t at = bare.find(label);
      if (at == std::string::npos) {
        ADD_FAILURE() << "no " << label << " in " << series;
        continue;
      }
      bare.erase(at, label.size());
      // With the label erased, name{config="support"} is left as name{} and loses its braces,
      // while name{config="support",step="save"} is left as name{,step="save"} and loses the
      // comma.
      if (bare.ends_with("{}")) bare.erase(bare.size() - 2);
      if (const size_t comma = bare.find("{,"); comma != std::string::npos)
        bare.erase(comma + 1, 1);
      out[bare] = value;
    }
    return out;
  }

  std::string dir_;
  // A fixed end time, so that the success timestamp can be compared exactly.
  const std::chrono::system_clock::time_point t0_{std::chrono::seconds(1767225600)};
};

// Message counts add up over the cycles, the client's counters are taken as they stand, and the
// time of the last success moves only with a cycle that had no error.
TEST_F(CycleMetricsTest, CountsAddUpAndOnlyACycleWithoutErrorCountsAsSuccess) {
  const std::string path = dir_ + "/vellimor.prom";
  CycleMetrics metrics(path, "/etc/vellimor-ai-mailer/support.yaml");
  CycleOutcome good;
  good.processed = 2;
  // The counters are attempts, failed attempts, prompt tokens and completion tokens, in that
  // order.
  metrics.Record(good, {4, 0, 300, 40}, 1500ms, t0_);
  std::map<std::string, double> s = Samples(path);
  EXPECT_EQ(s["vellimor_cycles_total"], 1);
  EXPECT_EQ(s["vellimor_messages_processed_total"], 2);
  EXPECT_EQ(s["vellimor_api_attempts_total"], 4);
  EXPECT_EQ(s["vellimor_prompt_tokens_total"], 300);
  EXPECT_EQ(s["vellimor_completion_tokens_total"], 40);
  EXPECT_EQ(s["vellimor_last_cycle_duration_seconds"], 1.5);
  EXPECT_EQ(s["vellimor_last_success_timestamp_seconds"], 1767225600);

  CycleOutcome failing;
  failing.processed = 1;
  failing.failedGenerate = 1;
  failing.failedSave = 2;
  failing.failedMark = 3;
  metrics.Record(failing, {9, 3, 500, 60}, 250ms, t0_ + 300s);
  CycleOutcome incomplete;
  // No message failed here, yet the cycle must not count as a success either.
  incomplete.complete = false;
  // The same counters as in the cycle before: the file must still show 9 attempts, not 18.
  metrics.Record(incomplete, {9, 3, 500, 60}, 20ms, t0_ + 600s);
  s = Samples(path);
  // Comparing the whole map also catches a missing or an extra series, which s[...] would hide by
  // inserting 0. The success time is still that of the first cycle, though the last one ended 600
  // s later.
  EXPECT_EQ(s, (std::map<std::string, double>{
                   {"vellimor_cycles_total", 3},
                   {"vellimor_messages_processed_total", 3},
                   {"vellimor_messages_failed_total{step=\"generate\"}", 1},
                   {"vellimor_messages_failed_total{step=\"save\"}", 2},
                   {"vellimor_messages_failed_total{step=\"mark\"}", 3},
                   {"vellimor_api_attempts_total", 9},
                   {"vellimor_api_failures_total", 3},
                   {"vellimor_prompt_tokens_total", 500},
                   {"vellimor_completion_tokens_total", 60},
                   {"vellimor_last_cycle_duration_seconds", 0.02},
                   {"vellimor_last_success_timestamp_seconds", 1767225600},
               }));
}

TEST_F(CycleMetricsTest, AFileThatCannotBeWrittenIsAWarning) {
  testsupport::LogCapture log;
  // The folder "gone" does not exist yet, so creating the temporary file beside the target fails.
  const std::string path = dir_ + "/gone/vellimor.prom";
  CycleMetrics metrics(path, "/etc/vellimor-ai-mailer/support.yaml");
  metrics.Record({}, {}, 1s, t0_);
  metrics.Record({}, {}, 1s, t0_);
  const std::vector<testsupport::LogLine> warned = log.Find("Failed to write metrics file");
  ASSERT_EQ(warned.size(), 2u);  // every cycle tries again
  EXPECT_EQ(warned[0].level, "warning");
  EXPECT_EQ(warned[0].fields,
            (std::map<std::string, std::string>{
                {"path", path},
                {"error", "create temporary file for " + path + ": No such file or directory"}}));
  EXPECT_EQ(metrics.values().cycles, 2);  // the counts go on meanwhile

  // Once the folder exists, the next cycle writes the file with everything counted so far.
  std::filesystem::create_directory(dir_ + "/gone");
  // Two cycles that could not be written and this one make 3.
  metrics.Record({}, {}, 1s, t0_);
  EXPECT_EQ(Samples(path)["vellimor_cycles_total"], 3);
}

TEST_F(CycleMetricsTest, TheConfigLabelIsTheConfigurationFilesName) {
  struct Case {
    std::string config_path, label;
  };
  for (const Case& c : std::vector<Case>{{"/etc/vellimor-ai-mailer/config.yaml", "config"},
                                         {"/etc/vellimor-ai-mailer/sales.yml", "sales"},
                                         {"relative/box.v2.yaml", "box.v2"},
                                         {"plain", "plain"},
                                         {".yaml", ".yaml"}}) {
    SCOPED_TRACE(c.config_path);
    const std::string path = dir_ + "/m.prom";
    CycleMetrics metrics(path, c.config_path);
    metrics.Record({}, {}, 1s, t0_);
    // Samples leaves out a series without the expected label, so the full count of 11 shows that
    // each one carries it. The path is the same for each case, so the file must also have been
    // replaced: samples left from the case before would fail the label check.
    EXPECT_EQ(Samples(path, c.label).size(), 11u);
  }
}

TEST_F(CycleMetricsTest, NoPathNoFile) {
  CycleMetrics metrics("", "config.yaml");
  metrics.Record({}, {}, 1s, t0_);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  // Record returns before it counts when the path is empty, so the totals stay at 0 too.
  EXPECT_EQ(metrics.values().cycles, 0);
}

}  // namespace
}  // namespace mailer
