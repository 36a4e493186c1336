/*
 * Converts between code points and UTF-8 bytes, and checks, trims and shortens text on top of
 * that. DecodeUtf8 holds the rules for what counts as well formed; validation, trimming from both
 * ends and prefix cutting rely on it and step by the length it reports. The functions share no
 * state. Trimming and cutting return views into the caller's bytes, so the result must not outlive
 * them.
 */
#include "internal/base/unicode.h"

namespace base {
namespace {

bool IsWhiteSpace(int cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The length of the UTF-8 sequence that ends at `end` (exclusive) when the bytes before it form
// one valid sequence, else 0.
int ValidSequenceBefore(std::string_view text, size_t end, int& cp) {
  for (int len = 1; len <= 4 && static_cast<size_t>(len) <= end; ++len) {
    unsigned char lead = static_cast<unsigned char>(text[end - len]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead byte is further back
    int n = 0;
    // The view runs on past `end`, so the decoded length must equal `len`. For C2 A0 A0 the lead
    // is found at len 3 but decodes to 2 bytes, so the last A0 is a stray and the answer is 0.
    int decoded = DecodeUtf8(text.substr(end - len), n);
    if (decoded >= 0 && n == len) {
      cp = decoded;
      return len;
    }
    return 0;
  }
  return 0;
}

}  // namespace

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int DecodeUtf8(std::string_view text, int& len) {
  // Set before any return, so callers that loop move on one byte after a failure and cannot stall.
  len = 1;
  if (text.empty()) return -1;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;

  int need;
  int cp;
  unsigned char lo = 0x80;  // allowed range of the second byte (RFC 3629 section 4)
  unsigned char hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  // Checked before the loop, which then reads `need` bytes without bounds checks.
  if (text.size() < static_cast<size_t>(need) + 1) return -1;
  for (int i = 1; i <= need; ++i) {
    unsigned char c = b(static_cast<size_t>(i));
    if (i == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  len = need + 1;
  return cp;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    int len = 0;
    if (DecodeUtf8(text.substr(i), len) < 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    int len = 0;
    int cp = DecodeUtf8(text.substr(begin), len);
    if (cp < 0 || !IsWhiteSpace(cp)) break;
    begin += static_cast<size_t>(len);
  }
  size_t end = text.size();
  while (end > begin) {
    int cp = -1;
    // Passing the text from `begin` on keeps the backward search out of the part already trimmed.
    int len = ValidSequenceBefore(text.substr(begin), end - begin, cp);
    if (len == 0 || !IsWhiteSpace(cp)) break;
    end -= static_cast<size_t>(len);
  }
  return text.substr(begin, end - begin);
}

std::string_view Utf8Prefix(std::string_view text, size_t max_chars) {
  size_t end = 0;
  for (size_t chars = 0; end < text.size() && chars < max_chars; ++chars) {
    if (static_cast<unsigned char>(text[end]) < 0x80) {
      ++end;
      continue;
    }
    int len = 1;
    // The code point is not needed: an invalid byte leaves `len` at 1 and so counts as one
    // character.
    DecodeUtf8(text.substr(end), len);
    end += static_cast<size_t>(len);
  }
  return text.substr(0, end);
}

}  // namespace base
