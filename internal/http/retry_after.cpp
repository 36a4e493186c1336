/*
 * Turns a Retry-After value into a wait, either from a count of seconds or from a date measured
 * against `now`. RetryAfter trims the value and takes the number path when it is all digits;
 * otherwise ParseDate tries three layouts, each with a fresh Cursor, and fills a Parts. Parsing
 * checks only the layout and the time of day; whether the day exists is left to the calendar check
 * in RetryAfter.
 */
#include "internal/http/retry_after.h"

#include <array>
#include <cstdint>
#include <limits>

namespace http {
namespace {

using std::chrono::system_clock;

// A strict left-to-right reader over the value: each step consumes exactly what it names or fails,
// so that one malformed character anywhere rejects the whole date.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }

  // Consumes nothing on a mismatch, which lets OneOf and the asctime day try an alternative from
  // the same position.
  bool Literal(std::string_view text) {
    if (!s_.starts_with(text)) return false;
    s_.remove_prefix(text.size());
    return true;
  }

  // Exactly `n` digits.
  bool Digits(int n, int& out) {
    // Checked up front so that the loop cannot read past the end; `out` and the position change
    // only on success.
    if (s_.size() < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(static_cast<size_t>(n));
    out = v;
    return true;
  }

  // One of `names`; `index` is its position.
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int& index) {
    // The first match wins, which is unambiguous because no name in a table is the start of
    // another in the same table.
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// time-of-day = hour ":" minute ":" second; a leap second (60) is allowed.
bool TimeOfDay(Cursor& c, int& hour, int& minute, int& second) {
  // The ranges are tested last, once all three numbers are set. Digits takes no sign, so only
  // upper bounds are needed.
  return c.Digits(2, hour) && c.Literal(":") && c.Digits(2, minute) && c.Literal(":") &&
         c.Digits(2, second) && hour <= 23 && minute <= 59 && second <= 60;
}

struct Parts {
  // `month` counts from 0, being an index into kMonths.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The three date forms; false when `value` is none of them.
bool ParseDate(std::string_view value, int now_year, Parts& p) {
  // The weekday must be a known name but is not compared with the date.
  int ignored = 0;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c(value);
    if (c.OneOf(kDays, ignored) && c.Literal(", ") && c.Digits(2, p.day) && c.Literal(" ") &&
        c.OneOf(kMonths, p.month) && c.Literal(" ") && c.Digits(4, p.year) && c.Literal(" ") &&
        TimeOfDay(c, p.hour, p.minute, p.second) && c.Literal(" GMT") && c.done()) {
      return true;
    }
  }
  {  // rfc850-date: Sunday, 06-Nov-94 08:49:37 GMT
    Cursor c(value);
    int yy = 0;
    if (c.OneOf(kLongDays, ignored) && c.Literal(", ") && c.Digits(2, p.day) && c.Literal("-") &&
        c.OneOf(kMonths, p.month) && c.Literal("-") && c.Digits(2, yy) && c.Literal(" ") &&
        TimeOfDay(c, p.hour, p.minute, p.second) && c.Literal(" GMT") && c.done()) {
      // Starts in the current century: with now_year 2024, 94 gives 2094, which is beyond 2074 and
      // becomes 1994, while 30 stays 2030.
      p.year = now_year / 100 * 100 + yy;
      if (p.year > now_year + 50) p.year -= 100;
      return true;
    }
  }
  {  // asctime-date: Sun Nov  6 08:49:37 1994 (the day padded with a blank, or two digits)
    Cursor c(value);
    // For "Nov  6" the second blank is consumed and one digit follows; for "Nov 16" that blank is
    // missing, so two digits are read.
    if (c.OneOf(kDays, ignored) && c.Literal(" ") && c.OneOf(kMonths, p.month) && c.Literal(" ") &&
        ((c.Literal(" ") && c.Digits(1, p.day)) || c.Digits(2, p.day)) && c.Literal(" ") &&
        TimeOfDay(c, p.hour, p.minute, p.second) && c.Literal(" ") && c.Digits(4, p.year) &&
        c.done()) {
      return true;
    }
  }
  return false;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<base::Duration> RetryAfter(std::string_view value, system_clock::time_point now) {
  value = TrimBlanks(value);
  if (value.empty()) return std::nullopt;

  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // The largest Duration in whole seconds, so that converting the result cannot overflow.
    constexpr int64_t kMaxSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
    int64_t seconds = 0;
    for (char c : value) {
      // Tests before multiplying. If the maximum were 25, a 2 followed by 5 passes (20 / 10 = 2),
      // but followed by 6 it stops (19 / 10 = 1).
      if (seconds > (kMaxSeconds - (c - '0')) / 10) return base::Duration::max();
      seconds = seconds * 10 + (c - '0');
    }
    return std::chrono::seconds(seconds);
  }

  // The UTC date; only its year is used, to resolve two-digit years.
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
  Parts p;
  if (!ParseDate(value, static_cast<int>(today.year()), p)) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(p.year),
                                         std::chrono::month(static_cast<unsigned>(p.month + 1)),
                                         std::chrono::day(static_cast<unsigned>(p.day))};
  // Rejects days the month lacks, such as 00 or 31 February.
  if (!date.ok()) return std::nullopt;
  const system_clock::time_point at = std::chrono::sys_days(date) + std::chrono::hours(p.hour) +
                                      std::chrono::minutes(p.minute) +
                                      std::chrono::seconds(p.second);
  // A date already reached means no wait, never a negative one.
  if (at <= now) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(at - now);
}

}  // namespace http
