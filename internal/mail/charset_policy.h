// The one charset policy of this service: how the bytes of a mail become UTF-8, for the quote,
// the prepared model content and the draft alike. A declared charset is converted with iconv; text
// without one (or labelled us-ascii, which 8-bit bytes contradict) is UTF-8 when it is valid UTF-8
// and windows-1252 otherwise, which is what mail readers do with such text; whatever cannot be
// converted becomes U+FFFD. Pure functions, any thread; they never fail and always return valid
// UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace mail {

// `bytes` in the charset named by a Content-Type's charset parameter (`charset` empty when there
// is none). A charset iconv does not know keeps what is valid UTF-8.
std::string TextAsUtf8(std::string_view bytes, std::string_view charset);

// `bytes` that declare no charset: raw header values, and bodies that have no MIME header.
std::string UndeclaredAsUtf8(std::string_view bytes);

// A header block as retrieved (fields, folded lines and line ends kept, an mbox "From " line or a
// line that is no field too) with each field, its continuation lines included, taken through
// UndeclaredAsUtf8 on its own: one field in UTF-8 and another in Latin-1 both come out readable.
std::string HeaderBlockAsUtf8(std::string_view block);

// A whole message read as text without any MIME declaration (no MIME header, or one that cannot
// be read): the header block, up to and including the first empty line, by HeaderBlockAsUtf8 and
// the rest by UndeclaredAsUtf8. A message that is valid UTF-8 comes back byte for byte.
std::string UndeclaredMessageAsUtf8(std::string_view message);

}  // namespace mail
