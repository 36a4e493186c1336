// What the model is shown of a mail: what a person would read, not its encoded attachments. The
// header block as retrieved, then each text part decoded to UTF-8 (transfer encoding, charset)
// and, in place of each part that is not text or is an attachment, one line
// "[attachment: <filename or "unnamed">, <media type>, <size> bytes]". A message that is not
// MIME, or whose header or Content-Type cannot be read, is returned as retrieved. A leading mbox
// "From " line stays in the header block and is not read as a field.
// Pure function, any thread; never fails.
#pragma once

#include <string>
#include <string_view>

namespace ai {

std::string PrepareEmailContent(std::string_view rawMessage);

}  // namespace ai
