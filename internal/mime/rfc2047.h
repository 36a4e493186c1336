// RFC 2047 encoded-words in header values ("=?charset?B|Q?text?="): pure functions over bytes.
// Which charsets are decoded is chosen by a converter callback, so that a fuller converter (iconv)
// can be plugged in without changing callers. Never fails: what cannot be decoded stays as sent.
// Thread-safe (no shared state) as long as the converter is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mime {

// Converts `bytes` written in `charset` (a name as found in the word, without any RFC 2231
// "*language" suffix; any letter case) to UTF-8. Returns nullopt when the charset is not handled.
using CharsetConverter =
    std::function<std::optional<std::string>(std::string_view charset, std::string_view bytes)>;

// The converter of envelope fields: UTF-8 (bytes kept as they are), ISO-8859-1 (each byte to the
// code point of the same value) and US-ASCII (bytes above 0x7F become U+FFFD); nothing else.
std::optional<std::string> ConvertBasicCharset(std::string_view charset, std::string_view bytes);

struct WordDecodeOptions {
  enum class Unknown {
    kKeepField,  // a word whose charset the converter refuses: the whole value is returned as sent
    kKeepWord,   // ... only that word stays encoded; the rest is decoded
  };

  CharsetConverter convert = ConvertBasicCharset;
  Unknown unknown_charset = Unknown::kKeepField;
};

// Replaces every encoded-word of `value` by its decoded text. White space (SP, HTAB, CR, LF)
// between two adjacent encoded-words is dropped; white space between a word and other text is
// kept. A malformed word (unknown encoding letter, bad base64, a bad "=XX" in Q, a charset with
// blanks) stays in its encoded form while the rest is still decoded. In Q, "_" is a space.
std::string DecodeWords(std::string_view value, const WordDecodeOptions& options = {});

}  // namespace mime
