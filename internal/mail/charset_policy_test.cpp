/*
 * Checks, byte for byte, how mail text becomes UTF-8 at three levels: one text with or without a
 * charset label, a header block read field by field, and a whole message split into header and
 * body. Non-ASCII input and expected text are written as byte escapes, so the encoding of the
 * source file cannot change a result. The tests share no state.
 */
#include "internal/mail/charset_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/unicode.h"

namespace mail {
namespace {

TEST(TextAsUtf8Test, DeclaredConvertedUndeclaredUtf8ElseWindows1252) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string charset;
    std::string text;
  };
  // Byte 0x80 tells windows-1252 from Latin-1: it must become the euro sign, E2 82 AC, not a
  // control character. 0x81 and 0x8D have no windows-1252 character, hence U+FFFD.
  const std::vector<Case> cases = {
      {"declared_latin1", "caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
      // A declared charset is believed, even where the bytes would also be UTF-8.
      {"declared_latin1_that_looks_like_utf8", "\xC3\xA9", "iso-8859-1", "\xC3\x83\xC2\xA9"},
      {"declared_utf8_with_a_bad_byte", "a\xFF", "utf-8", "a\xEF\xBF\xBD"},
      {"declared_windows1252_hole", "\x81", "windows-1252", "\xEF\xBF\xBD"},
      {"alias_iconv_does_not_know", "\xB0\xA1", "ks_c_5601-1987", "\xEA\xB0\x80"},
      {"unknown_charset_keeps_valid_utf8", "\xC3\xA9\xE9", "x-unknown", "\xC3\xA9\xEF\xBF\xBD"},
      {"undeclared_utf8", "\xC3\xA9", "", "\xC3\xA9"},
      {"undeclared_latin1", "caf\xE9 \x80", "", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"undeclared_hole", "\x8D", "", "\xEF\xBF\xBD"},
      {"us_ascii_label_utf8", "\xC3\xA9", "US-ASCII", "\xC3\xA9"},
      {"ascii_label_latin1", "\xE9", "ascii", "\xC3\xA9"},
      {"plain_ascii", "abc", "", "abc"},
  };
  for (const Case& c : cases) {
    const std::string text = TextAsUtf8(c.bytes, c.charset);
    EXPECT_EQ(text, c.text) << c.name;
    // Also guards the table itself: an expected text mistyped as invalid UTF-8 fails here even
    // when it equals the result.
    EXPECT_TRUE(base::IsValidUtf8(text)) << c.name;
  }
  EXPECT_EQ(UndeclaredAsUtf8("\xE9"), "\xC3\xA9");
}

TEST(HeaderBlockAsUtf8Test, EachFieldOnItsOwn) {
  struct Case {
    const char* name;
    std::string block;
    std::string text;
  };
  // Only the first block is valid as a whole and returned early. The last has no newline, so its
  // field is converted after the loop over lines.
  const std::vector<Case> cases = {
      {"utf8_kept_byte_for_byte", "Subject: \xC3\xA9\r\nFrom: a\r\n\r\n",
       "Subject: \xC3\xA9\r\nFrom: a\r\n\r\n"},
      // A UTF-8 field next to a Latin-1 one: each is read by its own bytes.
      {"utf8_and_latin1_fields", "From: J\xC3\xBCrgen\r\nSubject: Forma\xE7\xE3o\r\n\r\n",
       "From: J\xC3\xBCrgen\r\nSubject: Forma\xC3\xA7\xC3\xA3o\r\n\r\n"},
      // A continuation line belongs to its field: the folded field is one text.
      {"folded_field_is_one_text", "Subject: \xC3\n \xA9\nX: \xC3\xA9\n\n",
       "Subject: \xC3\x83\n \xC2\xA9\nX: \xC3\xA9\n\n"},
      {"mbox_line_and_lf", "From x@y Mon\nSubject: \xE9\n\n",
       "From x@y Mon\nSubject: \xC3\xA9\n\n"},
      {"no_line_end", "Subject: \xE9", "Subject: \xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderBlockAsUtf8(c.block), c.text) << c.name;
}

TEST(UndeclaredMessageAsUtf8Test, HeaderFieldsAndBodyEachByThePolicy) {
  // The E9 in Subject makes the whole message invalid UTF-8, yet X and the body keep their bytes
  // because each is judged alone.
  EXPECT_EQ(UndeclaredMessageAsUtf8("Subject: \xE9\r\nX: \xC3\xA9\r\n\r\nbody \xC3\xA4\r\n"),
            "Subject: \xC3\xA9\r\nX: \xC3\xA9\r\n\r\nbody \xC3\xA4\r\n");
  EXPECT_EQ(UndeclaredMessageAsUtf8("Subject: \xC3\xA9\n\nbody \xE4\n"),
            "Subject: \xC3\xA9\n\nbody \xC3\xA4\n");
  // An empty line first: no header, all body.
  EXPECT_EQ(UndeclaredMessageAsUtf8("\r\n\xC3\xA9 \xE9"), "\r\n\xC3\x83\xC2\xA9 \xC3\xA9");
  const std::string utf8 = "not a header\n\n\xF0\x9F\x98\x80";
  EXPECT_EQ(UndeclaredMessageAsUtf8(utf8), utf8);
}

}  // namespace
}  // namespace mail
