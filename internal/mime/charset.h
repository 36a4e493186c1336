// Conversion of text in a named character set to UTF-8 (glibc iconv), for MIME parts, RFC 2231
// parameter values and encoded-words. Pure functions, safe from any thread (each call opens its
// own converter). Bytes that are invalid in the source charset, or that it leaves undefined
// (the five holes of windows-1252), become U+FFFD and conversion goes on; an unknown charset is
// reported as nullopt so that the caller chooses what to do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mime {

// `charset` is a MIME charset name in any letter case ("ISO-8859-1", "utf-8", "Shift_JIS",
// "ks_c_5601-1987"); US-ASCII and UTF-8 are handled without iconv. nullopt: iconv does not know
// the name, or the name holds characters no charset name has.
std::optional<std::string> ToUtf8(std::string_view charset, std::string_view bytes);

// `bytes` with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);

}  // namespace mime
