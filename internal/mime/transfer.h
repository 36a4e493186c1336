// Content-Transfer-Encoding (RFC 2045 6): quoted-printable and base64 decoding of part bodies, and
// the encoders for what this service writes. Pure functions that never fail: damaged input decodes
// to what can be recovered from it, as a reader of mail must accept what real clients send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

enum class TransferEncoding {
  kIdentity,         // 7bit, 8bit, binary, absent, and the misspellings clients send for them
  kQuotedPrintable,  // "quoted-printable" in any case, also "quoted printable", with a stray ';'
  kBase64,
  kUUEncode,  // x-uuencode and its spellings: not decoded, only recognised as not text
};

TransferEncoding ParseTransferEncoding(std::string_view value);

// RFC 2045 6.7: "=XX" (hex digits in either case) is a byte; "=" at the end of a line (blanks
// may follow it) is a soft line break; blanks at the end of each line are dropped; "=" not
// followed by two hex digits is kept as it is; other bytes, 8-bit ones included, pass.
// Line ends are kept as found (CR LF or LF).
std::string DecodeQuotedPrintable(std::string_view encoded);

// RFC 2045 6.8: characters outside the base64 alphabet are ignored; decoding ends at the first
// "="; a final incomplete group yields the whole bytes it holds.
std::string DecodeBase64(std::string_view encoded);

// The length DecodeBase64 would return, without building it.
std::size_t Base64DecodedSize(std::string_view encoded);

// RFC 2045 6.8 with padding and no line breaks (for encoded-words, where the caller cuts).
std::string EncodeBase64(std::string_view bytes);

// Whether `text` (lines joined by CR LF) can go out without a transfer encoding as 7bit (RFC 2045
// 2.7): no byte above 0x7E, no control character but tab and the CR LF pairs, no line over
// `max_line` octets (RFC 5322's 998 at most).
bool FitsSevenBit(std::string_view text, std::size_t max_line = 998);

// RFC 2045 6.7 quoted-printable of `text`, whose CR LF pairs are its line breaks and stay hard
// breaks; a CR or LF alone is a byte and encoded. "=", bytes above 0x7E, controls but tab, and a
// blank or tab that ends a line are written as "=XX" (upper-case hex); a soft break ("=" CR LF)
// keeps every line within 76 characters and never splits a "=XX". DecodeQuotedPrintable gives
// `text` back exactly.
std::string EncodeQuotedPrintable(std::string_view text);

}  // namespace mime
