/*
 * Pins the exact bytes of the logger's output, first for the building blocks (value rendering,
 * quoting, level names, time stamps) and then for the two complete line forms. Most tests walk a
 * table of inputs and expected texts, so a new case is usually one more row. Tests whose output
 * contains a local time use the TimeZoneTest fixture and must call SetZone before they format
 * anything. The fixture then restores TZ, because that setting belongs to the whole process and
 * would leak into later tests.
 */
#include "internal/logger/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace logger {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Each row builds a Value from a plain C++ value, so the table also exercises Value's conversions.
// The expected text is a view and must refer to a literal, which outlives the table.
struct RenderCase {
  Value value;
  std::string_view text;
};

TEST(RenderValueTest, Table) {
  // The float rows sit on both sides of the switch to exponent form: 0.0001 and 999999 are written
  // out, 1e-05 and 1e+06 are not. The integer rows include both ends of the 64-bit range. The map
  // with keys b, a and B shows byte order, where upper case sorts before lower case, and the list
  // of two empty strings shows that separators are kept even when the items are empty.
  const RenderCase cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {0, "0"},
      {-42, "-42"},
      {int64_t{9223372036854775807}, "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {size_t{17}, "17"},
      {0.7f, "0.7"},
      {0.7, "0.7"},  // a double is kept as a 32-bit float
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {0.0001f, "0.0001"},
      {1e-05f, "1e-05"},
      {0.000123f, "0.000123"},
      {0.0000123f, "1.23e-05"},
      {123456.0f, "123456"},
      {999999.0f, "999999"},
      {1e6f, "1e+06"},
      {1234567.0f, "1.234567e+06"},
      {16777216.0f, "1.6777216e+07"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
      {true, "true"},
      {false, "false"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {seconds(90), "1m30s"},
      {seconds(30), "30s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(300), "300ms"},
      {seconds(0), "0s"},
      {seconds(-90), "-1m30s"},
      {base::Error{"dial tcp 127.0.0.1:993: connection refused"},
       "dial tcp 127.0.0.1:993: connection refused"},
      {std::vector<std::string>{"a", "b"}, "[a b]"},
      {std::vector<std::string>{"\\Draft"}, "[\\Draft]"},
      {std::vector<std::string>{}, "[]"},
      {std::vector<std::string>{"", ""}, "[ ]"},
      {std::map<std::string, std::string>{{"charset", "utf-8"}}, "map[charset:utf-8]"},
      {std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "0"}}, "map[B:0 a:1 b:2]"},
      {std::map<std::string, std::string>{}, "map[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderValue(c.value), c.text);
  }
}

// Views are used so that an input can carry an explicit length and contain a zero byte.
struct QuoteCase {
  std::string_view in;
  std::string_view out;
};

TEST(QuoteTextTest, BareEmptyAndQuoted) {
  // The control character row passes its length, 5, because a view made from the bare literal
  // would end at the leading zero byte. Among the invalid inputs, E2 82 is a cut-off sequence, C0
  // AF an overlong form of the slash and ED A0 80 an encoded surrogate; each is escaped byte by
  // byte. A correctly encoded U+FFFD must pass unchanged, which shows that it is not confused with
  // a decoding failure.
  const QuoteCase cases[] = {
      {"", ""},
      {"abcXYZ0189", "abcXYZ0189"},
      {"-._/@^+", "-._/@^+"},
      {"INBOX/Processed", "INBOX/Processed"},
      {"user@example.com", "user@example.com"},
      {"5m0s", "5m0s"},
      {"a b", R"("a b")"},
      {"a:b", R"("a:b")"},
      {"a=b", R"("a=b")"},
      {"a,b", R"("a,b")"},
      {"~", R"("~")"},
      {"<id@host>", R"("<id@host>")"},
      {"[\\Draft]", R"("[\\Draft]")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Printable non-ASCII characters pass unchanged.
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // U+FFFD is printable
      {"a\xCC\x81", "\"a\xCC\x81\""},        // combining mark
      // Each byte that is not part of valid UTF-8.
      {"\xFF", R"("\xff")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"a\x80z", R"("a\x80z")"},
      // Characters that are not printable.
      {"\xC2\x85", R"("\u0085")"},  // C1 control
      {"\xC2\x9F", R"("\u009f")"},
      {"\xC2\xA0", R"("\u00a0")"},      // no-break space
      {"\xC2\xAD", R"("\u00ad")"},      // soft hyphen
      {"\xCD\xB8", R"("\u0378")"},      // unassigned
      {"\xE2\x80\x8B", R"("\u200b")"},  // zero width space
      {"\xE2\x80\x8F", R"("\u200f")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xE2\x80\xA9", R"("\u2029")"},
      {"\xE2\x81\xA0", R"("\u2060")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xEE\x80\x80", R"("\ue000")"},  // private use
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},          // noncharacter
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    // The input is printed in gtest's escaped form, which identifies the failing row even when it
    // holds control characters or broken UTF-8.
    EXPECT_EQ(QuoteText(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

// Uses an empty string and a plain word because those are the inputs QuoteText would return
// without quotes. The last check shows that the escapes are the same in both functions.
TEST(QuoteTest, AlwaysQuotes) {
  EXPECT_EQ(Quote(""), R"("")");
  EXPECT_EQ(Quote("verbose"), R"("verbose")");
  EXPECT_EQ(Quote("a\"b\n"), R"("a\"b\n")");
}

TEST(LevelNameTest, Table) {
  // These are the full names used in plain lines; the four-letter labels of the terminal form are
  // checked in the TerminalLine test.
  const std::pair<Level, std::string_view> cases[] = {
      {Level::kPanic, "panic"},     {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarning, "warning"}, {Level::kInfo, "info"},   {Level::kDebug, "debug"},
      {Level::kTrace, "trace"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelName(level), name);
}

// Sets TZ for one test and puts the old value back.
class TimeZoneTest : public ::testing::Test {
 protected:
  // Copies the value into a string, because the pointer from getenv may no longer be valid once
  // setenv has changed the variable.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // An unset TZ is restored as unset, not as an empty string, since the two can select different
    // zones.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library take up the restored value, so that later tests do not run with its
    // cached zone.
    tzset();
  }
  // Changes the zone for the whole process, so it must not run while another thread formats times.
  // The tzset call is needed because localtime_r is not required to look at TZ again by itself.
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

// 2025-03-01T09:15:00Z and a bit: fractions of a second are cut, not rounded.
const std::chrono::system_clock::time_point kEventTime =
    std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + hours(9) + minutes(15) +
    milliseconds(999);

TEST_F(TimeZoneTest, Rfc3339InLocalTime) {
  // POSIX zone strings count hours west of UTC as positive, so UTC-1 means +01:00 and EST5 means
  // -05:00. Angle brackets allow digits and signs in a zone name. The last row also crosses a date
  // line: 09:15 less 9 hours 30 minutes is 23:45 on the day before, 28 February. The two half-hour
  // zones check that minutes survive with either sign.
  const std::pair<const char*, std::string_view> cases[] = {
      {"UTC", "2025-03-01T09:15:00Z"},
      {"UTC0", "2025-03-01T09:15:00Z"},
      {"UTC-1", "2025-03-01T10:15:00+01:00"},
      {"EST5", "2025-03-01T04:15:00-05:00"},
      {"<+0530>-5:30", "2025-03-01T14:45:00+05:30"},
      {"<-0930>9:30", "2025-02-28T23:45:00-09:30"},
  };
  for (const auto& [tz, want] : cases) {
    SetZone(tz);
    EXPECT_EQ(FormatRfc3339(kEventTime), want) << tz;
  }
}

TEST_F(TimeZoneTest, PlainLine) {
  // One hour east of UTC, so the event at 09:15 must appear as 10:15 with its offset.
  SetZone("UTC-1");
  // The fields are given out of order and expected sorted by key.
  EXPECT_EQ(
      PlainLine(Level::kInfo, kEventTime, "Completed email processing cycle",
                {{"totalEmails", 2}, {"processed", 2}, {"errors", 0}}),
      "time=\"2025-03-01T10:15:00+01:00\" level=info msg=\"Completed email processing cycle\" "
      "errors=0 processed=2 totalEmails=2\n");

  SetZone("UTC");
  // One value of each of several types goes through rendering and quoting together. Zeta comes
  // first because upper case sorts before lower case. The flag has one backslash, which quoting
  // doubles, and the C++ literal doubles it again, hence four in the expected text. The empty
  // logFile ends right after its equals sign.
  EXPECT_EQ(PlainLine(Level::kWarning, kEventTime, "Folder not found",
                      {{"logFile", ""},
                       {"flags", std::vector<std::string>{"\\Draft"}},
                       {"error", base::Error{"no such folder"}},
                       {"pollingInterval", minutes(5)},
                       {"temperature", 0.7f},
                       {"Zeta", true}}),
            "time=\"2025-03-01T09:15:00Z\" level=warning msg=\"Folder not found\" Zeta=true "
            "error=\"no such folder\" flags=\"[\\\\Draft]\" logFile= pollingInterval=5m0s "
            "temperature=0.7\n");

  // A one-word message is bare; an empty one is left out; a trailing line feed is kept, escaped.
  EXPECT_EQ(PlainLine(Level::kDebug, kEventTime, "Connected", {}),
            "time=\"2025-03-01T09:15:00Z\" level=debug msg=Connected\n");
  // With no message the level is followed directly by the first field, without an empty msg pair
  // or a second space.
  EXPECT_EQ(PlainLine(Level::kError, kEventTime, "", {{"a", 1}}),
            "time=\"2025-03-01T09:15:00Z\" level=error a=1\n");
  EXPECT_EQ(PlainLine(Level::kInfo, kEventTime, "two\n", {}),
            "time=\"2025-03-01T09:15:00Z\" level=info msg=\"two\\n\"\n");
}

// Takes the number of spaces instead of a target width, so the expected padding is written out by
// hand and does not depend on the counting under test.
std::string Pad(std::string_view s, size_t spaces) {
  return std::string(s) + std::string(spaces, ' ');
}

TEST_F(TimeZoneTest, TerminalLine) {
  // Must precede the table, because the lines under test are formatted while the table is being
  // built.
  SetZone("UTC-1");
  const std::string info = "\x1b[36m";
  const std::string reset = "\x1b[0m";
  // Holds finished strings, so the loop at the end only compares them.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The padding numbers bring each message to 44 characters: the 30 of "Starting email processing
  // loop" need 14, and the 5 of the message with two umlaut-range letters need 39 although it
  // takes 7 bytes. That literal is split before its last letter because e is a hex digit and would
  // be read as part of the escape. The separate single space in each expected line is the fixed
  // gap after the column, which remains when a message has 44 or 50 characters and no padding.
  const Case cases[] = {
      {"before Init: elapsed seconds, with a field",
       TerminalLine(Level::kInfo, false, kEventTime, 3, "Starting email processing loop",
                    {{"pollingInterval", minutes(5)}}),
       info + "INFO" + reset + "[0003] " + Pad("Starting email processing loop", 14) + " " + " " +
           info + "pollingInterval" + reset + "=5m0s\n"},
      {"elapsed beyond four digits", TerminalLine(Level::kInfo, false, kEventTime, 123456, "x", {}),
       info + "INFO" + reset + "[123456] " + Pad("x", 43) + " \n"},
      {"full time stamp, fields sorted and quoted",
       TerminalLine(Level::kError, true, kEventTime, 99, "Failed to process email",
                    {{"messageId", "<a@b>"}, {"error", base::Error{"bad thing"}}, {"n", 0}}),
       "\x1b[31mERRO" + reset + "[2025-03-01T10:15:00+01:00] " +
           Pad("Failed to process email", 21) + " " + " \x1b[31merror" + reset +
           "=\"bad thing\" \x1b[31mmessageId" + reset + "=\"<a@b>\" \x1b[31mn" + reset + "=0\n"},
      {"warning colour and empty value",
       TerminalLine(Level::kWarning, true, kEventTime, 0, "w", {{"logFile", ""}}),
       "\x1b[33mWARN" + reset + "[2025-03-01T10:15:00+01:00] " + Pad("w", 43) + " " +
           " \x1b[33mlogFile" + reset + "=\n"},
      {"debug colour, one trailing line feed dropped",
       TerminalLine(Level::kDebug, false, kEventTime, 0, "line\n\n", {}),
       "\x1b[37mDEBU" + reset + "[0000] " + Pad("line\n", 39) + " \n"},
      {"trace label", TerminalLine(Level::kTrace, false, kEventTime, 0, "t", {}),
       "\x1b[37mTRAC" + reset + "[0000] " + Pad("t", 43) + " \n"},
      {"padding counts characters, not bytes",
       TerminalLine(Level::kInfo, false, kEventTime, 0,
                    "Gr\xC3\xBC\xC3\x9F"
                    "e",
                    {}),
       info + "INFO" + reset + "[0000] " +
           Pad("Gr\xC3\xBC\xC3\x9F"
               "e",
               39) +
           " \n"},
      {"an invalid byte counts as one character",
       TerminalLine(Level::kInfo, false, kEventTime, 0, "a\xFF", {}),
       info + "INFO" + reset + "[0000] " + Pad("a\xFF", 42) + " \n"},
      {"a long message is not cut",
       TerminalLine(Level::kInfo, false, kEventTime, 0, std::string(50, 'm'), {}),
       info + "INFO" + reset + "[0000] " + std::string(50, 'm') + " \n"},
      {"exactly 44 characters",
       TerminalLine(Level::kInfo, false, kEventTime, 0, std::string(44, 'm'), {}),
       info + "INFO" + reset + "[0000] " + std::string(44, 'm') + " \n"},
      {"empty message", TerminalLine(Level::kInfo, false, kEventTime, 0, "", {}),
       info + "INFO" + reset + "[0000] " + std::string(44, ' ') + " \n"},
  };
  // The case name is added to a failure because the compared lines contain colour codes and long
  // runs of spaces that are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace logger
