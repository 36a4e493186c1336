/*
 * Hands out content_ in buffer-sized pieces, with pos_ keeping the place between calls.
 */
#include "internal/imap/message_literal.h"

#include <algorithm>
#include <cstring>

namespace imap {

MessageLiteral::ReadResult MessageLiteral::Read(std::span<char> p) {
  const int64_t size = Len();
  if (pos_ >= size) return {0, true};
  const size_t count = std::min(p.size(), static_cast<size_t>(size - pos_));
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (count > 0) std::memcpy(p.data(), content_.data() + pos_, count);
  pos_ += static_cast<int64_t>(count);
  return {count, pos_ >= size};
}

}  // namespace imap
