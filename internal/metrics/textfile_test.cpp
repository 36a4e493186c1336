/*
 * Checks how service metrics are rendered as Prometheus text and how such text is written to a
 * file. The rendering tests pass a ServiceMetrics through Exposition and read the result back with
 * ParsePrometheusText, so they compare series and values; where parsing would hide a difference
 * they look at the raw text. Since they lean on that parser, a table of malformed inputs tests the
 * parser too. The file tests run WriteTextfile in a temporary directory made for each test and
 * inspect content, mode, inode and leftover names.
 */
#include "internal/metrics/textfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "testing/prometheus_text.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ParsePrometheusText;

// The fields all get different values, so two of them written under each other's names would not
// pass.
TEST(ExpositionTest, EveryMetricIsDeclaredAndCarriesItsValue) {
  ServiceMetrics m;
  m.cycles = 12;
  m.messages_processed = 30;
  m.failed_generate = 1;
  m.failed_save = 2;
  m.failed_mark = 3;
  m.api_attempts = 70;
  m.api_failures = 5;
  // Past the 32-bit range, so narrowing the count on the way out would show.
  m.prompt_tokens = 123456789012;
  m.completion_tokens = 4567;
  // 1.25 and the half second below are exact in binary, so the parsed doubles can be compared for
  // equality. Output with six significant digits would turn 1767225600.5 into 1.76723e+09 and
  // fail.
  m.last_cycle_seconds = 1.25;
  m.last_success_unix = 1767225600.5;
  const std::string text = Exposition(m);
  base::Result<testsupport::PrometheusText> parsed = ParsePrometheusText(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message << "\n" << text;
  // Comparing the whole map also catches a series that is missing or unexpected.
  EXPECT_EQ(parsed->samples, (std::map<std::string, double>{
                                 {"vellimor_cycles_total", 12},
                                 {"vellimor_messages_processed_total", 30},
                                 {"vellimor_messages_failed_total{step=\"generate\"}", 1},
                                 {"vellimor_messages_failed_total{step=\"save\"}", 2},
                                 {"vellimor_messages_failed_total{step=\"mark\"}", 3},
                                 {"vellimor_api_attempts_total", 70},
                                 {"vellimor_api_failures_total", 5},
                                 {"vellimor_prompt_tokens_total", 123456789012.0},
                                 {"vellimor_completion_tokens_total", 4567},
                                 {"vellimor_last_cycle_duration_seconds", 1.25},
                                 {"vellimor_last_success_timestamp_seconds", 1767225600.5},
                             }));
  for (const auto& [name, type] : parsed->types) {
    SCOPED_TRACE(name);
    EXPECT_EQ(type, name.ends_with("_total") ? "counter" : "gauge");
    EXPECT_FALSE(parsed->help[name].empty());
  }
  // Two fewer than the 11 samples, because the three step series share one metric and so one TYPE
  // line.
  EXPECT_EQ(parsed->types.size(), 9u);
  // Integers stay exact however large (a double would round 2^63 - 1).
  m.prompt_tokens = std::numeric_limits<int64_t>::max();
  // The raw text is searched because the parser's doubles would hide the rounding. The line feeds
  // at both ends make the match cover a whole line.
  EXPECT_THAT(Exposition(m), HasSubstr("\nvellimor_prompt_tokens_total 9223372036854775807\n"));
}

// The constant labels go on every sample, escaped; the step label follows them.
TEST(ExpositionTest, LabelsOnEverySample) {
  ServiceMetrics m;
  m.failed_save = 4;
  // The value holds the three characters that the format escapes in a label value: quote,
  // backslash and line feed.
  const std::string text = Exposition(m, {{"config", "odd \"name\" \\ with\nbreak"}});
  base::Result<testsupport::PrometheusText> parsed = ParsePrometheusText(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message << "\n" << text;
  ASSERT_EQ(parsed->samples.size(), 11u);
  // Parsed series names carry label values unescaped, so this has bare quotes, one backslash and a
  // real line feed.
  const std::string label = "config=\"odd \"name\" \\ with\nbreak\"";
  for (const auto& [series, value] : parsed->samples) {
    // The brace in front requires the constant label to come first, also on the series that have a
    // step.
    EXPECT_NE(series.find("{" + label), std::string::npos) << series;
  }
  EXPECT_EQ(parsed->samples.at("vellimor_messages_failed_total{" + label + ",step=\"save\"}"), 4);
  // Parsing has undone the escapes, so only the raw text shows that they were written.
  EXPECT_THAT(
      text, HasSubstr("vellimor_cycles_total{config=\"odd \\\"name\\\" \\\\ with\\nbreak\"} 0\n"));
}

// With nothing counted yet, all 11 series, the last success time included, are written as 0 rather
// than left out.
TEST(ExpositionTest, ZeroValuesStillListEverySeries) {
  base::Result<testsupport::PrometheusText> parsed = ParsePrometheusText(Exposition({}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->samples.size(), 11u);
  for (const auto& [series, value] : parsed->samples) EXPECT_EQ(value, 0) << series;
}

// The reader the tests rely on refuses what the format (or the service's use of it) does not
// allow, so that a passing test means a well-formed file.
TEST(PrometheusTextTest, RefusesMalformedText) {
  const std::string ok = "# HELP a_total A.\n# TYPE a_total counter\na_total 1\n";
  // The accepted baseline shows that a refusal below comes from the flaw in the row, not from the
  // basic HELP, TYPE and sample layout.
  ASSERT_TRUE(ParsePrometheusText(ok).has_value());
  struct Case {
    std::string text;
    std::string error;
  };
  // The second string is a fragment of the expected message. Some rows depend on order or
  // identity: a{x="1",y="2"} and a{y="2",x="1"} count as one series, and once b has begun, even a
  // HELP line for a is refused as not together.
  const std::vector<Case> cases = {
      {"", "empty exposition"},
      {"# TYPE a_total counter\na_total 1", "does not end with a line feed"},
      {"a_total 1\n", "before its TYPE"},
      {"# TYPE a_total counter\n\na_total 1\n", "blank line"},
      {"# TYPE a_total counter\na_total 1\r\n", "carriage return"},
      {"# a comment\n# TYPE a_total counter\na_total 1\n", "neither HELP nor TYPE"},
      {"# TYPE a counter\na 1\n", "does not end in _total"},
      {"# TYPE a_total counter\na_total -1\n", "counter below 0"},
      {"# TYPE a_total counter\na_total NaN\n", "counter below 0 or NaN"},
      {"# TYPE a histogram\na 1\n", "histograms and summaries"},
      {"# TYPE a gauge\n# TYPE a gauge\na 1\n", "second TYPE"},
      {"# HELP a x\n# HELP a y\n# TYPE a gauge\na 1\n", "second HELP"},
      {"# HELP a bad \\t escape\n# TYPE a gauge\na 1\n", "invalid escape in HELP"},
      {"# TYPE a gauge\na 1\na 2\n", "series a twice"},
      {"# TYPE a gauge\na{x=\"1\",y=\"2\"} 1\na{y=\"2\",x=\"1\"} 3\n", "twice"},
      {"# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\n", "not together"},
      {"# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na{x=\"y\"} 2\n", "not together"},
      {"# TYPE 1a gauge\n1a 1\n", "invalid metric name"},
      {"# TYPE a gauge\na{1x=\"y\"} 1\n", "invalid label name"},
      {"# TYPE a gauge\na{__x=\"y\"} 1\n", "reserved label name"},
      {"# TYPE a gauge\na{x=y} 1\n", "without a quoted value"},
      {"# TYPE a gauge\na{x=\"y\\t\"} 1\n", "invalid escape in a label value"},
      {"# TYPE a gauge\na{x=\"y} 1\n", "unterminated label value"},
      {"# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n", "label x twice"},
      {"# TYPE a gauge\na{x=\"1\" y=\"2\"} 1\n", "no comma between labels"},
      {"# TYPE a gauge\na{} 1\n", "empty label set"},
      {"# TYPE a gauge\na\n", "no value"},
      {"# TYPE a gauge\na one\n", "value \"one\""},
      {"# TYPE a gauge\na 0x1F\n", "value \"0x1F\""},
      {"# TYPE a gauge\na 1 1700000000\n", "value \"1 1700000000\""},
      {"# TYPE a gauge\na 1.5.2\n", "value \"1.5.2\""},
      {"# TYPE a gauge\n# TYPE b gauge\nb 1\n", "metric a has no sample"},
      {"# TYPE a gauge\na 1\n# TYPE a gauge\n", "second TYPE"},
      {"# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\n# HELP a late\n", "not together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<testsupport::PrometheusText> r = ParsePrometheusText(c.text);
    // Fatal, because error() is read next and there is none when parsing succeeded.
    ASSERT_FALSE(r.has_value());
    // Matching the message and not just the failure proves that the intended rule refused the
    // text, not another one that it happens to break.
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
  }
  // What the format does allow is read: special values, exponents, escapes.
  base::Result<testsupport::PrometheusText> r = ParsePrometheusText(
      "# HELP g A \\\\ and \\n.\n# TYPE g gauge\ng{a=\"q\\\"\",b=\"\\\\\"} +Inf\ng{a=\"x\"} "
      "-1.5e-3\ng NaN\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->samples.at("g{a=\"x\"}"), -1.5e-3);
  EXPECT_TRUE(std::isinf(r->samples.at("g{a=\"q\"\",b=\"\\\"}")));
  // NaN compares unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(r->samples.at("g")));
}

// Gives each test an empty directory of its own, so that Names() lists exactly what the test and
// WriteTextfile left there.
class WriteTextfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the template must be a writable string that ends
    // in them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "metrics_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, so comparing with non-empty content
  // also proves that it exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Names starting with a dot are listed too, which is what makes a forgotten temporary file
  // visible. The iteration order is unspecified, hence the sort.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// The file is replaced, never rewritten in place: a reader that opened the old one keeps reading
// it whole, and no temporary file is left behind.
TEST_F(WriteTextfileTest, ReplacesTheFileAtomicallyWithMode0644) {
  const std::string path = dir_ + "/vellimor.prom";
  // Under this umask a file created with mode 0644 would end up as 0600. The umask belongs to the
  // whole process, so it is restored before the first ASSERT can leave the test.
  const mode_t old_umask = ::umask(077);  // the mode does not depend on the umask
  base::Status first = WriteTextfile(path, "first\n");
  ::umask(old_umask);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const ino_t first_inode = st.st_ino;

  // Opened before the second write and read after it: an in-place rewrite would show the new text
  // here. The open handle also keeps the old inode allocated, so its number cannot be reused and
  // the inode comparison below is reliable.
  std::ifstream reader(path, std::ios::binary);
  ASSERT_TRUE(WriteTextfile(path, "second, longer\n").has_value());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>()),
            "first\n");
  EXPECT_EQ(Read(path), "second, longer\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, first_inode);
  EXPECT_EQ(Names(), std::vector<std::string>{"vellimor.prom"});
}

TEST_F(WriteTextfileTest, FailuresLeaveNothingBehind) {
  const std::string missing = dir_ + "/no-such-dir/vellimor.prom";
  base::Status st = WriteTextfile(missing, "x\n");
  ASSERT_FALSE(st.has_value());
  // The error names the target path, and the missing directory already stops the first step,
  // creating the temporary file.
  EXPECT_EQ(st.error().message,
            "create temporary file for " + missing + ": No such file or directory");

  // A directory where the file should be: the rename fails and the temporary file goes.
  const std::string taken = dir_ + "/taken.prom";
  std::filesystem::create_directory(taken);
  st = WriteTextfile(taken, "x\n");
  ASSERT_FALSE(st.has_value());
  // The temporary file sits beside its target, as a rename cannot cross file systems. Only the
  // start of its name is compared because the rest varies.
  EXPECT_THAT(st.error().message, StartsWith("rename " + dir_ + "/.taken.prom."));
  EXPECT_THAT(st.error().message, HasSubstr(" to " + taken + ": Is a directory"));
  // The one name left is the directory created above.
  EXPECT_EQ(Names(), std::vector<std::string>{"taken.prom"});
}

// A path without any slash has no directory part to put the temporary file in, so this case needs
// its own check.
TEST_F(WriteTextfileTest, RelativePathIsInTheWorkingDirectory) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  base::Status st = WriteTextfile("here.prom", "x\n");
  // The working directory is shared by the whole process, so it is put back before an ASSERT can
  // return and before TearDown removes dir_.
  std::filesystem::current_path(old);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(Read(dir_ + "/here.prom"), "x\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"here.prom"});
}

}  // namespace
}  // namespace metrics
