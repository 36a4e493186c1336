/*
 * Pins the exact bytes the JSON writer produces, since a body with reordered members or a
 * differently written temperature is still valid JSON and a parsing comparison would let it
 * through. The MarshalRequest tests run whole requests through the writer, for both success and
 * error results. The later tests call the float formatter and the string escaper directly, to
 * reach edge cases that a request would only repeat.
 */
#include "internal/ai/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ai {
namespace {

TEST(MarshalRequestTest, FixedConversationByteForByte) {
  OpenRouterRequest req;
  req.Model = "openai/gpt-4o";
  req.Messages = {
      {"system", "Tags <b> & \"quotes\"\n\ttab\\"},
      {"user",
       "Line\xE2\x80\xA8sep\xE2\x80\xA9para, bad \xFF\xC3 byte, 100% \x01\x1f caf\xC3\xA9 "
       "\xE2\x82"},
  };
  req.MaxTokens = 1000;
  const std::pair<float, std::string> temperatures[] = {
      {0.7f, "0.7"}, {1.0f, "1"}, {0.0f, "0"}, {1e-7f, "1e-7"}};
  // Only the temperature changes between rounds; MarshalRequest takes the request by const
  // reference, so one request serves them all.
  for (const auto& [t, text] : temperatures) {
    req.Temperature = t;
    base::Result<std::string> got = MarshalRequest(req);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got,
              R"({"model":"openai/gpt-4o","messages":[)"
              R"({"role":"system","content":"Tags \u003cb\u003e \u0026 \"quotes\"\n\ttab\\"},)"
              R"({"role":"user","content":"Line\u2028sep\u2029para, bad \ufffd\ufffd byte, 100% )"
              R"(\u0001\u001f café \ufffd\ufffd"}],"temperature":)" +
                  text + R"(,"max_tokens":1000})");
  }
}

// Empty strings and zero numbers keep their members; none is left out.
TEST(MarshalRequestTest, EmptyFieldsAreWritten) {
  OpenRouterRequest req;
  req.Messages = {{"user", ""}};
  base::Result<std::string> got = MarshalRequest(req);
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      R"({"model":"","messages":[{"role":"user","content":""}],"temperature":0,"max_tokens":0})");
}

TEST(MarshalRequestTest, UnwritableTemperatureFails) {
  const std::pair<float, std::string> cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<float>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<float>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [t, error] : cases) {
    OpenRouterRequest req;
    req.Temperature = t;
    base::Result<std::string> got = MarshalRequest(req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, error);
  }
}

// For 123456.79f the digits are 12345679 with exponent 5, so the point goes after the sixth digit.
// For 1.5e-6f the digits 15 follow "0." and five zeros. Negative zero takes the fixed branch and
// keeps the sign of its mantissa.
TEST(FormatJSONFloat32Test, ShortestDigitsAndExponentRule) {
  const std::pair<float, std::string> cases[] = {
      {0.7f, "0.7"},
      {1.0f, "1"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},  // the exponent form starts below 1e-6
      {1.5e-6f, "0.0000015"},
      {2.5e-8f, "2.5e-8"},
      {-3e-10f, "-3e-10"},
      {0.1f, "0.1"},
      {1.25f, "1.25"},
      {-2.0f, "-2"},
      {100.0f, "100"},
      {1e11f, "100000000000"},  // not the exact binary value 99999997952
      {123456.79f, "123456.79"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.17549435e-38f, "1.1754944e-38"},
  };
  for (const auto& [f, want] : cases) {
    base::Result<std::string> got = FormatJSONFloat32(f);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << want;
  }
}

// The NUL case passes its length, 5, because building the string from the bare literal would stop
// at the NUL. Byte 0x7f is not in the special table and is copied unchanged.
TEST(AppendJSONStringTest, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\b\f\x7f", R"("\u0008\u000c)"
                   "\x7f\""},
      // A valid U+FFFD passes as it is; a surrogate costs three escapes (three invalid bytes).
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},  // overlong
  };
  for (const auto& [input, want] : cases) {
    // A fresh string for each case, as AppendJSONString adds to what is already there.
    std::string out;
    AppendJSONString(out, input);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace ai
