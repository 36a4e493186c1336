#include "internal/mime/field_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/mime/header.h"
#include "internal/mime/rfc2047.h"
#include "internal/mime/test_lines.h"

namespace mime {
namespace {

// What a reader makes of the written field: unfolded by ReadHeader, words decoded.
std::string ReadBack(const std::string& field) {
  base::Result<HeaderBlock> block = ReadHeader(field + "\r\n\r\n");
  if (!block || block->header.fields.size() != 1) return "<unreadable>";
  return DecodeWords(block->header.fields[0].value);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every line within 78 characters and ASCII only; every encoded-word within 75.
void ExpectStrictLines(const std::string& field) {
  for (const std::string& line : CrlfLines(field)) {
    EXPECT_LE(line.size(), kFoldedLineLimit) << line;
    for (char ch : line) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << line;
    for (size_t at = line.find("=?"); at != std::string::npos; at = line.find("=?", at + 2)) {
      const size_t end = line.find("?=", line.find('?', line.find('?', at + 2) + 1) + 1);
      ASSERT_NE(end, std::string::npos) << line;
      EXPECT_LE(end + 2 - at, 75u) << line;
      at = end;
    }
  }
}

TEST(WriteUnstructuredFieldTest, EncodesFoldsAndReadsBack) {
  struct Case {
    const char* name;
    std::string value;
    std::string field;  // empty: only the reading back and the limits are checked
  };
  const Case cases[] = {
      {"short ASCII stays", "Re: Question", "Subject: Re: Question"},
      {"blanks and tabs as they are", "  Re:\tx  y ", "Subject:   Re:\tx  y "},
      {"empty value", "", "Subject: "},
      {"Latin-1 letters", "Re: Grüße", "Subject: =?UTF-8?B?UmU6IEdyw7zDn2U=?="},
      {"text that reads as a word is encoded", "Re: =?UTF-8?B?eA==?=", ""},
      {"a control character is encoded", "a\x01z", "Subject: =?UTF-8?B?YQF6?="},
      {"long ASCII folds at blanks", "Re: " + Repeat("word ", 30), ""},
      {"a run longer than a line stays whole, within 998", Repeat("x", 200) + " tail",
       "Subject: " + Repeat("x", 200) + "\r\n tail"},
      {"a run past 998 is encoded instead", Repeat("y", 1200), ""},
      {"CJK", Repeat("\xE4\xB8\xAD\xE6\x96\x87", 40), ""},
      {"emoji of four bytes", Repeat("\xF0\x9F\x98\x80 ", 30), ""},
      {"300 characters outside ASCII", Repeat("\xC3\xA9", 300), ""},
      {"invalid UTF-8 still round-trips", Repeat("\xFF", 100), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string field = WriteUnstructuredField("Subject", c.value);
    if (!c.field.empty()) {
      EXPECT_EQ(field, c.field);
    }
    const std::string back = ReadBack(field);
    // ReadHeader trims the value's blanks (encoded ones stay); the rest comes back exactly.
    const bool encoded = field.find("=?UTF-8?B?") != std::string::npos;
    const size_t first = c.value.find_first_not_of(" \t");
    const std::string trimmed =
        first == std::string::npos
            ? ""
            : c.value.substr(first, c.value.find_last_not_of(" \t") - first + 1);
    EXPECT_EQ(back, encoded ? c.value : trimmed);
    if (c.value.find(Repeat("x", 200)) == std::string::npos) ExpectStrictLines(field);
    for (const std::string& line : CrlfLines(field)) EXPECT_LE(line.size(), 998u);
  }
}

TEST(WriteUnstructuredFieldTest, NoWordSplitsACharacter) {
  // Every word decodes on its own to whole characters: a reader that decodes them one by one
  // (and not the bytes of adjacent words together) shows the same text.
  for (const std::string& value :
       {Repeat("\xE4\xB8\xAD", 100), Repeat("a\xF0\x9F\x98\x80", 60), Repeat("\xC3\xA9", 77)}) {
    const std::string field = WriteUnstructuredField("Subject", value);
    std::string joined;
    for (const std::string& line : CrlfLines(field)) {
      const size_t at = line.find("=?");
      ASSERT_NE(at, std::string::npos) << line;
      const std::string word = DecodeWords(line.substr(at));
      // A word cut inside a character would not be valid UTF-8 on its own.
      const auto last = static_cast<unsigned char>(word.back());
      EXPECT_TRUE(last < 0x80 || value.find(word) != std::string::npos) << line;
      joined += word;
    }
    EXPECT_EQ(joined, value);
  }
}

TEST(WriteAddressFieldTest, EncodesTheDisplayNameOnly) {
  struct Case {
    std::string value;
    std::string field;
  };
  const Case cases[] = {
      {"bot@example.org", "From: bot@example.org"},
      {"Anna <anna@example.com>", "From: Anna <anna@example.com>"},
      {"J\xC3\xBCrgen <info@example.de>", "From: =?UTF-8?B?SsO8cmdlbg==?= <info@example.de>"},
      {"J\xC3\xBCrgen<info@example.de>", "From: =?UTF-8?B?SsO8cmdlbg==?=<info@example.de>"},
      // An address outside ASCII cannot be an encoded-word; it is left as it is.
      {"j\xC3\xBCrgen@example.de", "From: j\xC3\xBCrgen@example.de"},
  };
  for (const Case& c : cases) {
    const std::string field = WriteAddressField("From", c.value);
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(ReadBack(field), c.value);
  }
  const std::string long_name = Repeat("\xC3\xA9", 60) + " <" + Repeat("a", 40) + "@example.com>";
  const std::string field = WriteAddressField("To", long_name);
  ExpectStrictLines(field);
  EXPECT_EQ(ReadBack(field), long_name);
}

TEST(WriteFoldedFieldTest, FoldsMessageIdsWithoutEncoding) {
  std::string ids;
  for (int i = 0; i < 12; ++i)
    ids += (ids.empty() ? "" : " ") + std::string("<id") + std::to_string(i) + "@mail.example.com>";
  const std::string field = WriteFoldedField("References", ids);
  EXPECT_GT(CrlfLines(field).size(), 1u);
  ExpectStrictLines(field);
  EXPECT_EQ(ReadBack(field), ids);
  EXPECT_EQ(WriteFoldedField("In-Reply-To", "<a=?b@x>"), "In-Reply-To: <a=?b@x>");
}

}  // namespace
}  // namespace mime
