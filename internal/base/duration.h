// Durations: a signed 64-bit count of nanoseconds, with the textual forms used in the configuration
// file ("1h30m", "300ms", "-5m", "0") and in log lines ("1h30m0s", "1.5s", "300ms", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Parses an optional sign and one or more <decimal number with optional fraction><unit> parts,
// units ns, us, µs, μs, ms, s, m, h; the single text "0" is zero. Values beyond the int64
// nanosecond range (about 292 years) are refused. Errors read like
//   time: invalid duration "abc"
//   time: missing unit in duration "300"
//   time: unknown unit "d" in duration "5d"
Result<Duration> ParseDuration(std::string_view text);

// Renders hours, minutes and seconds with unit letters, leading zero units left out (5m0s, 1h0m0s,
// 1m30s, 1.5s); below one second in ms, µs or ns (300ms, 1.5µs, 12ns); zero as 0s; negatives with
// a leading minus sign.
std::string FormatDuration(Duration d);

}  // namespace base
