// The text a draft quotes below its reply: what a person reading the answered message would see,
// as HTML-ready UTF-8 with "<br>\n" for every line break and a trailing signature cut off. Pure
// functions over the raw message bytes (any bytes; not necessarily UTF-8); they never fail, always
// return valid UTF-8 without NUL (possibly empty) and report the path taken only through debug log
// events. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/mime/header.h"
#include "internal/mime/media_type.h"

namespace mail {

// The quoted content of `body`, a complete message as retrieved (header, empty line, body).
//
// The text is the first text/plain part that is not an attachment (declared so, or carrying a
// file name), found by a depth-first walk of the MIME tree (walk.h), else the first such text/html
// part, with its transfer encoding decoded and its charset converted to UTF-8 by the charset
// policy (charset_policy.h). Plain text is HTML-escaped; HTML stays HTML. A message without a
// Content-Type field is text/plain (RFC 2045 5.2); a field that breaks the grammar is read as mail
// readers read it. A message without any such text part, a multipart one included, quotes
// nothing: never its MIME source or encoded attachments. fallbackExtractContent quotes a message
// whose header cannot be read, whose Content-Type names no type at all, or whose single text body
// decodes to nothing.
std::string extractMessageContent(std::string_view body);

// The steps of extractMessageContent, declared here for the tests of this folder.

// Searches the multipart entity of type `type` whose body (after its header) is `body` for the
// text to quote. Returns that text converted to UTF-8 and escaped when plain, or empty when there
// is none (also when `type` has no boundary or the structure cannot be read).
std::string handleMultipartMessage(std::string_view body, const mime::MediaType& type);

// The text of a message that is not multipart, converted to UTF-8 and escaped when plain; empty
// when that text is empty. nullopt when the message is not quotable text: another media type, an
// attachment, or a transfer encoding that cannot be decoded.
std::optional<std::string> handleSinglePartMessage(const mime::Header& header,
                                                   const mime::MediaType& type,
                                                   std::string_view body);

// Line breaks (CR LF or LF) to "<br>\n", the signature from the first "\n-- " (then from the first
// "<br>-- ") on removed, Unicode white space trimmed from both ends.
std::string cleanMessageContent(std::string_view content);

// Everything after the first CR LF CR LF of `body` (or all of it when there is none), made UTF-8
// by the charset policy for text that declares no charset, HTML-escaped, line breaks to
// "<br>\n". Cuts no signature and trims nothing.
std::string fallbackExtractContent(std::string_view body);

// `text` with & < > " written as character references, for text placed inside HTML.
std::string escapeHtml(std::string_view text);

}  // namespace mail
