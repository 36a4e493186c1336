// Streaming decoder for the Content-Encoding of a response body (gzip, x-gzip, deflate), private
// to the http library. Bytes are fed as they arrive; the decoded output goes to a caller-owned
// string. One decoder per body; not shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace http {

class BodyDecoder {
 public:
  // A decoder for the given Content-Encoding value, or nullopt when the value names nothing this
  // decoder knows (identity, absent, br, a list of codings): the body then passes through as is.
  static std::optional<BodyDecoder> For(std::string_view content_encoding);

  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;
  ~BodyDecoder();

  // Appends the decoded form of `in` to `out`. Fails on corrupt data ("gzip: invalid header",
  // "gzip: incorrect data check", ...) and when `out` would grow beyond `limit` bytes (0: none),
  // with "response body exceeds <limit> bytes".
  base::Status Feed(std::string_view in, std::string& out, std::size_t limit);

  // Called at the end of the body: fails with "unexpected EOF" when the stream is incomplete.
  base::Status Finish();

 private:
  struct State;
  explicit BodyDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The error for a body beyond `limit` bytes.
base::Error BodyTooLarge(std::size_t limit);

}  // namespace http
