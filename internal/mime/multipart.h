// Reading a MIME multipart body (RFC 2046 5.1) part by part, from bytes. The reader borrows the
// body: it and every Part it returns point into it, so the body must outlive them. One thread at
// a time; failures are values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/mime/header.h"

namespace mime {

struct Part {
  Header header;
  std::string_view raw;   // the whole part between its delimiters, header included
  std::string_view body;  // the content after the part's header, still transfer-encoded
  // False when the input ended before the next delimiter: the part was cut off. Reading its
  // content is then a failure for a strict reader, and the following Next fails.
  bool terminated = true;
};

class MultipartReader {
 public:
  // `boundary` is the value of the boundary parameter, without the leading "--".
  MultipartReader(std::string_view body, std::string_view boundary);

  // The next part, or nullopt once the closing delimiter has been reached. The preamble before
  // the first delimiter and the epilogue after the closing one are skipped. A delimiter is "--"
  // and the boundary at the start of a line, optional blanks, then CR LF, LF or the end of the
  // input; the closing one has "--" right after the boundary (also read: "-" or more than two
  // dashes, a damaged closing delimiter). The line break before a delimiter belongs to it, not to
  // the part.
  // Errors: `no multipart delimiter "--<boundary>" found`, "multipart body ends without closing
  // delimiter" (after a part with terminated == false, or when the closing delimiter is missing),
  // and the header error of a part (the reader then stands after that part, so that a lenient
  // caller may go on with the next one).
  base::Result<std::optional<Part>> Next();

  // After Next failed: true when the failure was the header of one part (whose bytes are then
  // last_raw()), false when the body's structure ended the reading.
  bool header_failed() const { return header_failed_; }
  // The bytes of the part that the latest Next read, also when its header failed.
  std::string_view last_raw() const { return last_raw_; }

 private:
  struct Delimiter {
    size_t start;  // where the line break before "--boundary" begins (or the dashes at 0)
    size_t after;  // just past the delimiter line
    bool closing;
  };
  std::optional<Delimiter> FindDelimiter(size_t from) const;

  enum class State { kStart, kParts, kDone, kEndedEarly };

  std::string_view body_;
  std::string dash_boundary_;
  State state_ = State::kStart;
  size_t pos_ = 0;  // where the next part begins (kParts)
  std::string_view last_raw_;
  bool header_failed_ = false;
};

}  // namespace mime
