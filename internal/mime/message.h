// A MIME message read into a tree of entities (RFC 2045, 2046): each entity's header, its parsed
// Content-Type and, for a multipart, its parts. Reading is lenient below the top header, as a
// mail reader's must be: a part whose header or body cannot be read is kept as a leaf with the
// reason, so that a caller can still show everything else. The tree borrows the input (every
// string_view points into it): the input must outlive it. Pure function, any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/mime/header.h"

namespace mime {

struct Entity {
  Header header;
  std::string_view raw;   // the whole entity, header included
  std::string_view body;  // after the header, still transfer-encoded
  // Lower-cased type/subtype. Without a Content-Type field the RFC 2046 default: text/plain, or
  // message/rfc822 for a part of multipart/digest. Empty when the field could not be parsed.
  std::string media_type;
  std::map<std::string, std::string> params;  // of Content-Type, names lower-cased
  bool has_content_type = false;              // the entity carries a Content-Type field
  // Why this entity could not be read as what it claims to be: its header, its Content-Type,
  // a multipart without boundary or delimiters, a multipart cut off, nesting beyond the limit.
  // Parts read before a multipart failed are kept in `parts`.
  std::string error;
  bool truncated = false;     // the input ended inside this part, before its delimiter
  std::vector<Entity> parts;  // the parts of a multipart, in order
};

struct ReadMessageOptions {
  int max_depth = 32;  // multipart levels below the top before nested ones become leaves
};

// Fails only when the top-level header cannot be read (the error of ReadHeader); an unparsable
// top-level Content-Type is reported in `error` like any other.
base::Result<Entity> ReadMessage(std::string_view raw, const ReadMessageOptions& options = {});

}  // namespace mime
