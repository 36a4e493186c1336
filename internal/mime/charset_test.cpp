/*
 * Checks conversion to UTF-8 with tables of input bytes and expected bytes: known charsets, names
 * that must give nullopt, and the replacement of malformed bytes by U+FFFD.
 */
#include "internal/mime/charset.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

TEST(ToUtf8Test, Converts) {
  struct Case {
    std::string charset;
    std::string input;
    std::string want;
  };
  // The last row ends in a Shift_JIS lead byte without its second byte, which costs one U+FFFD.
  const Case cases[] = {
      {"UTF-8", "ok \xC3\xA9", "ok \xC3\xA9"},
      {"utf-8", "bad \xFF", "bad \xEF\xBF\xBD"},
      {"us-ascii", "a\xE4", "a\xEF\xBF\xBD"},
      {"ISO-8859-1", "\xE4", "\xC3\xA4"},
      {"windows-1252", "\x80", "\xE2\x82\xAC"},
      // The bytes windows-1252 leaves undefined.
      {"windows-1252",
       "a\x81"
       "b\x8D\x8F\x90\x9D",
       "a\xEF\xBF\xBD"
       "b"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Shift_JIS", "\x93\xfa\x96\x7b", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"iso-2022-jp", "\x1b$BF|K\\\x1b(B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"ks_c_5601-1987", "\xc7\xd1", "\xED\x95\x9C"},
      // A sequence cut off at the end.
      {"Shift_JIS", "a\x93", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = ToUtf8(c.charset, c.input);
    ASSERT_TRUE(got.has_value()) << c.charset;
    EXPECT_EQ(*got, c.want) << c.charset << " " << c.input;
  }
}

TEST(ToUtf8Test, UnknownOrImplausibleNames) {
  // The first name is well formed and fails only in iconv_open; the empty one and the two with
  // slashes are refused before iconv sees them.
  for (std::string name : {"no-such-charset", "", "UTF-8//TRANSLIT", "../../x"}) {
    EXPECT_EQ(ToUtf8(name, "x"), std::nullopt) << name;
  }
}

TEST(SanitizeUtf8Test, ReplacesEachInvalidByte) {
  // A truncated three-byte sequence costs two replacements; a surrogate three.
  EXPECT_EQ(SanitizeUtf8("a\xE2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  // Decoded by the bit pattern alone this would be U+D800, which UTF-8 does not allow.
  EXPECT_EQ(SanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // U+2028 is well formed and comes back unchanged.
  EXPECT_EQ(SanitizeUtf8("\xE2\x80\xA8"), "\xE2\x80\xA8");
}

}  // namespace
}  // namespace mime
