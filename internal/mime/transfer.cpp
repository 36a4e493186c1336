#include "internal/mime/transfer.h"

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
    std::string_view ending;
    if (has_lf) ending = (!line.empty() && line.back() == '\r') ? "\r\n" : "\n";
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // RFC 2045 6.7 rule 3: trailing white space was added in transport and is deleted.
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);

    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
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

std::string DecodeBase64(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : encoded) {
    if (c == '=') break;
    int8_t v = kBase64[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::size_t Base64DecodedSize(std::string_view encoded) {
  std::size_t sextets = 0;
  for (char c : encoded) {
    if (c == '=') break;
    if (kBase64[static_cast<unsigned char>(c)] >= 0) ++sextets;
  }
  return sextets * 6 / 8;
}

}  // namespace mime
