/*
 * Tests ReadMessage mostly through Shape, which flattens a tree into one string, so that a single
 * comparison checks types, errors, truncation and nesting together. Bodies and parameters do not
 * appear in that string, so a change to them needs an assertion of its own.
 */
#include "internal/mime/message.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

// A compact picture of the tree: type[error]{children}.
std::string Shape(const Entity& e) {
  // "?" stands for an empty type: either the Content-Type could not be parsed or the part's header
  // could not be read.
  std::string s = e.media_type.empty() ? "?" : e.media_type;
  if (!e.error.empty()) s += "[" + e.error + "]";
  if (e.truncated) s += "<cut>";
  if (!e.parts.empty()) {
    s += "{";
    for (size_t i = 0; i < e.parts.size(); ++i) {
      if (i > 0) s += ",";
      s += Shape(e.parts[i]);
    }
    s += "}";
  }
  return s;
}

TEST(ReadMessageTest, Shapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Subject: x\r\n\r\nhello", "text/plain"},
      {"Content-Type: Text/HTML\r\n\r\n<p>", "text/html"},
      {"Content-Type: multipart/mixed; boundary=o\r\n\r\n"
       "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
       "--i\r\n\r\nplain\r\n--i\r\nContent-Type: text/html\r\n\r\n<p>\r\n--i--\r\n"
       "--o\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--o--\r\n",
       "multipart/mixed{multipart/alternative{text/plain,text/html},application/pdf}"},
      {"Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: a\r\n\r\nx\r\n--d--",
       "multipart/digest{message/rfc822}"},
      {"Content-Type: text/plain; charset\r\n\r\nx",
       "?[invalid Content-Type: invalid media parameter]"},
      {"Content-Type: multipart/mixed\r\n\r\nx", "multipart/mixed[multipart without boundary]"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx",
       "multipart/mixed[multipart body ends without closing delimiter]{text/plain<cut>}"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nbroken\r\n--b\r\n\r\nok\r\n--b--",
       "multipart/mixed{?[malformed header line \"broken\"],text/plain}"},
  };
  for (const auto& [input, want] : cases) {
    base::Result<Entity> got = ReadMessage(input);
    // Damage below the top header still gives a successful result, so the rows that expect a
    // bracketed error must pass this check too.
    ASSERT_TRUE(got) << input;
    EXPECT_EQ(Shape(*got), want) << input;
  }
}

TEST(ReadMessageTest, NestingIsBounded) {
  std::string msg = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  std::string tail;
  // Builds six nested multiparts, b0 to b5. Headers are appended from the outside in, while each
  // closing delimiter goes in front of tail, so that b4 closes before b3 and b0 comes last.
  for (int i = 1; i <= 5; ++i) {
    msg += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
           std::to_string(i) + "\r\n\r\n";
    tail = "\r\n--b" + std::to_string(i - 1) + "--" + tail;
  }
  msg += "--b5\r\n\r\nleaf\r\n--b5--" + tail;
  base::Result<Entity> got = ReadMessage(msg, ReadMessageOptions{.max_depth = 3});
  ASSERT_TRUE(got);
  // Depths 0 to 2 are opened and the multipart at depth 3 carries the error. The levels inside it
  // stay unread body text and never become entities.
  EXPECT_EQ(Shape(*got),
            "multipart/mixed{multipart/mixed{multipart/mixed{multipart/mixed[multipart nesting "
            "too deep]}}}");
}

TEST(ReadMessageTest, TopHeaderErrorFails) {
  base::Result<Entity> got = ReadMessage("From x@y Mon\r\nSubject: a\r\n\r\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "malformed header line \"From x@y Mon\"");
}

}  // namespace
}  // namespace mime
