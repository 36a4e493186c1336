#include "internal/mime/charset.h"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/unicode.h"
#include "internal/mime/header.h"

namespace mime {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Names that mail clients use but glibc's iconv does not know, mapped to the charset that these
// clients actually write (the WHATWG encoding standard makes the same choices).
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kAliases{{
    {"ks_c_5601-1987", "CP949"},
    {"ks_c_5601-1989", "CP949"},
    {"x-sjis", "SHIFT_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"unicode-1-1-utf-7", "UTF-7"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"x-mac-roman", "MACINTOSH"},
}};

// iconv_open also reads "//" suffixes as conversion flags and names as module paths: accept only
// what IANA charset names consist of.
bool PlausibleName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
    if (!ok) return false;
  }
  return true;
}

class Iconv {
 public:
  explicit Iconv(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

std::string Convert(iconv_t cd, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
  size_t in_left = bytes.size();
  std::array<char, 8192> buf;
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
    if (errno != EILSEQ && errno != EINVAL) break;  // nothing else is documented
    // EILSEQ: a byte the charset does not define; EINVAL: a sequence cut off at the end. Either
    // costs one replacement character per byte, and conversion goes on with the next byte.
    out += kReplacement;
    ++in;
    --in_left;
  }
  char* o = buf.data();
  size_t o_left = buf.size();
  iconv(cd, nullptr, nullptr, &o, &o_left);  // return a stateful charset to its initial state
  out.append(buf.data(), buf.size() - o_left);
  return out;
}

}  // namespace

std::string SanitizeUtf8(std::string_view bytes) {
  if (base::IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = 0;
    if (base::DecodeUtf8(bytes.substr(i), len) < 0) {
      out += kReplacement;
      i += 1;
    } else {
      out.append(bytes.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    }
  }
  return out;
}

std::optional<std::string> ToUtf8(std::string_view charset, std::string_view bytes) {
  if (!PlausibleName(charset)) return std::nullopt;
  std::string name = base::AsciiLower(charset);
  if (name == "utf-8" || name == "utf8") return SanitizeUtf8(bytes);
  if (name == "us-ascii" || name == "ascii") {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
      } else {
        out += kReplacement;
      }
    }
    return out;
  }
  for (const auto& [alias, real] : kAliases) {
    if (name == alias) {
      name = std::string(real);
      break;
    }
  }
  Iconv cd(name);
  if (!cd.ok()) return std::nullopt;
  // Some iconv converters pass invalid input through for charsets that are supersets of ASCII;
  // the result is checked so that callers can rely on well-formed UTF-8.
  return SanitizeUtf8(Convert(cd.get(), bytes));
}

}  // namespace mime
