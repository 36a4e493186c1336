/*
 * Turns part bodies from quoted-printable or base64 into bytes and back, and tells from a header
 * value which encoding applies. The decoders work in one pass and skip or keep what they cannot
 * read, so they have no error result. The base64 decoder and its size function share one lookup
 * table and must agree on which characters count. On the writing side, one function tells whether
 * text can go out as it is, and the quoted-printable encoder breaks lines so that the decoder here
 * restores the text.
 */
#include "internal/mime/transfer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/base/ascii.h"
#include "internal/mime/header.h"

namespace mime {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The fill with -1 has to come first: 0 is the real value of 'A', so a zeroed entry would pass for
// a valid character.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}
constexpr std::array<int8_t, 256> kBase64 = MakeBase64Table();

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Matches after lower-casing and trimming, so "BASE64 " and "quoted-printable;" are recognised. An
// unknown or empty value falls through to kIdentity.
TransferEncoding ParseTransferEncoding(std::string_view value) {
  std::string v = base::AsciiLower(value);
  while (!v.empty() && (IsBlank(v.back()) || v.back() == ';')) v.pop_back();
  while (!v.empty() && IsBlank(v.front())) v.erase(0, 1);
  if (v == "base64") return TransferEncoding::kBase64;
  if (v == "quoted-printable" || v == "quoted printable" || v == "quotedprintable") {
    return TransferEncoding::kQuotedPrintable;
  }
  if (v == "x-uuencode" || v == "uuencode" || v == "x-uue") return TransferEncoding::kUUEncode;
  return TransferEncoding::kIdentity;
}

std::string DecodeQuotedPrintable(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  size_t pos = 0;
  while (pos < encoded.size()) {
    size_t eol = encoded.find('\n', pos);
    bool has_lf = eol != std::string_view::npos;
    size_t line_end = has_lf ? eol : encoded.size();
    std::string_view line = encoded.substr(pos, line_end - pos);
    // Taken before the CR is cut from the line, since afterwards CR LF and LF could not be told
    // apart.
    std::string_view ending;
    if (has_lf) ending = (!line.empty() && line.back() == '\r') ? "\r\n" : "\n";
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // RFC 2045 6.7 rule 3: trailing white space was added in transport and is deleted.
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    // Looked for only after the blanks are gone, so "soft=  " still counts as a soft break. Blanks
    // are not stripped again once the "=" is removed: one that stands before a soft break is
    // content.
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);

    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      // With fewer than two characters left, as in "=4" at a line's end, the "=" is copied as it
      // stands.
      if (c == '=' && i + 2 < line.size()) {
        int hi = HexValue(line[i + 1]);
        int lo = HexValue(line[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
      out += c;
    }
    if (!soft) out += ending;
    pos = has_lf ? eol + 1 : encoded.size();
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. "SGk=" gives 18 bits: "H"
// after the second character, "i" after the third, and the last two bits are dropped.
std::string DecodeBase64(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : encoded) {
    if (c == '=') break;
    int8_t v = kBase64[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    // Older bits shift out of the top of acc harmlessly, as fewer than eight are still unwritten
    // at this point.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Must skip and stop exactly as DecodeBase64 does. "SGVsbG8=" has 7 sextets, 42 bits, hence 5
// bytes; the division rounds down because leftover bits yield no byte.
std::size_t Base64DecodedSize(std::string_view encoded) {
  std::size_t sextets = 0;
  for (char c : encoded) {
    if (c == '=') break;
    if (kBase64[static_cast<unsigned char>(c)] >= 0) ++sextets;
  }
  return sextets * 6 / 8;
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    // The cast to unsigned char keeps a byte such as 0xFF from being sign-extended over the rest
    // of the group. A lone "f" (0x66) gives the sextets 25 and 32, so "Zg==".
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

namespace {

// RFC 2045 6.7 (5): an encoded line is at most 76 characters, the "=" of a soft break included.
constexpr std::size_t kQuotedPrintableLine = 76;
// RFC 2045 2.7 and RFC 5322 2.1.1: a 7bit line is at most 998 octets.
constexpr std::size_t kSevenBitLine = 998;

bool IsLiteralInQuotedPrintable(unsigned char c) {
  return (c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t';
}

}  // namespace

bool FitsSevenBit(std::string_view text, std::size_t max_line) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      line = 0;
      ++i;
      continue;
    }
    // A CR or LF outside a CR LF pair ends up here and is refused as a control character.
    if (c > 0x7E || (c < 0x20 && c != '\t')) return false;
    // A larger max_line does not lift the limit of 998; a smaller one lowers it.
    if (++line > std::min(max_line, kSevenBitLine)) return false;
  }
  return true;
}

std::string EncodeQuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t line = 0;  // characters on the current encoded line
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      line = 0;
      ++i;
      continue;
    }
    // A lone CR does not end the line: it will be written as "=0D", so a blank before it is not
    // trailing.
    const bool line_ends =
        i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    const bool literal = IsLiteralInQuotedPrintable(c) && !((c == ' ' || c == '\t') && line_ends);
    const std::size_t width = literal ? 1 : 3;
    // The last character of a line may use the 76th column; any other one leaves it for the "=".
    const std::size_t room = line_ends ? kQuotedPrintableLine : kQuotedPrintableLine - 1;
    // The break comes before the whole unit, which keeps a triplet together. After 74 literals
    // "=C3" would reach 77, over the room of 75, so it starts the next line.
    if (line + width > room) {
      out += "=\r\n";
      line = 0;
    }
    if (literal) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    line += width;
  }
  return out;
}

}  // namespace mime
