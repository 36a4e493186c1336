/*
 * Parses a Content-Type or Content-Disposition value in two passes. ParseMediaType first checks
 * the text before the first semicolon, then walks the parameters with a view that the Consume
 * helpers shorten as they read. Plain parameters go straight into the result, while names with a
 * '*' are set aside under their base name. The second pass waits for all of them, because numbered
 * pieces may come in any order, and converts to UTF-8 last.
 */
#include "internal/mime/media_type.h"

#include <optional>

#include "internal/base/ascii.h"
#include "internal/mime/charset.h"
#include "internal/mime/header.h"

namespace mime {
namespace {

// RFC 2045 5.1: tspecials.
bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

// Blanks, controls and 8-bit bytes end a token. '*', '%' and the single quote do not, so in
// title*=us-ascii'en-us'a%20b the name and the value are one token each.
bool IsTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !IsTSpecial(c);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted-string. Inside quotes a backslash escapes a tspecial only: clients that
// send a Windows path ("C:\dir\file.txt") do not escape its backslashes, and no generator escapes
// plain characters, so a backslash before anything else is taken literally.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view token = ConsumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // For \" the quote is added and ++i steps past it, so it cannot close the string. In C:\dir
    // the backslash stays, since d is no tspecial.
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: "%4" at the end fails. "%E4" gives 14 * 16 + 4 = 228.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// RFC 2231 4: charset'language'%xx-encoded bytes.
struct Extended {
  std::string charset;
  std::string bytes;
};

std::optional<Extended> SplitExtended(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is dropped and may be empty, as in utf-8''x. Later quotes
  // belong to the data.
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(0, q1);
  if (charset.empty()) return std::nullopt;
  std::optional<std::string> bytes = PercentUnescape(v.substr(q2 + 1));
  if (!bytes) return std::nullopt;
  return Extended{std::string(charset), std::move(*bytes)};
}

}  // namespace

base::Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType result;
  size_t semi = value.find(';');
  std::string_view base = Trim(value.substr(0, semi));
  if (base.empty()) return base::Error{"no media type"};
  {
    // Only rest is consumed. Once the checks pass, base is exactly one token or token/token, so it
    // can be lower-cased whole.
    std::string_view rest = base;
    std::string_view type = ConsumeToken(rest);
    if (type.empty()) return base::Error{"no media type"};
    if (!rest.empty()) {
      if (rest.front() != '/') return base::Error{"expected slash after first token"};
      rest.remove_prefix(1);
      std::string_view subtype = ConsumeToken(rest);
      if (subtype.empty()) return base::Error{"expected token after slash"};
      if (!rest.empty()) return base::Error{"unexpected content after media subtype"};
    }
    result.type = base::AsciiLower(base);
  }
  if (semi == std::string_view::npos) return result;

  // RFC 2231 3: "name*0", "name*1*", ... and "name*" are gathered per base name and joined below.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  std::string_view v = value.substr(semi);
  while (true) {
    v = TrimLeft(v);
    if (v.empty()) break;
    std::string_view before = v;
    bool ok = false;
    std::string name;
    std::string val;
    if (v.front() == ';') {
      v.remove_prefix(1);
      v = TrimLeft(v);
      name = base::AsciiLower(ConsumeToken(v));
      if (!name.empty()) {
        v = TrimLeft(v);
        if (!v.empty() && v.front() == '=') {
          v.remove_prefix(1);
          v = TrimLeft(v);
          if (std::optional<std::string> parsed = ConsumeValue(v)) {
            val = std::move(*parsed);
            ok = true;
          }
        }
      }
    }
    if (!ok) {
      // before still starts at the semicolon, so ";" alone ends the loop, while ";; charset=utf-8"
      // has more text after it and is rejected.
      if (Trim(before) == ";") break;  // a trailing semicolon is common and harmless
      return base::Error{"invalid media parameter"};
    }
    std::map<std::string, std::string>* target = &result.params;
    if (size_t star = name.find('*'); star != std::string::npos) {
      target = &continuation[name.substr(0, star)];
    }
    // The key is the full name, stars included: title*0 and title*1 coexist, and so do filename
    // and filename*. CHARSET after charset is a duplicate, because names are lower-cased first.
    if (target->count(name) > 0) return base::Error{"duplicate parameter name"};
    (*target)[name] = std::move(val);
  }

  for (auto& [key, pieces] : continuation) {
    // A single name* value takes precedence over numbered pieces and replaces a plain parameter of
    // that name. If it cannot be decoded nothing is written, so a plain value stays.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (std::optional<Extended> ext = SplitExtended(it->second)) {
        if (std::optional<std::string> text = ToUtf8(ext->charset, ext->bytes)) {
          result.params[key] = std::move(*text);
        }
      }
      continue;
    }
    std::string joined;
    std::string charset;
    bool any = false;
    bool decodable = true;
    // Counts up from 0 until a number is missing in both forms, so pieces after a gap are ignored:
    // of title*0 and title*2 only the first is used.
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        joined += it->second;
        any = true;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      any = true;
      if (n == 0) {
        std::optional<Extended> ext = SplitExtended(it->second);
        if (!ext) {
          decodable = false;
          continue;
        }
        // The charset comes from piece 0 alone. Conversion waits for the joined bytes, because a
        // multibyte character may be split between pieces.
        charset = ext->charset;
        joined += ext->bytes;
      } else if (std::optional<std::string> bytes = PercentUnescape(it->second)) {
        joined += *bytes;
      }
    }
    if (!any || !decodable) continue;
    // SplitExtended never returns an empty charset, so empty here means that piece 0 was not an
    // extended value.
    if (charset.empty()) {
      result.params[key] = std::move(joined);
    } else if (std::optional<std::string> text = ToUtf8(charset, joined)) {
      result.params[key] = std::move(*text);
    }
  }
  return result;
}

}  // namespace mime
