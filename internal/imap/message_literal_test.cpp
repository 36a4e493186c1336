/*
 * Drains a MessageLiteral through buffers of several sizes and compares the count and eof of each
 * call, the joined bytes and the unchanging Len() with a table.
 */
#include "internal/imap/message_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace imap {
namespace {

TEST(MessageLiteralTest, ReadHandsOutEveryByteOnceAndThenEndOfData) {
  using R = MessageLiteral::ReadResult;
  struct Case {
    std::string content;
    size_t buffer;
    std::vector<std::pair<size_t, bool>> reads;  // count, eof; the last one is repeated once more
  };
  // Ten bytes through a buffer of four come as 4, 4 and 2, with eof already on the 2. A two-byte
  // character may be split between reads.
  const std::vector<Case> cases = {
      {"0123456789", 4, {{4, false}, {4, false}, {2, true}, {0, true}}},
      {"0123456789", 10, {{10, true}, {0, true}}},
      {"0123456789", 64, {{10, true}, {0, true}}},
      {"0123456789", 0, {{0, false}, {0, false}}},
      {"", 4, {{0, true}, {0, true}}},
      {"\xC3\xBC", 1, {{1, false}, {1, true}, {0, true}}},
  };
  for (const Case& c : cases) {
    MessageLiteral literal(c.content);
    EXPECT_EQ(literal.Len(), static_cast<int64_t>(c.content.size()));
    std::string buffer(c.buffer, '\0');
    std::string got;
    std::vector<std::pair<size_t, bool>> reads;
    // The row sets the number of calls; looping until eof would never end with the zero-size
    // buffer.
    for (size_t i = 0; i < c.reads.size(); ++i) {
      R r = literal.Read(std::span<char>(buffer.data(), buffer.size()));
      reads.emplace_back(r.count, r.eof);
      got.append(buffer.data(), r.count);
    }
    EXPECT_EQ(reads, c.reads) << c.content << "/" << c.buffer;
    if (c.buffer > 0) {
      EXPECT_EQ(got, c.content);
    }
    EXPECT_EQ(literal.Len(), static_cast<int64_t>(c.content.size()));  // whatever was read
  }
}

}  // namespace
}  // namespace imap
