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
  // Sun, 06 Nov 1994 08:49:30 GMT, seven seconds before the date of RFC 9110's examples.
  const system_clock::time_point rfc = At(1994, 11, 6, 8, 49, 30);
  const system_clock::time_point y2026 = At(2026, 1, 1, 0, 0, 0);
  struct Case {
    std::string value;
    system_clock::time_point now;
    std::optional<base::Duration> want;
  };
  const Case cases[] = {
      // delta-seconds
      {"3", rfc, 3s},
      {"0", rfc, 0s},
      {"  120\t", rfc, 120s},
      {"0003", rfc, 3s},
      {"3600", rfc, 3600s},
      {"99999999999999999999999", rfc, base::Duration::max()},
      {"-1", rfc, std::nullopt},
      {"1.5", rfc, std::nullopt},
      {"+3", rfc, std::nullopt},
      {"3 s", rfc, std::nullopt},
      {"", rfc, std::nullopt},
      {"   ", rfc, std::nullopt},
      // the three date forms, seven seconds ahead
      {"Sun, 06 Nov 1994 08:49:37 GMT", rfc, 7s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", rfc, 7s},
      {"Sun Nov  6 08:49:37 1994", rfc, 7s},
      {"Sun Nov 06 08:49:37 1994", rfc, 7s},
      // a fraction of a second left is kept
      {"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 8, 49, 36) + 250ms, 750ms},
      // a date that has passed, or is now: no wait
      {"Sun, 06 Nov 1994 08:49:30 GMT", rfc, 0s},
      {"Sat, 05 Nov 1994 23:00:00 GMT", rfc, 0s},
      // a leap day, and a leap second (the next second)
      {"Thu, 29 Feb 1996 00:00:00 GMT", rfc, At(1996, 2, 29, 0, 0, 0) - rfc},
      {"Sat, 31 Dec 2016 23:59:60 GMT", At(2016, 12, 31, 23, 59, 50), 10s},
      // a two-digit year: 2076 is exactly fifty years ahead, still this century; 2077 would be
      // more, so it is 1977, long past
      {"Wednesday, 01-Jan-76 00:00:00 GMT", y2026, At(2076, 1, 1, 0, 0, 0) - y2026},
      {"Saturday, 01-Jan-77 00:00:00 GMT", y2026, 0s},
      {"Thursday, 01-Jan-26 00:00:30 GMT", y2026, 30s},
      // not dates
      {"Sun, 06 Nov 1994 08:49:37 UTC", rfc, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0000", rfc, std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", rfc, std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", rfc, std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", rfc, std::nullopt},
      {"Sun, 29 Feb 1995 08:49:37 GMT", rfc, std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", rfc, std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", rfc, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", rfc, std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", rfc, std::nullopt},
      {"Sun 06 Nov 1994 08:49:37 GMT", rfc, std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", rfc, std::nullopt},
      {"Sun Nov 6 08:49:37 1994", rfc, std::nullopt},
      {"soon", rfc, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    EXPECT_EQ(RetryAfter(c.value, c.now), c.want);
  }
}

}  // namespace
}  // namespace http
