#include "internal/http/retry_after.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace http {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

TEST(RetryAfterTest, Table) {
  const system_clock::time_point now = At(1994, 11, 6, 8, 49, 30);
  struct Case {
    std::string value;
    std::optional<base::Duration> want;
  };
  const Case cases[] = {
      // delta-seconds
      {"3", 3s},
      {"0", 0s},
      {"  120\t", 120s},
      {"0003", 3s},
      {"3600", 3600s},
      {"99999999999999999999999", base::Duration::max()},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"+3", std::nullopt},
      {"3 s", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // the three date forms, seven seconds after `now`
      {"Sun, 06 Nov 1994 08:49:37 GMT", 7s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 7s},
      {"Sun Nov  6 08:49:37 1994", 7s},
      {"Sun Nov 06 08:49:37 1994", 7s},
      // a date that has passed, or is now: no wait
      {"Sun, 06 Nov 1994 08:49:30 GMT", 0s},
      {"Sat, 05 Nov 1994 23:00:00 GMT", 0s},
      // across a day and a leap day
      {"Thu, 29 Feb 1996 00:00:00 GMT", At(1996, 2, 29, 0, 0, 0) - now},
      // not dates
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1995 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    EXPECT_EQ(RetryAfter(c.value, now), c.want);
  }
}

TEST(RetryAfterTest, LeapSecondCountsAsTheNextSecond) {
  const system_clock::time_point now = At(2016, 12, 31, 23, 59, 50);
  EXPECT_EQ(RetryAfter("Sat, 31 Dec 2016 23:59:60 GMT", now), 10s);
}

TEST(RetryAfterTest, TwoDigitYearMoreThanFiftyYearsAheadIsTheCenturyBefore) {
  const system_clock::time_point now = At(2026, 1, 1, 0, 0, 0);
  struct Case {
    std::string value;
    std::optional<base::Duration> want;
  };
  const Case cases[] = {
      // 2076 is exactly fifty years ahead: still this century.
      {"Wednesday, 01-Jan-76 00:00:00 GMT", At(2076, 1, 1, 0, 0, 0) - now},
      // 2077 would be more than fifty years ahead: 1977, long past.
      {"Saturday, 01-Jan-77 00:00:00 GMT", 0s},
      {"Thursday, 01-Jan-26 00:00:30 GMT", 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RetryAfter(c.value, now), c.want);
  }
}

TEST(RetryAfterTest, FractionOfASecondLeftIsKept) {
  const system_clock::time_point now = At(1994, 11, 6, 8, 49, 36) + 250ms;
  EXPECT_EQ(RetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", now), 750ms);
}

}  // namespace
}  // namespace http
