/*
 * Checks both transfer encodings in each direction, the 7bit test and the parsing of encoding
 * names, mostly through tables of input and expected output. Encoder output is also fed to the
 * matching decoder, so the two sides are held to each other as well as to fixed strings. The
 * quoted-printable cases are split into lines by a shared helper to check each line's length and
 * characters.
 */
#include "internal/mime/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/mime/test_lines.h"

namespace mime {
namespace {

TEST(QuotedPrintableTest, Decodes) {
  // The rows with "=ZZ" and "=4" pin down that damaged escapes come through unchanged, and "=\r\n"
  // that a soft break alone leaves nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"caf=C3=A9", "caf\xC3\xA9"},
      {"caf=c3=a9", "caf\xC3\xA9"},
      {"soft=\r\nbreak\r\n", "softbreak\r\n"},
      {"soft=  \nbreak", "softbreak"},
      {"trailing   \r\nblanks\t\n", "trailing\r\nblanks\n"},
      {"a=20\r\n", "a \r\n"},  // an encoded blank is not trailing white space
      {"bad =ZZ and =4", "bad =ZZ and =4"},
      {"=\r\n", ""},
      {"8bit \xE4 passes", "8bit \xE4 passes"},
      {"no line end", "no line end"},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(DecodeQuotedPrintable(input), want) << input;
  }
}

TEST(QuotedPrintableTest, EncodesWithinTheLineLimitAndDecodesBack) {
  struct Case {
    const char* name;
    std::string text;
    std::string encoded;  // empty: only the round trip and the line limits are checked
  };
  using namespace std::string_literals;
  // The s suffix matters for the row with controls: it keeps the NUL byte in the string, where a
  // plain literal would end before it. The rows of 74 to 77 characters sit around the limit, where
  // the last character may use column 76 and earlier ones may not.
  const Case cases[] = {
      {"plain text and hard breaks", "a b\r\nc", "a b\r\nc"},
      {"= and 8-bit bytes", "x=1 caf\xC3\xA9", "x=3D1 caf=C3=A9"},
      {"blank and tab at a line end, inner ones kept", "a b \r\n\tc\t", "a b=20\r\n\tc=09"},
      {"a lone CR or LF is a byte, not a break", "a\rb\nc", "a=0Db=0Ac"},
      {"controls and DEL", "\x01\x7F\0"s, "=01=7F=00"},
      {"76 characters fit on one line", std::string(76, 'a'), std::string(76, 'a')},
      {"77 need a soft break", std::string(77, 'a'), std::string(75, 'a') + "=\r\n" + "aa"},
      {"a triplet is never split", std::string(74, 'a') + "\xC3\xA9",
       std::string(74, 'a') + "=\r\n=C3=A9"},
      {"a trailing blank after a soft break", std::string(75, 'a') + " ",
       std::string(75, 'a') + "=\r\n=20"},
      {"3000 characters of one line", std::string(3000, 'x'), ""},
      {"3000 characters of CJK",
       [] {
         std::string s;
         // Each character is three bytes, so nine encoded columns. A line holds 25 triplets, 75
         // columns, and the "=" of the soft break fills the 76th, so breaks also fall where a
         // triplet would not fit.
         for (int i = 0; i < 1000; ++i) s += "\xE4\xB8\xAD";
         return s;
       }(),
       ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = EncodeQuotedPrintable(c.text);
    if (!c.encoded.empty()) {
      EXPECT_EQ(encoded, c.encoded);
    }
    // Runs for the rows without an expected string too, and would show a byte lost or added at a
    // soft break.
    EXPECT_EQ(DecodeQuotedPrintable(encoded), c.text);
    for (const std::string& line : CrlfLines(encoded)) {
      EXPECT_LE(line.size(), 76u) << line;
      // A blank at the end of a line would be deleted by the decoder, so the encoder must never
      // leave one there.
      EXPECT_FALSE(!line.empty() && (line.back() == ' ' || line.back() == '\t')) << line;
      for (char ch : line) {
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(b == '\t' || (b >= 0x20 && b < 0x7F)) << static_cast<int>(b);
      }
    }
  }
}

TEST(QuotedPrintableTest, SevenBitTextNeedsNoEncoding) {
  // 998 octets is the last length accepted, and the CR LF after them is not counted.
  EXPECT_TRUE(FitsSevenBit("<p>a</p>\r\n" + std::string(998, 'b') + "\r\n"));
  EXPECT_TRUE(FitsSevenBit("tab\there"));
  EXPECT_FALSE(FitsSevenBit(std::string(999, 'b')));
  // The long line stands between two short ones, so looking only at the first or last line would
  // miss it.
  EXPECT_FALSE(FitsSevenBit("short\r\n" + std::string(999, 'b') + "\r\nshort"));
  EXPECT_FALSE(FitsSevenBit("caf\xC3\xA9"));
  EXPECT_FALSE(FitsSevenBit("bare\nLF"));
  EXPECT_FALSE(FitsSevenBit("DEL\x7F"));
  // The same boundary with a caller's lower limit: 76 passes and 77 does not.
  EXPECT_TRUE(FitsSevenBit(std::string(76, 'b'), 76));
  EXPECT_FALSE(FitsSevenBit("x\r\n" + std::string(77, 'b'), 76));
}

TEST(Base64Test, EncodesWithPadding) {
  // The lengths one, two and three cover both paddings and none. The bytes from 0x80 up would give
  // wrong letters if they were treated as signed.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFF\xFE\x80", "//6A"},
  };
  for (const auto& [bytes, encoded] : cases) {
    EXPECT_EQ(EncodeBase64(bytes), encoded);
    EXPECT_EQ(DecodeBase64(encoded), bytes);
  }
}

TEST(Base64Test, Decodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"SGVsbG8=", "Hello"},
      {"SGVs\r\nbG8h\r\n", "Hello!"},
      {"SGVsbG8", "Hello"},      // missing padding
      {"SG Vs*bG8h", "Hello!"},  // characters outside the alphabet are ignored
      {"SGk=SGVsbG8=", "Hi"},    // decoding ends at the padding
      {"", ""},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(DecodeBase64(input), want) << input;
    // Tied to the same expected text, so the size has to follow the decoder past line breaks,
    // stray characters and early padding: "SGk=SGVsbG8=" counts three sextets, hence 2.
    EXPECT_EQ(Base64DecodedSize(input), want.size()) << input;
  }
}

TEST(TransferEncodingTest, Names) {
  // "8bits" stands for any unknown name: it is read as kIdentity, just like an empty value.
  const std::pair<std::string, TransferEncoding> cases[] = {
      {"base64", TransferEncoding::kBase64},
      {"BASE64 ", TransferEncoding::kBase64},
      {"Quoted-Printable", TransferEncoding::kQuotedPrintable},
      {"quoted-printable;", TransferEncoding::kQuotedPrintable},
      {"quoted printable", TransferEncoding::kQuotedPrintable},
      {"x-uuencode", TransferEncoding::kUUEncode},
      {"7bit", TransferEncoding::kIdentity},
      {"8bits", TransferEncoding::kIdentity},
      {"", TransferEncoding::kIdentity},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(ParseTransferEncoding(input), want) << input;
  }
}

}  // namespace
}  // namespace mime
