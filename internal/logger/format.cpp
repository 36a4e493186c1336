/*
 * Turns a log record into the text the logger writes, either as plain key=value pairs or as a
 * coloured terminal line. Both forms take a field value through the same two steps: RenderValue
 * makes raw text from the typed value, then QuoteText lets that text stand bare or hands it to
 * Quote for escaping. Without the second step, a space or line feed in a value would break the
 * line apart. The functions keep no state between calls; the one outside input is the process time
 * zone, which FormatRfc3339 reads.
 */
#include "internal/logger/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <type_traits>

#include "internal/base/unicode.h"
#include "internal/logger/not_printable_table.h"

namespace logger {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The numbers are ANSI foreground colours: 31 red, 33 yellow, 36 cyan, 37 white. The return after
// the switch covers a value outside the enumerators, which is coloured like info.
int ColorCode(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    case Level::kDebug:
    case Level::kTrace:
      return 37;
  }
  return 36;
}

// Each label is exactly four characters, so the bracketed stamp after it starts in the same column
// whatever the level.
std::string_view Label(Level level) {
  switch (level) {
    case Level::kPanic:
      return "PANI";
    case Level::kFatal:
      return "FATA";
    case Level::kError:
      return "ERRO";
    case Level::kWarning:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBU";
    case Level::kTrace:
      return "TRAC";
  }
  return "INFO";
}

// ASCII is settled without the table, and the space counts as printable.
bool IsPrintable(int cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const auto& table = unicode_tables::kNotPrintable;
  // Finds the first range that starts after cp, so the range just before it is the only one that
  // can hold cp. This needs the table sorted by first and free of overlaps.
  auto it =
      std::upper_bound(std::begin(table), std::end(table), static_cast<uint32_t>(cp),
                       [](uint32_t v, const unicode_tables::CodeRange& r) { return v < r.first; });
  if (it == std::begin(table)) return true;
  --it;
  return static_cast<uint32_t>(cp) > it->last;
}

// The parameter is unsigned so that a byte such as 0xFF gives the indexes 15 and 15; a negative
// char would index outside the digits.
void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

// Writes the highest digit first and keeps leading zeros: 0x85 with 4 digits uses shifts 12, 8, 4
// and 0 and gives 0085. Bits above the requested digits are dropped.
void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// Bytes of non-ASCII characters fail all these tests, so text containing them is quoted even when
// it is printable.
bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Shortest text that reads back as the same float, laid out like printf's %g: exponent form only
// for decimal exponents below -4 or from 6 up.
std::string RenderFloat(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // This is a view into buf, so it must be parsed or copied before buf is written again for the
  // fixed form.
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = text.find('e');
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars does not accept a leading plus sign, and to_chars writes one, as in 1e+06.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // 999999 has exponent 5 and goes on to the fixed form; 1000000 has exponent 6 and stays 1e+06.
  // At the low end 0.0001 is fixed and 0.00001 stays 1e-05.
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Counts an invalid byte as one character. The loop ends only because DecodeUtf8 reports a length
// above zero for non-empty input, also when decoding fails.
size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    int len = 0;
    base::DecodeUtf8(s.substr(i), len);
    i += static_cast<size_t>(len);
    ++n;
  }
  return n;
}

// The value must already have been through QuoteText; nothing is escaped here. An empty value
// leaves just the key and the equals sign.
void AppendPair(std::string& line, std::string_view key, std::string_view quoted) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  line += quoted;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "info";
}

// List and map items are joined without quoting, so the result is for reading, not parsing: two
// empty strings give "[ ]", and an item with a space looks like two items.
std::string RenderValue(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, float>) {
          return RenderFloat(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return base::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, base::Error>) {
          return v.message;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            out += v[i];
          }
          out += ']';
          return out;
        } else {
          // Stops the build if Value gains an alternative that has no branch above, instead of
          // treating it as a map.
          static_assert(std::is_same_v<T, std::map<std::string, std::string>>);
          std::string out = "map[";
          bool first = true;
          for (const auto& [key, val] : v) {  // std::map iterates in key order
            if (!first) out += ' ';
            first = false;
            out += key;
            out += ':';
            out += val;
          }
          out += ']';
          return out;
        }
      },
      value.storage());
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    int len = 0;
    int cp = base::DecodeUtf8(text.substr(i), len);
    // Only one byte is consumed on a decoding error, and decoding restarts at the next. A cut-off
    // sequence E2 82 therefore becomes \xe2\x82, with no byte lost.
    if (cp < 0) {
      AppendHexByte(out, static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    // Must come before the printable test, since both characters are printable and would otherwise
    // pass unescaped.
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintable(cp)) {
      out.append(text.substr(i, static_cast<size_t>(len)));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            AppendHexByte(out, static_cast<unsigned char>(cp));
          } else if (cp < 0x10000) {
            out += "\\u";
            AppendHexDigits(out, static_cast<uint32_t>(cp), 4);
          } else {
            out += "\\U";
            AppendHexDigits(out, static_cast<uint32_t>(cp), 8);
          }
      }
    }
    i += static_cast<size_t>(len);
  }
  out += '"';
  return out;
}

std::string QuoteText(std::string_view text) {
  // all_of is true for an empty range, so empty text comes back empty rather than as a pair of
  // quotes.
  if (std::all_of(text.begin(), text.end(), IsBareChar)) return std::string(text);
  return Quote(text);
}

std::string FormatRfc3339(std::chrono::system_clock::time_point t) {
  // Rounds down before the conversion, so times before 1970 also move to the earlier second
  // instead of towards zero.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  long offset = tm.tm_gmtoff;
  // Tests the offset, not the zone name, so any zone that is at UTC on that date gets Z.
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // Only hours and minutes: a zone offset with seconds (old local mean times) loses them.
  long minutes = offset / 60;
  char sign = '+';
  // The sign is taken off first because division and remainder of a negative number are both
  // negative in C++. An offset of -34200 seconds is -570 minutes, then 570, and prints as -09:30.
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string PlainLine(Level level, std::chrono::system_clock::time_point t,
                      std::string_view message, const LogFields& fields) {
  std::string line;
  // The time is quoted in practice, because its colons are not bare characters.
  AppendPair(line, "time", QuoteText(FormatRfc3339(t)));
  AppendPair(line, "level", QuoteText(LevelName(level)));
  if (!message.empty()) AppendPair(line, "msg", QuoteText(message));
  // Fields follow the iteration order of LogFields, and their keys are written as given.
  for (const auto& [key, value] : fields) AppendPair(line, key, QuoteText(RenderValue(value)));
  line += '\n';
  return line;
}

std::string TerminalLine(Level level, bool full_timestamp, std::chrono::system_clock::time_point t,
                         long elapsed_seconds, std::string_view message, const LogFields& fields) {
  const std::string color = "\x1b[" + std::to_string(ColorCode(level)) + "m";
  static constexpr std::string_view kReset = "\x1b[0m";

  std::string line = color;
  line += Label(level);
  line += kReset;
  line += '[';
  if (full_timestamp) {
    line += FormatRfc3339(t);
  } else {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04ld", elapsed_seconds);
    line.append(buf, static_cast<size_t>(n));
  }
  line += "] ";

  // Drops one line feed only, since the line gets its own at the end. The message is not escaped
  // in this form, so other line feeds in it reach the terminal.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line += message;
  // Pads by code points, not bytes, so accented text stays aligned. A message of 44 or more gets
  // no padding and is not cut.
  for (size_t n = CountCodePoints(message); n < 44; ++n) line += ' ';
  // Keeps a gap after a message that fills or exceeds the column. Each field adds a space of its
  // own, so at least two stand before the first.
  line += ' ';

  for (const auto& [key, value] : fields) {
    line += ' ';
    line += color;
    line += key;
    line += kReset;
    line += '=';
    line += QuoteText(RenderValue(value));
  }
  line += '\n';
  return line;
}

}  // namespace logger
