// Small Unicode helpers over UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Removes leading and trailing characters with the Unicode White_Space property (space, tab, LF,
// VT, FF, CR, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 are not white space and stop the trimming.
std::string_view TrimUnicodeSpace(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Decodes one UTF-8 sequence at the front of `text`. Returns the code point and sets `len` to the
// bytes consumed; for an invalid or truncated sequence returns -1 and sets `len` to 1.
int DecodeUtf8(std::string_view text, int& len);

// The first `max_chars` characters of `text`, never cutting a UTF-8 sequence: each valid sequence
// counts as one character, each byte that is not part of one as one. `text` itself when shorter.
std::string_view Utf8Prefix(std::string_view text, size_t max_chars);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF) to `out`: one to four bytes.
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace base
