// MessageLiteral: the reader through which the APPEND of SaveDraft takes the bytes of a composed
// draft (mail/draft.h). It owns its bytes and is read by one thread, once, from the start; it
// never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace imap {

// The composed message handed to APPEND as a literal.
class MessageLiteral {
 public:
  explicit MessageLiteral(std::string content) : content_(std::move(content)) {}

  // The size of the whole message in bytes, wherever reading stands.
  int64_t Len() const { return static_cast<int64_t>(content_.size()); }

  struct ReadResult {
    std::size_t count = 0;  // bytes copied into the buffer
    bool eof = false;       // the end-of-data indication: nothing is left after these bytes
  };
  // Copies as many of the remaining bytes as `p` has room for. The last bytes come with eof set,
  // and so does every later call (with count 0); an empty buffer gets 0 and no eof while bytes
  // remain.
  ReadResult Read(std::span<char> p);

 private:
  std::string content_;
  int64_t pos_ = 0;  // index of the next byte to hand out
};

}  // namespace imap
