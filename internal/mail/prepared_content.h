// What the model is shown of a mail: what a person would read, not its encoded attachments. The
// header block as retrieved, then each text part decoded to UTF-8 (transfer encoding, charset) and,
// in place of each part that is not text or is an attachment, one line
// "[attachment: <filename or "unnamed">, <media type>, <size> bytes]". Of a multipart/alternative
// only one alternative is shown, the one the quote would take: the plain-text one, else the HTML
// one (as its HTML text); one with neither is shown whole. A message that is not MIME, or whose
// header or Content-Type cannot be read, is returned as retrieved. A leading mbox "From " line
// stays in the header block and is not read as a field. The MIME walk and the charset policy are
// those of the quote (walk.h, charset_policy.h); header values and text that declare no charset
// are made UTF-8 by that policy, so the result is always valid UTF-8.
// Pure function, any thread; never fails.
#pragma once

#include <string>
#include <string_view>

namespace mail {

std::string PrepareEmailContent(std::string_view rawMessage);

}  // namespace mail
