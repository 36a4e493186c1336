/*
 * Turns the text of YAML scalars into typed values in two stages. ParseNumber takes a literal
 * apart into sign, base and cleaned digits, and ResolvePlain relies on it to tell numbers from
 * text; ToInt64 and ToFloat32 then work from the resulting Number without going back to the
 * source. Integer conversion builds an unsigned 128-bit magnitude and applies the sign last, so
 * the int64 range is checked in one place. Boolean words and single-quoted text are handled apart
 * from this path.
 */
#include "config/scalar.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

namespace config::yaml {
namespace {

using u128 = unsigned __int128;

bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsBin(char c) { return c == '0' || c == '1'; }

// The caller must pass a digit that IsHex accepts: whatever is neither decimal nor lower-case is
// taken as upper-case hex without a check. DigitRun does that filtering before digits get here.
int DigitValue(char c) {
  if (IsDec(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A run of digits in which underscores may stand between digits (1_000, 0xdead_beef), returned
// without the underscores; std::nullopt when the run is empty, starts or ends with an underscore,
// or holds anything else.
template <typename Pred>
std::optional<std::string> DigitRun(std::string_view s, Pred is_digit) {
  // Checking both ends here lets the loop skip underscores freely, so a doubled one inside the run
  // passes too: 1__0 gives 10.
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '_') continue;
    if (!is_digit(c)) return std::nullopt;
    out += c;
  }
  return out;
}

// Accumulates digits of `base`; false on overflow of 128 bits.
bool Accumulate(std::string_view digits, int base, u128& out) {
  constexpr u128 kMax = ~u128{0};
  u128 v = 0;
  for (char c : digits) {
    const unsigned d = static_cast<unsigned>(DigitValue(c));
    // Tested before multiplying, because unsigned arithmetic would wrap silently. In base 16 with
    // d = 15 the bound is 2^124 - 1, and that v still fits exactly: (2^124 - 1) * 16 + 15 = 2^128
    // - 1.
    if (v > (kMax - d) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + d;
  }
  out = v;
  return true;
}

// The int64 range is lopsided: a magnitude of 2^63 fits when negative but not when positive.
std::optional<int64_t> SignedFromMagnitude(bool negative, u128 mag) {
  constexpr u128 kLimit = u128{1} << 63;
  if (negative) {
    if (mag > kLimit) return std::nullopt;
    // Returned as a constant, since 2^63 has no positive int64 form that could be negated.
    if (mag == kLimit) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(mag);
  }
  if (mag >= kLimit) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// The integer part of a well-formed decimal float literal (sign already taken off), exactly: the
// decimal point is moved by the exponent and the fraction dropped, so 1.9 gives 1 and 12.5e1
// gives 125 without a trip through binary floating point.
bool IntegerPartOfFloat(std::string_view s, u128& out) {
  std::string mantissa;
  long point = -1;
  size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      // Counts the digits before the point; the point itself is left out of the mantissa.
      point = static_cast<long>(mantissa.size());
    } else {
      mantissa += s[i];
    }
  }
  if (point < 0) point = static_cast<long>(mantissa.size());
  long exp = 0;
  if (i < s.size()) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size(); ++i) {
      // Any exponent beyond this bound already puts the value far outside 128 bits or at zero.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // For 12.5e1 the mantissa is 125, point is 2 and exp is 1, so all 3 digits are integer part. For
  // 5e-1 it is 1 - 1 = 0, which leaves nothing before the point.
  const long int_len = point + exp;  // digits of the mantissa before the moved point
  if (int_len <= 0) {
    out = 0;
    return true;
  }
  std::string digits = mantissa.substr(
      0, static_cast<size_t>(std::min<long>(int_len, static_cast<long>(mantissa.size()))));
  // Leading zeros go first so that the length test below counts significant digits, and a zero
  // mantissa becomes empty, which Accumulate reads as 0 whatever the exponent.
  const size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? std::string() : digits.substr(first);
  const long zeros = int_len - static_cast<long>(mantissa.size());
  if (zeros > 0) {
    // 2^128 has 39 decimal digits, so more than 40 cannot fit. Giving up here keeps a large
    // exponent from building a huge string of zeros; a number just under this cut is still checked
    // by Accumulate.
    if (!digits.empty() && static_cast<long>(digits.size()) + zeros > 40) return false;
    if (!digits.empty()) digits.append(static_cast<size_t>(zeros), '0');
  }
  return Accumulate(digits, 10, out);
}

float StrToFloat(const std::string& text) {
  // The configuration must not depend on the process locale's decimal separator.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // No end pointer is taken, so the text must already be a well-formed literal, as ParseNumber
  // leaves it.
  return strtof_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

// The words true and false are not accepted here; ResolvePlain knows those, and resolves the words
// below to text. `value` is left alone when the result is false.
bool BoolWord(std::string_view t, bool& value) {
  if (t == "y" || t == "Y" || t == "yes" || t == "Yes" || t == "YES" || t == "on" || t == "On" ||
      t == "ON") {
    value = true;
    return true;
  }
  if (t == "n" || t == "N" || t == "no" || t == "No" || t == "NO" || t == "off" || t == "Off" ||
      t == "OFF") {
    value = false;
    return true;
  }
  return false;
}

std::optional<Number> ParseNumber(std::string_view text) {
  Number n;
  std::string_view s = text;
  bool has_sign = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    has_sign = true;
    n.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    n.kind = Kind::kFloat;
    n.special = Number::Special::kInf;
    return n;
  }
  // A sign is allowed before infinity but not before NaN, so -.nan falls through to the checks
  // below and ends as no number.
  if (!has_sign && (s == ".nan" || s == ".NaN" || s == ".NAN")) {
    n.kind = Kind::kFloat;
    n.special = Number::Special::kNaN;
    return n;
  }

  // A bare prefix such as 0x has no digits and skips this branch; the decimal and float checks
  // below then turn it down.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    std::optional<std::string> digits;
    if (s[1] == 'x') {
      digits = DigitRun(s.substr(2), IsHex);
      n.base = 16;
    } else if (s[1] == 'o') {
      digits = DigitRun(s.substr(2), IsOct);
      n.base = 8;
    } else {
      digits = DigitRun(s.substr(2), IsBin);
      n.base = 2;
    }
    if (!digits) return std::nullopt;
    n.kind = Kind::kInt;
    n.digits = std::move(*digits);
    return n;
  }
  // Tried before the float form, so digits without a point or exponent stay an integer.
  if (auto digits = DigitRun(s, IsDec)) {
    n.kind = Kind::kInt;
    n.digits = std::move(*digits);
    return n;
  }

  // [0-9]+ ( . [0-9]* )? | . [0-9]+ , then ( [eE] [-+]? [0-9]+ )?
  const size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  const size_t dot = mant.find('.');
  // Without a point the literal is a float only through its exponent (1e3).
  if (dot == std::string_view::npos && e == std::string_view::npos) return std::nullopt;
  std::string_view int_part = mant.substr(0, dot);
  std::string_view frac_part =
      dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  // Either side of the point may be missing, as in 1. or .5, but not both.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  // The literal is rebuilt with a minus sign kept, a plus dropped and a point always present:
  // -1_0e3 becomes -10.e3.
  std::string cleaned = n.negative ? "-" : "";
  if (!int_part.empty()) {
    auto d = DigitRun(int_part, IsDec);
    if (!d) return std::nullopt;
    cleaned += *d;
  }
  cleaned += '.';
  if (!frac_part.empty()) {
    auto d = DigitRun(frac_part, IsDec);
    if (!d) return std::nullopt;
    cleaned += *d;
  }
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    cleaned += 'e';
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      cleaned += exp.front();
      exp.remove_prefix(1);
    }
    // An exponent needs at least one digit, so 1e is rejected here.
    auto d = DigitRun(exp, IsDec);
    if (!d) return std::nullopt;
    cleaned += *d;
  }
  n.kind = Kind::kFloat;
  n.digits = std::move(cleaned);
  return n;
}

Kind ResolvePlain(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Kind::kNull;
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    return Kind::kBool;
  }
  // Only the form counts: an integer too large for 64 bits still resolves to kInt, and fails later
  // in ToInt64.
  if (auto n = ParseNumber(t)) return n->kind;
  return Kind::kText;
}

std::optional<int64_t> ToInt64(const Number& n) {
  u128 mag = 0;
  if (n.kind == Kind::kInt) {
    if (!Accumulate(n.digits, n.base, mag)) return std::nullopt;
    return SignedFromMagnitude(n.negative, mag);
  }
  if (n.special != Number::Special::kNone) return std::nullopt;
  std::string_view s = n.digits;
  // Float digits carry their own minus sign, which IntegerPartOfFloat would take for a mantissa
  // digit. The sign comes back from n.negative: -1.9 gives magnitude 1, then -1.
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (!IntegerPartOfFloat(s, mag)) return std::nullopt;
  return SignedFromMagnitude(n.negative, mag);
}

float ToFloat32(const Number& n) {
  if (n.kind == Kind::kFloat) {
    if (n.special == Number::Special::kNaN) return std::numeric_limits<float>::quiet_NaN();
    if (n.special == Number::Special::kInf) {
      return n.negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
    }
    return StrToFloat(n.digits);
  }
  // Decimal integers are converted from text, so they are rounded once and are not bound by 128
  // bits. Their digits hold no sign, so it is put back first.
  if (n.base == 10) return StrToFloat((n.negative ? "-" : "") + n.digits);
  u128 mag = 0;
  // 2^128 already lies above the largest float, so an overflow here is an infinity anyway.
  float f = Accumulate(n.digits, n.base, mag) ? static_cast<float>(mag)
                                              : std::numeric_limits<float>::infinity();
  return n.negative ? -f : f;
}

std::string SingleQuotedContent(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto line_break = [](char c) { return c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < source.size()) {
    const char c = source[i];
    // Both quotes are consumed together, so a run of four yields two.
    if (c == '\'' && i + 1 < source.size() && source[i + 1] == '\'') {
      out += '\'';
      i += 2;
      continue;
    }
    if (!line_break(c)) {
      out += c;
      ++i;
      continue;
    }
    // Trailing white space of the line, the breaks, empty lines and the next line's indentation.
    while (!out.empty() && blank(out.back())) out.pop_back();
    size_t breaks = 0;
    while (i < source.size() && line_break(source[i])) {
      // A carriage return followed by a line feed counts as one break; either alone counts as one
      // as well.
      i += (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') ? 2 : 1;
      ++breaks;
      while (i < source.size() && blank(source[i])) ++i;
    }
    if (breaks == 1) {
      out += ' ';
    } else {
      // At least one break was consumed, so this cannot go below zero. An `a`, two breaks and an
      // indented `b` give one line feed between the letters, with the indentation gone.
      out.append(breaks - 1, '\n');
    }
  }
  return out;
}

}  // namespace config::yaml
