/*
 * Converts mailbox names between UTF-8 and their wire form, in one left-to-right pass each way.
 * The encoder gathers characters outside printable ASCII as UTF-16 units and writes them as one
 * base64 run when a printable byte or the end of the name arrives. The decoder undoes each run
 * with a bit accumulator and gives up at the first error. No state outlives a call.
 */
#include "internal/imap/utf7.h"

#include <cstdint>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/unicode.h"

namespace imap {
namespace {

using base::AppendUtf8;
using base::EqualsIgnoreCase;

constexpr char kModifiedBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Each unit joins the 0, 2 or 4 bits left from the one before, so acc never holds more than 20
// bits. U+00FC splits into 000000 001111 1100, the rest is padded to 110000, and the result is
// "APw".
void AppendModifiedBase64(std::string& out, const std::vector<uint16_t>& units) {
  uint32_t acc = 0;
  int bits = 0;
  for (uint16_t u : units) {
    acc = (acc << 16) | u;
    bits += 16;
    while (bits >= 6) {
      bits -= 6;
      out += kModifiedBase64[(acc >> bits) & 0x3F];
    }
    acc &= (1u << bits) - 1;
  }
  // The last bits are padded with zeros; no "=" (RFC 3501 5.1.3).
  if (bits > 0) out += kModifiedBase64[(acc << (6 - bits)) & 0x3F];
}

int ModifiedBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

base::Error InvalidName() {
  return base::MakeError(base::ErrorKind::kInvalidInput,
                         "imap: invalid modified UTF-7 mailbox name");
}

}  // namespace

std::string EncodeMailboxName(std::string_view utf8) {
  if (EqualsIgnoreCase(utf8, "INBOX")) return "INBOX";
  std::string out;
  std::vector<uint16_t> units;
  const auto flush = [&] {
    if (units.empty()) return;
    out += '&';
    AppendModifiedBase64(out, units);
    out += '-';
    units.clear();
  };
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c <= 0x7E) {
      // The pending run must go out before this byte, or the characters would change order.
      flush();
      out += c == '&' ? std::string_view("&-") : utf8.substr(i, 1);
      ++i;
      continue;
    }
    int len = 1;
    int cp = base::DecodeUtf8(utf8.substr(i), len);
    if (cp < 0) cp = 0xFFFD;
    i += static_cast<size_t>(len);
    if (cp >= 0x10000) {
      // U+1F600 gives v = 0xF600, hence the units 0xD83D and 0xDE00.
      const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  flush();
  return out;
}

base::Result<std::string> DecodeMailboxName(std::string_view mutf7) {
  std::string out;
  size_t i = 0;
  while (i < mutf7.size()) {
    const unsigned char c = static_cast<unsigned char>(mutf7[i]);
    if (c < 0x20 || c > 0x7E) return InvalidName();
    if (c != '&') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // "-" is not a digit of this base64 alphabet, so the first one ends the run.
    const size_t end = mutf7.find('-', i + 1);
    if (end == std::string_view::npos) return InvalidName();
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    // These start afresh for each run, so a surrogate pair cannot span two runs.
    uint32_t acc = 0;
    int bits = 0;
    uint32_t high = 0;  // a pending high surrogate
    for (size_t k = i + 1; k < end; ++k) {
      const int v = ModifiedBase64Value(mutf7[k]);
      if (v < 0) return InvalidName();
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits < 16) continue;
      bits -= 16;
      const uint32_t unit = (acc >> bits) & 0xFFFF;
      // Used bits must go, because the check after the loop takes a non-zero acc as bad padding:
      // "AOR" yields 0x00E4 and leaves 01, so it is refused.
      acc &= (1u << bits) - 1;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (high != 0) return InvalidName();
        high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (high == 0) return InvalidName();
        AppendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        high = 0;
      } else {
        if (high != 0) return InvalidName();
        AppendUtf8(out, unit);
      }
    }
    // Only zero padding bits, fewer than one base64 digit, may be left over.
    if (high != 0 || bits >= 6 || acc != 0) return InvalidName();
    i = end + 1;
  }
  return out;
}

}  // namespace imap
