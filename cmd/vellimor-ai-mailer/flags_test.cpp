/*
 * Checks ParseFlags and UsageText against tables of argument lists. One table type, FlagsCase,
 * covers the config path, the end of the options, help and errors; the other, BoolCase, covers the
 * two boolean options, whose rows all have to parse without error. ParseFlags neither prints nor
 * exits, so each row is just a call and a comparison of the returned struct. A new rule of the
 * parser normally needs a new row, not a new test body.
 */
#include "cmd/vellimor-ai-mailer/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/param_names.h"

namespace mailer {
namespace {

using Outcome = ParsedFlags::Outcome;

// One command line and what must come of it. The name becomes part of the test's name, so it has
// to be unique within its group and made of characters GoogleTest accepts there.
struct FlagsCase {
  const char* name;
  std::vector<std::string> args;
  Outcome outcome;
  std::string expected;  // the config path for kRun, the error line for kError, unused for kHelp
};

// The quotes make an empty argument visible in a failure message: {"-config", ""} prints as args {
// '-config' '' }.
void PrintArgs(const std::vector<std::string>& args, std::ostream* os) {
  *os << "args {";
  for (const auto& a : args) *os << " '" << a << "'";
  *os << " }";
}

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// FlagsCase; without it a failing row would be shown as raw bytes.
void PrintTo(const FlagsCase& c, std::ostream* os) { PrintArgs(c.args, os); }

class ParseFlagsTest : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ParseFlagsTest, MatchesGoFlagPackage) {
  const FlagsCase& c = GetParam();
  ParsedFlags got = ParseFlags(c.args);
  // Fatal, because the fields compared below have a meaning only for the matching outcome. The
  // error text is added to show why a row that should run was refused.
  ASSERT_EQ(got.outcome, c.outcome) << "error: " << got.error;
  switch (c.outcome) {
    // The booleans are not compared here; BooleanFlagsTest does that.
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

// Both hyphen counts and both ways to give a value must lead to the same path. For "-config=a=b"
// the parser cuts the name at the first '=', leaving "config" and "a=b". An empty value is
// accepted and replaces the default instead of falling back to it.
INSTANTIATE_TEST_SUITE_P(
    Spellings, ParseFlagsTest,
    ::testing::Values(
        FlagsCase{"NoArguments", {}, Outcome::kRun, "config.yaml"},
        FlagsCase{"OneDashEquals", {"-config=x.yaml"}, Outcome::kRun, "x.yaml"},
        FlagsCase{"OneDashSeparate", {"-config", "x.yaml"}, Outcome::kRun, "x.yaml"},
        FlagsCase{"TwoDashesEquals", {"--config=x.yaml"}, Outcome::kRun, "x.yaml"},
        FlagsCase{"TwoDashesSeparate", {"--config", "x.yaml"}, Outcome::kRun, "x.yaml"},
        // The value runs to the end of the argument; only the first '=' separates.
        FlagsCase{"OnlyTheFirstEqualsSeparates", {"-config=a=b"}, Outcome::kRun, "a=b"},
        FlagsCase{"EmptyValueAfterEquals", {"-config="}, Outcome::kRun, ""},
        FlagsCase{"EmptyNextArgument", {"-config", ""}, Outcome::kRun, ""},
        // The next argument is the value whatever it looks like.
        FlagsCase{"ValueLooksLikeHelp", {"-config", "-h"}, Outcome::kRun, "-h"},
        FlagsCase{"ValueLooksLikeEndOfOptions", {"-config", "--"}, Outcome::kRun, "--"},
        // The last occurrence wins.
        FlagsCase{"LastOccurrenceWins", {"-config=a", "--config", "b"}, Outcome::kRun, "b"}),
    testsupport::ByCaseName());

// Four different arguments end the loop: "--", a lone "-", an empty string and a word without a
// hyphen. What was read before them stays in force, as "-config=a" shows, and the "-nope" after
// them must not become an error.
INSTANTIATE_TEST_SUITE_P(
    EndOfOptions, ParseFlagsTest,
    ::testing::Values(
        // Everything after the options is ignored, even what looks like an option.
        FlagsCase{"DoubleDashEndsOptions", {"--", "-nope"}, Outcome::kRun, "config.yaml"},
        FlagsCase{
            "OptionAfterDoubleDashIgnored", {"-config=a", "--", "-config=b"}, Outcome::kRun, "a"},
        FlagsCase{"FirstNonOptionEndsOptions", {"file", "-nope"}, Outcome::kRun, "config.yaml"},
        FlagsCase{"OptionAfterNonOptionIgnored",
                  {"-config", "a", "extra", "-config=b"},
                  Outcome::kRun,
                  "a"},
        FlagsCase{"LoneDashEndsOptions", {"-", "-nope"}, Outcome::kRun, "config.yaml"},
        FlagsCase{"EmptyArgumentEndsOptions", {"", "-nope"}, Outcome::kRun, "config.yaml"}),
    testsupport::ByCaseName());

// The '=' and its value are split off before the name is compared, so "-h=anything" is still a
// help request. Help returns at once: in the last row "-nope" is never reached, while the same
// word in front of "-h" is an error (FirstErrorStopsParsing).
INSTANTIATE_TEST_SUITE_P(
    Help, ParseFlagsTest,
    ::testing::Values(
        FlagsCase{"OneDashH", {"-h"}, Outcome::kHelp, ""},
        FlagsCase{"OneDashHelp", {"-help"}, Outcome::kHelp, ""},
        FlagsCase{"TwoDashesHelp", {"--help"}, Outcome::kHelp, ""},
        FlagsCase{"TwoDashesH", {"--h"}, Outcome::kHelp, ""},
        FlagsCase{"HWithValue", {"-h=anything"}, Outcome::kHelp, ""},
        FlagsCase{"HelpAmongOtherArguments", {"-config=a", "-help", "-nope"}, Outcome::kHelp, ""}),
    testsupport::ByCaseName());

// Messages about a known or unknown name show it with one hyphen and without its value, so
// "--nope=1" is reported as -nope; a syntax error quotes the argument as typed. "---config=x" is
// one of these, since after two hyphens the name still begins with one. The clash of -check and
// -once is tested after the last argument is read, so neither their order nor an option between
// them matters. An empty value is refused for a boolean, though -config= takes one.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseFlagsTest,
    ::testing::Values(
        FlagsCase{
            "UnknownFlag", {"-nope"}, Outcome::kError, "flag provided but not defined: -nope"},
        FlagsCase{"UnknownFlagWithValue",
                  {"--nope=1"},
                  Outcome::kError,
                  "flag provided but not defined: -nope"},
        // Names are case-sensitive.
        FlagsCase{"NamesAreCaseSensitive",
                  {"-Config=x"},
                  Outcome::kError,
                  "flag provided but not defined: -Config"},
        FlagsCase{
            "MissingValueOneDash", {"-config"}, Outcome::kError, "flag needs an argument: -config"},
        FlagsCase{"MissingValueTwoDashes",
                  {"--config"},
                  Outcome::kError,
                  "flag needs an argument: -config"},
        FlagsCase{"ThreeDashes", {"---config=x"}, Outcome::kError, "bad flag syntax: ---config=x"},
        FlagsCase{"EmptyNameOneDash", {"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
        FlagsCase{"EmptyNameTwoDashes", {"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
        // The first error stops parsing; later arguments are not looked at.
        FlagsCase{"FirstErrorStopsParsing",
                  {"-nope", "-h"},
                  Outcome::kError,
                  "flag provided but not defined: -nope"},
        FlagsCase{"UnknownFlagAfterAValidOne",
                  {"-config=a", "-x"},
                  Outcome::kError,
                  "flag provided but not defined: -x"},
        FlagsCase{"CheckAndOnceTogether",
                  {"-check", "--once"},
                  Outcome::kError,
                  "-check and -once cannot be used together"},
        FlagsCase{"CheckAndOnceEvenWithConfigBetween",
                  {"-once=true", "-config", "x.yaml", "-check=1"},
                  Outcome::kError,
                  "-check and -once cannot be used together"},
        FlagsCase{"BooleanWithAWordGoDoesNotAccept",
                  {"-check=yes"},
                  Outcome::kError,
                  "invalid boolean value \"yes\" for -check: parse error"},
        FlagsCase{"BooleanWithAnEmptyValue",
                  {"--once="},
                  Outcome::kError,
                  "invalid boolean value \"\" for -once: parse error"}),
    testsupport::ByCaseName());

// The boolean options: set without a value or with one of strconv.ParseBool's spellings after
// "="; the next argument is never their value.
struct BoolCase {
  const char* name;
  std::vector<std::string> args;
  bool check;
  bool once;
  // Rows that do not set a path expect the default, which also shows that a boolean option leaves
  // it alone.
  std::string config_path = "config.yaml";
};

void PrintTo(const BoolCase& c, std::ostream* os) { PrintArgs(c.args, os); }

class BooleanFlagsTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BooleanFlagsTest, MatchesGoFlagPackage) {
  const BoolCase& c = GetParam();
  ParsedFlags got = ParseFlags(c.args);
  // Both options on at once is an error, so no row here can expect check and once to be true
  // together.
  ASSERT_EQ(got.outcome, Outcome::kRun) << "error: " << got.error;
  EXPECT_EQ(got.check, c.check);
  EXPECT_EQ(got.once, c.once);
  EXPECT_EQ(got.config_path, c.config_path);
}

// The clash test looks at the final values, not at which options were named, so "-check=false"
// beside "-once" passes. Each occurrence overwrites the one before: "-once" and then "-once=F"
// ends as false.
INSTANTIATE_TEST_SUITE_P(
    Spellings, BooleanFlagsTest,
    ::testing::Values(
        BoolCase{"NeitherByDefault", {}, false, false},
        BoolCase{"CheckOneDash", {"-check"}, true, false},
        BoolCase{"CheckTwoDashes", {"--check"}, true, false},
        BoolCase{"OnceWithConfig", {"-config", "x.yaml", "-once"}, false, true, "x.yaml"},
        BoolCase{"ConfigAfterOnce", {"--once", "--config=y.yaml"}, false, true, "y.yaml"},
        BoolCase{"EqualsTrueWords", {"-check=True"}, true, false},
        BoolCase{"EqualsOne", {"-once=1"}, false, true},
        BoolCase{"EqualsT", {"-once=t"}, false, true},
        // An explicit false turns it off again, so -check=false -once is a plain -once.
        BoolCase{"FalseThenTheOther", {"-check=false", "-once"}, false, true},
        BoolCase{"LastOccurrenceWins", {"-once", "-once=F"}, false, false},
        // "-check false": the boolean, then "false" as the first non-option argument, which ends
        // the options, so the -once after it is ignored.
        BoolCase{"NextArgumentIsNoValue", {"-check", "false", "-once"}, true, false}),
    testsupport::ByCaseName());

// The text is compared whole, since its line breaks, blanks and tabs are part of what users see.
// The program name must come out as given, directory included, and the default path is the one
// ParseFlags uses.
TEST(UsageTextTest, TwoLinesPerOptionInLexicalOrder) {
  EXPECT_EQ(UsageText("./bin/vellimor-ai-mailer"),
            "Usage of ./bin/vellimor-ai-mailer:\n"
            "  -check\n"
            "    \tCheck the configuration, the IMAP login, the folders, the context pages and the "
            "chat API, then exit; changes nothing\n"
            "  -config string\n"
            "    \tPath to configuration file (default \"config.yaml\")\n"
            "  -once\n"
            "    \tRun one processing cycle, then exit (status 1 when the cycle or a message "
            "failed)\n");
}

}  // namespace
}  // namespace mailer
