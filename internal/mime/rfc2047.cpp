#include "internal/mime/rfc2047.h"

#include <cstdint>

#include "internal/base/ascii.h"
#include "internal/base/unicode.h"

namespace mime {
namespace {

using base::AppendUtf8;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding (RFC 2047 4.1 refers to RFC 2045 6.8). Line breaks are
// ignored, as folding may have left one inside a long word.
std::optional<std::string> DecodeB(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// The "Q" encoding of RFC 2047 4.2: "_" is a space, "=XX" a byte in hex (either case); other
// printable characters stand for themselves.
std::optional<std::string> DecodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\t' || c == '\r' || c == '\n') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool IsWordSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (!IsWordSpace(c)) return false;
  }
  return true;
}

// A charset token has no blanks or control characters (RFC 2047 2: charset = token).
bool ValidCharset(std::string_view charset) {
  if (charset.empty()) return false;
  for (char c : charset) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ConvertBasicCharset(std::string_view charset, std::string_view bytes) {
  if (base::EqualsIgnoreCase(charset, "utf-8")) return std::string(bytes);
  if (base::EqualsIgnoreCase(charset, "iso-8859-1")) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) AppendUtf8(out, static_cast<unsigned char>(c));
    return out;
  }
  if (base::EqualsIgnoreCase(charset, "us-ascii")) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        AppendUtf8(out, 0xFFFD);
      } else {
        out += c;
      }
    }
    return out;
  }
  return std::nullopt;
}

std::string DecodeWords(std::string_view value, const WordDecodeOptions& options) {
  const size_t first = value.find("=?");
  if (first == std::string_view::npos) return std::string(value);

  std::string out(value.substr(0, first));
  std::string_view rest = value.substr(first);
  bool after_word = false;  // the last thing written was a decoded word
  const auto keep_malformed = [&](size_t start) {
    out += rest.substr(0, start + 2);
    rest.remove_prefix(start + 2);
    after_word = false;
  };
  while (true) {
    const size_t start = rest.find("=?");
    if (start == std::string_view::npos) break;
    // "=?" charset "?" encoding "?" encoded-text "?=", where neither the charset nor the text
    // holds a "?" (RFC 2047 section 2). Scanning only up to the next "?" keeps the work linear
    // however many "=?" a hostile value holds.
    const size_t q1 = rest.find('?', start + 2);
    if (q1 == std::string_view::npos) break;
    std::string_view charset = rest.substr(start + 2, q1 - start - 2);
    if (q1 + 2 >= rest.size()) break;
    const char encoding = rest[q1 + 1];
    if (rest[q1 + 2] != '?') {
      keep_malformed(start);
      continue;
    }
    const size_t q3 = rest.find('?', q1 + 3);
    if (q3 == std::string_view::npos) break;
    if (q3 + 1 >= rest.size() || rest[q3 + 1] != '=') {
      keep_malformed(start);
      continue;
    }
    const std::string_view text = rest.substr(q1 + 3, q3 - q1 - 3);
    const size_t end = q3 + 2;

    // RFC 2231 5: "=?US-ASCII*EN?Q?...?=" carries a language after the charset.
    charset = charset.substr(0, charset.find('*'));
    std::optional<std::string> bytes;
    if (ValidCharset(charset)) {
      if (encoding == 'B' || encoding == 'b') {
        bytes = DecodeB(text);
      } else if (encoding == 'Q' || encoding == 'q') {
        bytes = DecodeQ(text);
      }
    }
    if (!bytes) {
      // Malformed: keep "=?" as text and look for a word further on.
      keep_malformed(start);
      continue;
    }
    std::optional<std::string> converted =
        options.convert ? options.convert(charset, *bytes) : std::nullopt;
    if (!converted) {
      if (options.unknown_charset == WordDecodeOptions::Unknown::kKeepField) {
        return std::string(value);
      }
      out += rest.substr(0, end);
      rest.remove_prefix(end);
      after_word = false;
      continue;
    }
    // RFC 2047 6.2: white space between adjacent encoded-words is not displayed.
    const std::string_view before = rest.substr(0, start);
    if (!(after_word && OnlySpace(before))) out += before;
    out += *converted;
    rest.remove_prefix(end);
    after_word = true;
  }
  out += rest;
  return out;
}

}  // namespace mime
