/*
 * Runs ParseDuration and FormatDuration over tables of inputs and expected outcomes. Durations are
 * compared as int64 nanosecond counts and errors by their whole message, so rewording an error
 * text breaks a case here. The tables meet at the edge of the range: a magnitude of 2^63 ns must
 * parse with a minus sign and fail without one. The format table also feeds its expected texts
 * back to the parser, which ties the two functions together.
 */
#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr Duration kMax{std::numeric_limits<int64_t>::max()};
// This magnitude, 2^63, has no positive int64, so both functions negate it as an unsigned number.
constexpr Duration kMin{std::numeric_limits<int64_t>::min()};

struct ParseCase {
  std::string_view in;
  Duration want;
};

// For "1.5h" the integer part gives 1 * 3.6e12 ns; the fraction is held as 5 with scale 10 and
// adds 5 * (3.6e12 / 10) = 1.8e12 ns, together 90 minutes. Parts are summed into one total, so
// units may come in any order ("10.5s4m") or repeat.
TEST(ParseDurationTest, Valid) {
  // A bare zero needs no unit, signed or not, because the sign is cut off before the comparison
  // with "0".
  const ParseCase cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"0s", Duration::zero()},
      {"5s", seconds(5)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // U+00B5 micro sign
      {"12\xCE\xBCs", microseconds(12)},  // U+03BC Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"300ms", milliseconds(300)},
      {"90s", seconds(90)},
      {"1.5h", minutes(90)},
      {"2h45m", minutes(165)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"5m5m", minutes(10)},  // a unit may repeat
      {"52763797000ns", nanoseconds(52763797000)},
      // Fractions longer than nine digits: the extra digits only lose precision.
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      // 2^53 + 1 does not fit a double: the integer part is exact.
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT, not EXPECT: the next line dereferences the result, which must hold a value. The
    // first refused case therefore ends the whole test.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

struct ErrorCase {
  std::string_view in;
  std::string_view message;
};

// The message depends on how far parsing gets. "00" is not the single text "0", so it is read as a
// number whose unit is missing. A unit runs up to the next digit or point, so "5 m" names the unit
// " m" and "1h 30m" the unit "h ".
TEST(ParseDurationTest, Invalid) {
  // "9223372036854776us" is refused before multiplying, as it exceeds 2^63 / 1000 =
  // 9223372036854775; "9223372036854775.808us" adds up to exactly 2^63, which fits only when
  // negated. The "hello \xff" literal is split because the hex escape would otherwise swallow the
  // letters ff.
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"300", R"(time: missing unit in duration "300")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"5m3", R"(time: missing unit in duration "5m3")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"1.5xs", R"(time: unknown unit "xs" in duration "1.5xs")"},
      {"5 m", R"(time: unknown unit " m" in duration "5 m")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"10\xC2\xB5x", R"(time: unknown unit "\xc2\xb5x" in duration "10\xc2\xb5x")"},
      {"5\"s", R"(time: unknown unit "\"s" in duration "5\"s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\xEF\xBF\xBD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\t1s", R"(time: invalid duration "\x091s")"},
      // Beyond the int64 range of nanoseconds.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // The streamed got->count() is evaluated only when the assertion fails, which is just when
    // there is a value to read.
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().message, c.message) << c.in;
  }
}

struct FormatCase {
  Duration d;
  std::string_view text;
};

// 1500 ns is below 1000000, so three fraction digits are split off, 500 loses its trailing zeros
// to become ".5", and the remaining 1 goes in front: 1.5µs. From one second up the fraction has
// nine digits, so 8 minutes and 1 ns keeps its inner zeros.
TEST(FormatDurationTest, Table) {
  const FormatCase cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(12), "12ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\xC2\xB5s"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(30), "30s"},
      {seconds(90), "1m30s"},
      {minutes(5), "5m0s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {hours(48), "48h0m0s"},
      {seconds(-5), "-5s"},
      {minutes(-5), "-5m0s"},
      {nanoseconds(-1), "-1ns"},
      {microseconds(-1500), "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
    // Every rendered duration reads back as itself.
    auto back = ParseDuration(c.text);
    // The expected text is parsed, not the formatter's output, so a formatting mismatch does not
    // disturb this check.
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().message;
    EXPECT_EQ(back->count(), c.d.count()) << c.text;
  }
}

}  // namespace
}  // namespace base
