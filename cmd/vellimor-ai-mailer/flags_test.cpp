#include "cmd/vellimor-ai-mailer/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailer {
namespace {

using Outcome = ParsedFlags::Outcome;

struct FlagsCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string expected;  // the config path for kRun, the error line for kError, unused for kHelp
};

void PrintTo(const FlagsCase& c, std::ostream* os) {
  *os << "args {";
  for (const auto& a : c.args) *os << " '" << a << "'";
  *os << " }";
}

class ParseFlagsTest : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ParseFlagsTest, MatchesGoFlagPackage) {
  const FlagsCase& c = GetParam();
  ParsedFlags got = ParseFlags(c.args);
  ASSERT_EQ(got.outcome, c.outcome) << "error: " << got.error;
  switch (c.outcome) {
    case Outcome::kRun:
      EXPECT_EQ(got.config_path, c.expected);
      break;
    case Outcome::kError:
      EXPECT_EQ(got.error, c.expected);
      break;
    case Outcome::kHelp:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, ParseFlagsTest,
    ::testing::Values(FlagsCase{{}, Outcome::kRun, "config.yaml"},
                      FlagsCase{{"-config=x.yaml"}, Outcome::kRun, "x.yaml"},
                      FlagsCase{{"-config", "x.yaml"}, Outcome::kRun, "x.yaml"},
                      FlagsCase{{"--config=x.yaml"}, Outcome::kRun, "x.yaml"},
                      FlagsCase{{"--config", "x.yaml"}, Outcome::kRun, "x.yaml"},
                      // The value runs to the end of the argument; only the first '=' separates.
                      FlagsCase{{"-config=a=b"}, Outcome::kRun, "a=b"},
                      FlagsCase{{"-config="}, Outcome::kRun, ""},
                      FlagsCase{{"-config", ""}, Outcome::kRun, ""},
                      // The next argument is the value whatever it looks like.
                      FlagsCase{{"-config", "-h"}, Outcome::kRun, "-h"},
                      FlagsCase{{"-config", "--"}, Outcome::kRun, "--"},
                      // The last occurrence wins.
                      FlagsCase{{"-config=a", "--config", "b"}, Outcome::kRun, "b"}));

INSTANTIATE_TEST_SUITE_P(
    EndOfOptions, ParseFlagsTest,
    ::testing::Values(
        // Everything after the options is ignored, even what looks like an option.
        FlagsCase{{"--", "-nope"}, Outcome::kRun, "config.yaml"},
        FlagsCase{{"-config=a", "--", "-config=b"}, Outcome::kRun, "a"},
        FlagsCase{{"file", "-nope"}, Outcome::kRun, "config.yaml"},
        FlagsCase{{"-config", "a", "extra", "-config=b"}, Outcome::kRun, "a"},
        FlagsCase{{"-", "-nope"}, Outcome::kRun, "config.yaml"},
        FlagsCase{{"", "-nope"}, Outcome::kRun, "config.yaml"}));

INSTANTIATE_TEST_SUITE_P(
    Help, ParseFlagsTest,
    ::testing::Values(FlagsCase{{"-h"}, Outcome::kHelp, ""},
                      FlagsCase{{"-help"}, Outcome::kHelp, ""},
                      FlagsCase{{"--help"}, Outcome::kHelp, ""},
                      FlagsCase{{"--h"}, Outcome::kHelp, ""},
                      FlagsCase{{"-h=anything"}, Outcome::kHelp, ""},
                      FlagsCase{{"-config=a", "-help", "-nope"}, Outcome::kHelp, ""}));

INSTANTIATE_TEST_SUITE_P(
    Errors, ParseFlagsTest,
    ::testing::Values(
        FlagsCase{{"-nope"}, Outcome::kError, "flag provided but not defined: -nope"},
        FlagsCase{{"--nope=1"}, Outcome::kError, "flag provided but not defined: -nope"},
        // Names are case-sensitive.
        FlagsCase{{"-Config=x"}, Outcome::kError, "flag provided but not defined: -Config"},
        FlagsCase{{"-config"}, Outcome::kError, "flag needs an argument: -config"},
        FlagsCase{{"--config"}, Outcome::kError, "flag needs an argument: -config"},
        FlagsCase{{"---config=x"}, Outcome::kError, "bad flag syntax: ---config=x"},
        FlagsCase{{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
        FlagsCase{{"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
        // The first error stops parsing; later arguments are not looked at.
        FlagsCase{{"-nope", "-h"}, Outcome::kError, "flag provided but not defined: -nope"},
        FlagsCase{{"-config=a", "-x"}, Outcome::kError, "flag provided but not defined: -x"}));

TEST(UsageTextTest, ThreeLinesNamingTheProgram) {
  EXPECT_EQ(UsageText("./bin/vellimor-ai-mailer"),
            "Usage of ./bin/vellimor-ai-mailer:\n"
            "  -config string\n"
            "    \tPath to configuration file (default \"config.yaml\")\n");
}

}  // namespace
}  // namespace mailer
