#include "internal/mime/header.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

struct FieldsCase {
  std::string input;
  std::vector<std::pair<std::string, std::string>> fields;
  size_t body_offset;
};

TEST(ReadHeaderTest, Reads) {
  const FieldsCase cases[] = {
      {"Subject: Hi\r\n\r\nbody", {{"Subject", "Hi"}}, 15},
      {"Subject: Hi\n\nbody", {{"Subject", "Hi"}}, 13},
      // Folding keeps the blank after the removed line break (RFC 5322 2.2.3).
      {"Subject: a\r\n b\r\n\tc\r\n\r\n", {{"Subject", "a b\tc"}}, 22},
      {"A:1\r\nB :  2  \r\n\r\n", {{"A", "1"}, {"B", "2"}}, 17},
      {"X-Empty:\r\n\r\n", {{"X-Empty", ""}}, 12},
      // Runs to the end without an empty line: everything is header.
      {"To: x@y", {{"To", "x@y"}}, 7},
      // An empty line first: an empty header.
      {"\r\nbody", {}, 2},
      // 8-bit bytes in a value pass untouched.
      {"Subject: \xE4\xF6\n\n", {{"Subject", "\xE4\xF6"}}, 13},
  };
  for (const FieldsCase& c : cases) {
    base::Result<HeaderBlock> got = ReadHeader(c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().message;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const HeaderField& f : got->header.fields) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, c.fields) << c.input;
    EXPECT_EQ(got->body_offset, c.body_offset) << c.input;
  }
}

TEST(ReadHeaderTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty message"},
      {" Subject: x\r\n\r\n", "header begins with a continuation line"},
      {"From someone@example.com Mon Jan 1\r\nSubject: x\r\n\r\n",
       "malformed header line \"From someone@example.com Mon Jan 1\""},
      {"Subject: x\r\nno colon here\r\n\r\n", "malformed header line \"no colon here\""},
      {": value\r\n\r\n", "malformed header line \": value\""},
      {"Two words: x\r\n\r\n", "malformed header line \"Two words: x\""},
  };
  for (const auto& [input, error] : cases) {
    base::Result<HeaderBlock> got = ReadHeader(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().message, error);
  }
}

// A folded value whose continuation lost its leading blank, as in a corpus message whose
// References field broke inside a msg-id: joined to its field with one blank when asked, so that
// the fields after it are still read; a line before any field still fails.
TEST(ReadHeaderTest, LostFoldJoinedWhenAsked) {
  const ReadHeaderOptions lenient{.join_lost_folds = true};
  const std::string lost_fold =
      "References: <baz@bar.net>, <invalid.\nsomething@bar.net>\nContent-Type: text/plain\n\nx";
  base::Result<HeaderBlock> got = ReadHeader(lost_fold, lenient);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->header.fields.size(), 2u);
  EXPECT_EQ(got->header.fields[0].value, "<baz@bar.net>, <invalid. something@bar.net>");
  EXPECT_EQ(got->header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(got->body_offset, lost_fold.size() - 1);

  base::Result<HeaderBlock> strict = ReadHeader(lost_fold);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "malformed header line \"something@bar.net>\"");

  const std::pair<std::string, std::string> still_failing[] = {
      {"no field first\r\nSubject: x\r\n\r\n", "malformed header line \"no field first\""},
      {" Subject: x\r\n\r\n", "header begins with a continuation line"},
  };
  for (const auto& [input, error] : still_failing) {
    base::Result<HeaderBlock> r = ReadHeader(input, lenient);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().message, error);
  }
}

TEST(ReadHeaderTest, EmptyAllowedForParts) {
  base::Result<HeaderBlock> got = ReadHeader("", ReadHeaderOptions{.allow_empty = true});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->header.fields.empty());
  EXPECT_EQ(got->body_offset, 0u);
}

TEST(HeaderTest, GetIsCaseInsensitiveAndFirstWins) {
  base::Result<HeaderBlock> got =
      ReadHeader("content-type: text/plain\r\nContent-Type: text/html\r\n\r\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(got->header.Get("Subject"), std::nullopt);
}

}  // namespace
}  // namespace mime
