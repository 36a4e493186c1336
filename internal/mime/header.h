// The header block of an RFC 5322 message or of a MIME part, read from bytes: the fields up to the
// first empty line, folded lines joined, and where the body begins. Pure functions; the returned
// values own their text. Failures are values naming the line that could not be read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace mime {

struct HeaderField {
  std::string name;   // as written, without the blanks that may precede the colon
  std::string value;  // unfolded (line breaks of folding removed), blanks trimmed at both ends
};

class Header {
 public:
  std::vector<HeaderField> fields;  // in the order of the message

  // The value of the first field named `name`, compared without regard to ASCII case; nullopt
  // when there is none. A later field of the same name never overrides the first.
  std::optional<std::string_view> Get(std::string_view name) const;
};

struct HeaderBlock {
  Header header;
  // Offset of the first body byte in the input: just past the empty line that ends the header,
  // or the input's size when the header runs to the end without one.
  std::size_t body_offset = 0;
};

struct ReadHeaderOptions {
  // An empty input is an error for a message; a MIME part may be empty altogether.
  bool allow_empty = false;
  // A line that is neither a field nor a continuation, after the first field, is read as a
  // continuation of the field before it whose leading blank was lost (a sender that folded
  // without it), joined with one blank, instead of failing the header.
  bool join_lost_folds = false;
};

// Reads the header block at the start of `data`. Lines end with LF, optionally preceded by CR. An
// input that starts with an empty line has an empty header.
// Errors: "empty message" (nothing to read, only when !allow_empty), "header begins with a
// continuation line", and `malformed header line "<line>"` for a line that is neither a field
// (a name of printable ASCII other than ':', optional blanks, a colon) nor a folded continuation
// (with join_lost_folds, only when no field precedes it).
base::Result<HeaderBlock> ReadHeader(std::string_view data, const ReadHeaderOptions& options = {});

}  // namespace mime
