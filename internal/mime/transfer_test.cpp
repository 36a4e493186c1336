#include "internal/mime/transfer.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

TEST(QuotedPrintableTest, Decodes) {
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
    EXPECT_EQ(Base64DecodedSize(input), want.size()) << input;
  }
}

TEST(TransferEncodingTest, Names) {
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
