// ResponseReader: cuts the byte stream of a Transport into complete IMAP responses (a line, and
// for each line that ends with a literal marker {n} / {n+} / ~{n} the n bytes that follow and the
// rest of the response) without interpreting them; ParseResponse does that. Literal bytes are
// read from the transport straight into the result; no size is trusted before the bytes arrive.
// Borrows the Transport, which must outlive it. One thread at a time. After an error the stream
// position is unknown: the connection should be closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/result.h"
#include "internal/imap/transport.h"

namespace imap {

struct ReaderLimits {
  // The bytes of one response outside its literals.
  size_t max_line = size_t{64} << 20;
  // One literal.
  uint64_t max_literal = uint64_t{2} << 30;
};

class ResponseReader {
 public:
  explicit ResponseReader(Transport& transport, ReaderLimits limits = {});
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // The bytes of the next response, line breaks (CRLF, or a bare LF) included. Errors:
  // "imap: connection closed" when the stream ends before the response is complete,
  // "imap: response line too long", "imap: literal too large (N bytes)", or the transport's
  // own error.
  base::Result<std::string> ReadResponse();

 private:
  // Moves buffered bytes up to and including the next LF into `out`, reading as needed.
  base::Status ReadLine(std::string& out, size_t& line_bytes);
  // Appends exactly `n` bytes to `out`: first what is buffered, then straight from the transport.
  base::Status ReadExactly(std::string& out, uint64_t n);
  // Refills the (fully consumed) buffer with whatever the transport has.
  base::Status Fill();

  Transport& transport_;
  const ReaderLimits limits_;
  std::string buf_;  // a fixed-size window; buf_[pos_, end_) is received, not yet handed out
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace imap
