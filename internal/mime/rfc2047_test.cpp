#include "internal/mime/rfc2047.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mime {
namespace {

struct Case {
  std::string input;
  std::string want;
};

TEST(DecodeWordsTest, BasicCharsets) {
  const std::vector<Case> cases = {
      {"plain subject", "plain subject"},
      {"", ""},
      {"=?UTF-8?B?SGVsbG8gV8O2cmxk?=", "Hello W\xC3\xB6rld"},
      {"=?utf-8?b?SGVsbG8gV8O2cmxk?=", "Hello W\xC3\xB6rld"},
      {"=?UTF-8?Q?Gr=C3=BC=c3=9fe?=",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"=?utf-8?q?a_b__c?=", "a b  c"},
      {"=?ISO-8859-1?Q?caf=E9?=", "caf\xC3\xA9"},
      {"=?iso-8859-1?B?/w==?=", "\xC3\xBF"},
      {"=?US-ASCII?Q?Keith_Moore?=", "Keith Moore"},
      {"=?us-ascii?q?x=FFy?=", "x\xEF\xBF\xBDy"},
      // RFC 2231 language suffix.
      {"=?US-ASCII*EN?Q?Keith_Moore?=", "Keith Moore"},
      {"=?utf-8?b?"
       "?=",
       ""},
      // Base64 without line-length limits and with both paddings.
      {"=?utf-8?B?YQ==?==?utf-8?B?YWI=?=", "aab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeWords(c.input), c.want) << c.input;
  }
}

TEST(DecodeWordsTest, WhiteSpaceBetweenWords) {
  const std::vector<Case> cases = {
      // Adjacent words: the white space between them goes, whatever it is.
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?=\r\n =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?= \t =?utf-8?q?b?=   =?utf-8?q?c?=", "abc"},
      // Between a word and plain text it stays.
      {"Re: =?utf-8?q?a?= text", "Re: a text"},
      {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
      {"x =?utf-8?q?a?=", "x a"},
      // A space encoded inside the word survives.
      {"=?utf-8?q?a_?= =?utf-8?q?b?=", "a b"},
      // Words glued to text are still decoded.
      {"pre=?utf-8?q?a?=post", "preapost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeWords(c.input), c.want) << c.input;
  }
}

TEST(DecodeWordsTest, MalformedWordsStayAsSent) {
  const std::vector<Case> cases = {
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"=?utf-8?b?abc?=", "=?utf-8?b?abc?="},        // not a multiple of four
      {"=?utf-8?b?ab!d?=", "=?utf-8?b?ab!d?="},      // not base64
      {"=?utf-8?b?a=bc?=", "=?utf-8?b?a=bc?="},      // padding in the middle
      {"=?utf-8?q?bad=G1?=", "=?utf-8?q?bad=G1?="},  // bad hex
      {"=?utf-8?q?end=4?=", "=?utf-8?q?end=4?="},    // truncated =XX
      {"=??q?abc?=", "=??q?abc?="},                  // no charset
      {"=?*en?q?abc?=", "=?*en?q?abc?="},            // only a language
      {"=?utf 8?q?abc?=", "=?utf 8?q?abc?="},        // blank in charset
      {"=?utf-8?q?abc", "=?utf-8?q?abc"},            // never closed
      {"=?utf-8", "=?utf-8"},
      {"=?", "=?"},
      {"a =?utf-8?qq?x?= b", "a =?utf-8?qq?x?= b"},
      // The rest of the field is decoded around a malformed word, and the space after a
      // malformed word is kept.
      {"=?utf-8?q?ok?= =?utf-8?x?bad?= =?utf-8?q?ok?=", "ok =?utf-8?x?bad?= ok"},
      {"=?utf-8?b?!!!!?==?utf-8?q?x?=", "=?utf-8?b?!!!!?=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeWords(c.input), c.want) << c.input;
  }
}

// Words whose text holds a "?" are not words (RFC 2047 section 2), which also keeps a value
// full of "=?" from costing quadratic time.
TEST(DecodeWordsTest, QuestionMarkEndsTheText) {
  EXPECT_EQ(DecodeWords("=?utf-8?q?what?_now?="), "=?utf-8?q?what?_now?=");
  EXPECT_EQ(DecodeWords("=?utf-8?q?a?b =?utf-8?q?c?="), "=?utf-8?q?a?b c");
  for (const std::string& unit :
       {std::string("=?"), std::string("=?a?q?"), std::string("=?a?b?x?")}) {
    std::string hostile;
    while (hostile.size() < (2u << 20)) hostile += unit;
    const std::string tail = " =?utf-8?q?ok?=";
    const std::string got = DecodeWords(hostile + tail);
    EXPECT_EQ(got.substr(got.size() - 3), " ok") << unit;
  }
}

TEST(DecodeWordsTest, OtherCharsetKeepsWholeField) {
  const std::vector<std::string> inputs = {
      "=?windows-1252?Q?caf=E9?=",
      "=?utf-8?q?ok?= and =?windows-1252?Q?caf=E9?=",
      "=?KOI8-R?B?8NLJ18XU?= =?utf-8?q?x?=",
  };
  for (const auto& in : inputs) {
    EXPECT_EQ(DecodeWords(in), in);
  }
}

TEST(DecodeWordsTest, KeepWordPolicyDecodesTheRest) {
  WordDecodeOptions options;
  options.unknown_charset = WordDecodeOptions::Unknown::kKeepWord;
  EXPECT_EQ(DecodeWords("=?utf-8?q?ok?= =?windows-1252?Q?caf=E9?= =?utf-8?q?ok?=", options),
            "ok =?windows-1252?Q?caf=E9?= ok");
}

TEST(DecodeWordsTest, CustomConverterIsUsed) {
  WordDecodeOptions options;
  std::vector<std::string> seen;
  options.convert = [&seen](std::string_view charset,
                            std::string_view bytes) -> std::optional<std::string> {
    seen.emplace_back(charset);
    if (charset == "windows-1252" && bytes == "\xE9") return std::string("\xC3\xA9");
    return ConvertBasicCharset(charset, bytes);
  };
  EXPECT_EQ(DecodeWords("=?windows-1252?Q?=E9?= =?UTF-8*de?Q?x?=", options), "\xC3\xA9x");
  // The converter sees the charset without the language suffix.
  EXPECT_EQ(seen, (std::vector<std::string>{"windows-1252", "UTF-8"}));
}

TEST(ConvertBasicCharsetTest, OnlyTheThreeCharsets) {
  EXPECT_EQ(ConvertBasicCharset("Utf-8", "\xE2\x82\xAC"), std::string("\xE2\x82\xAC"));
  EXPECT_EQ(ConvertBasicCharset("ISO-8859-1", "A\xE9\x80"), std::string("A\xC3\xA9\xC2\x80"));
  EXPECT_EQ(ConvertBasicCharset("US-ASCII", "a\x80"), std::string("a\xEF\xBF\xBD"));
  EXPECT_EQ(ConvertBasicCharset("latin1", "a"), std::nullopt);
  EXPECT_EQ(ConvertBasicCharset("utf8", "a"), std::nullopt);
  EXPECT_EQ(ConvertBasicCharset("windows-1252", "a"), std::nullopt);
}

}  // namespace
}  // namespace mime
