#include "internal/base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

struct TrimCase {
  std::string_view in;
  std::string_view want;
};

TEST(TrimUnicodeSpaceTest, Table) {
  const TrimCase cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"  a b  ", "a b"},  // inner white space stays
      {"   ", ""},
      {"\xC2\x85x\xC2\x85", "x"},                                  // U+0085 next line
      {"\xC2\xA0x\xC2\xA0", "x"},                                  // U+00A0 no-break space
      {"\xE1\x9A\x80x", "x"},                                      // U+1680 ogham space mark
      {"\xE2\x80\x80x\xE2\x80\x8A", "x"},                          // U+2000, U+200A
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                          // U+2028, U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},                          // U+202F, U+205F
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},                          // U+3000 ideographic space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the byte order mark
      {"\x1C\x1Dx", "\x1C\x1Dx"},                                  // nor the ASCII separators
      {"\xC2\xA0\xC3\xA9\xC2\xA0", "\xC3\xA9"},                    // non-ASCII content stays whole
      // An invalid byte is not white space and stops the trimming on its side.
      {" \xFF ", "\xFF"},
      {" \x80 x \xA0 ", "\x80 x \xA0"},
      {" \xC2 ", "\xC2"},    // a lone lead byte of U+00A0
      {"x \xA0", "x \xA0"},  // a lone continuation byte of U+00A0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << "input: " << testing::PrintToString(c.in);
  }
}

struct Utf8Case {
  std::string_view in;
  bool valid;
};

TEST(IsValidUtf8Test, Table) {
  const Utf8Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string_view("\0", 1), true},
      {"\xC3\xA9", true},           // U+00E9
      {"\xE2\x82\xAC", true},       // U+20AC
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xEF\xBF\xBD", true},       // U+FFFD itself
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},       // U+E000, just above them
      {"\x80", false},              // lone continuation
      {"\xC3", false},              // truncated
      {"\xE2\x82", false},          // truncated
      {"\xF0\x9F\x98", false},      // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // U+D800 surrogate
      {"\xED\xBF\xBF", false},      // U+DFFF surrogate
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFE", false},
      {"\xFF", false},
      {"a\xC3\xA9"
       "b\xC3",
       false},              // valid, then truncated at the end
      {"\xC3\x28", false},  // second byte not a continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << testing::PrintToString(c.in);
  }
}

struct DecodeCase {
  std::string_view in;
  int code_point;
  int len;
};

TEST(DecodeUtf8Test, Table) {
  const DecodeCase cases[] = {
      {"", -1, 1},
      {"A", 'A', 1},
      {"Az", 'A', 1},  // only the first sequence
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x82\xAC!", 0x20AC, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", -1, 1},
      {"\xC0\x80", -1, 1},
      {"\xE2\x82", -1, 1},
      {"\xE2\x82x", -1, 1},
      {"\xED\xA0\x80", -1, 1},
      {"\xF4\x90\x80\x80", -1, 1},
      {"\xFF\x41", -1, 1},
  };
  for (const auto& c : cases) {
    int len = 99;
    EXPECT_EQ(DecodeUtf8(c.in, len), c.code_point) << testing::PrintToString(c.in);
    EXPECT_EQ(len, c.len) << testing::PrintToString(c.in);
  }
}

TEST(Utf8PrefixTest, CutsAtCharacterBoundaries) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab", 3, "ab"},
      {"a\xC3\xA9z", 2, "a\xC3\xA9"},                   // é is one character of two bytes
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},  // never half a euro sign
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},     // four bytes, one character
      {"\xFF\xFE"
       "ab",
       3,
       "\xFF\xFE"
       "a"},                      // a stray byte counts as one
      {"a\xE2\x82", 2, "a\xE2"},  // a truncated sequence byte by byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8Prefix(c.in, c.max), c.want) << testing::PrintToString(c.in) << " " << c.max;
  }
}

// Every length boundary, and each encoding decodes back to its code point.
TEST(AppendUtf8Test, BoundariesRoundTrip) {
  const struct {
    uint32_t cp;
    std::string want;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUtf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << c.cp;
    int len = 0;
    EXPECT_EQ(DecodeUtf8(c.want, len), static_cast<int>(c.cp)) << c.cp;
    EXPECT_EQ(len, static_cast<int>(c.want.size())) << c.cp;
  }
}

}  // namespace
}  // namespace base
