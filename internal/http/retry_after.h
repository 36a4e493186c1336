// The Retry-After field (RFC 9110 10.2.3): how long a server asks a client to wait before it
// tries again. A pure function over the field's value; any thread; it never fails, a value it
// cannot read is simply no request to wait.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "internal/base/duration.h"

namespace http {

// The wait `value` asks for, measured from `now`:
// - delta-seconds (one or more digits): that many seconds; a count too large for a Duration is
//   taken as the largest one;
// - an HTTP date in any of the three forms a recipient must accept (RFC 9110 5.6.7):
//   IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete RFC 850 form
//   "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year more than 50 years ahead of `now` is
//   read as the century before) and asctime "Sun Nov  6 08:49:37 1994": the time from `now`
//   to that date, zero when it has passed.
// Blanks around the value are ignored. nullopt for an empty value or any other text (a negative
// or fractional number, a date with an impossible day or time).
std::optional<base::Duration> RetryAfter(std::string_view value,
                                         std::chrono::system_clock::time_point now);

}  // namespace http
