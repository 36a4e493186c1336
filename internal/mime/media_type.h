// Media types of Content-Type (RFC 2045 5.1) and the same grammar in Content-Disposition
// (RFC 2183), with RFC 2231 parameter continuations and charset-tagged values. Pure function;
// failures are values. Follows the rules of the common MIME readers: the type and the parameter
// names are lower-cased, a trailing ";" is accepted, anything else malformed is an error.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace mime {

struct MediaType {
  std::string type;  // "text/plain", lower-cased; a disposition is one token ("attachment")
  std::map<std::string, std::string> params;  // names lower-cased; values decoded to UTF-8 where
                                              // RFC 2231 tagged them with a charset
};

// Errors: "no media type", "expected slash after first token", "expected token after slash",
// "unexpected content after media subtype", "invalid media parameter",
// "duplicate parameter name". An RFC 2231 value that cannot be decoded (no charset, a charset
// iconv does not know, a bad %xx) drops that parameter, as other readers do.
base::Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace mime
