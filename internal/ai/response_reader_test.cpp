/*
 * Feeds whole response bodies to DecodeResponse and compares the choice count, the first content,
 * the token usage or the exact error text. One table covers the path to the content and its type
 * errors, a second covers usage, which must never make an answer fail. The last test puts extreme
 * nesting into a member the reader skips. Each body is decoded by a fresh call, so the rows do not
 * depend on each other.
 */
#include "internal/ai/response_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ai {
namespace {

// One body and its expected outcome: either an error text, or a choice count with a content.
struct Case {
  std::string name;
  std::string body;
  // Not compared in rows that expect an error; those leave it 0.
  size_t choices;
  std::string content;
  std::string error;  // empty: success expected
};

TEST(DecodeResponseTest, Table) {
  // In the row with a bad second choice, the first object has already raised ChoiceCount to 1, so
  // the 7 is reported as choices[1]. The cut-off body has 18 characters, so its error stands at
  // column 19, where the input ends. The invalid UTF-8 literals are split before "b" because a hex
  // escape would otherwise take that letter as another digit.
  const Case cases[] = {
      {"usual answer",
       R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"}}]})", 1,
       "Hi", ""},
      {"trailing data after the first value",
       R"({"choices":[{"message":{"content":"A"}}]} garbage {)", 1, "A", ""},
      {"two values: only the first", R"({"choices":[]}{"choices":[{"message":{"content":"B"}}]})",
       0, "", ""},
      {"blanks kept", R"({"choices":[{"message":{"content":"  \n"}}]})", 1, "  \n", ""},
      {"escapes decoded", R"({"choices":[{"message":{"content":"\u003cp\u003e\"x\""}}]})", 1,
       "<p>\"x\"", ""},
      {"later choices do not count",
       R"({"choices":[{"message":{"content":""}},{"message":{"content":"later"}}]})", 2, "", ""},
      {"unread members of any type",
       R"({"usage":{"a":[1,{"b":null}]},"choices":[{"logprobs":[[]],"message":{"content":"C","tool_calls":[{}]}}],"x":1.5})",
       1, "C", ""},
      {"null members are empty", R"({"choices":[{"message":{"content":null}}]})", 1, "", ""},
      {"null message", R"({"choices":[{"message":null}]})", 1, "", ""},
      {"null choice", R"({"choices":[null]})", 1, "", ""},
      {"null choices", R"({"choices":null})", 0, "", ""},
      {"null answer", "null", 0, "", ""},
      {"absent choices", R"({"error":{"message":"quota"}})", 0, "", ""},
      {"invalid UTF-8 in a string",
       "{\"choices\":[{\"message\":{\"content\":\"a\xFF"
       "b\"}}]}",
       1,
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"empty body", "", 0, "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"not JSON", "<html>Bad Gateway</html>", 0, "",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last "
       "read: '<'"},
      {"cut off", R"({"choices":[{"mess)", 0, "",
       "parse error at line 1, column 19: syntax error while parsing object key - invalid string: "
       "missing closing quote; last read: '\"mess'; expected string literal"},
      {"choices of the wrong type", R"({"choices":"x"})", 0, "",
       "wrong type for choices: string instead of array"},
      {"choices as an object", R"({"choices":{}})", 0, "",
       "wrong type for choices: object instead of array"},
      {"a choice of the wrong type", R"({"choices":[{"message":{"content":"ok"}},7]})", 0, "",
       "wrong type for choices[1]: number instead of object"},
      {"message of the wrong type", R"({"choices":[{"message":[]}]})", 0, "",
       "wrong type for choices[0].message: array instead of object"},
      {"content of the wrong type", R"({"choices":[{"message":{"content":{"text":"x"}}}]})", 0, "",
       "wrong type for choices[0].message.content: object instead of string"},
      {"content a number", R"({"choices":[{"message":{"content":1}}]})", 0, "",
       "wrong type for choices[0].message.content: number instead of string"},
      {"answer an array", "[]", 0, "", "wrong type for the answer: array instead of object"},
      {"answer a string", R"("hello")", 0, "",
       "wrong type for the answer: string instead of object"},
  };
  for (const Case& c : cases) {
    base::Result<OpenRouterResponse> got = DecodeResponse(c.body);
    if (!c.error.empty()) {
      // ASSERT leaves the test here, since reading error() below makes sense only for a failed
      // result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->ChoiceCount, c.choices) << c.name;
    EXPECT_EQ(got->FirstContent, c.content) << c.name;
  }
}

// Usage only informs: whatever it holds, the answer still decodes, and a count that cannot be one
// is 0.
TEST(DecodeResponseTest, Usage) {
  // A usage value and what must come out of it; nullopt means the answer ends up with no usage at
  // all, which differs from a usage whose counts are both 0.
  struct UsageCase {
    std::string name;
    std::string usage;  // the member's value as written; empty: no usage member
    std::optional<TokenUsage> want;
  };
  // The cached_tokens row hides a prompt_tokens of 9 inside a skipped member, so only the outer 4
  // may count. In the row beyond 64 bits signed, 18446744073709551615 is above INT64_MAX and
  // becomes 0, while 9223372036854775807 equals it and is kept. The list [7] sets its count to 0
  // and is then skipped, so the 7 inside never reaches it.
  const UsageCase cases[] = {
      {"absent", "", std::nullopt},
      {"the usual counts", R"({"prompt_tokens":812,"completion_tokens":95,"total_tokens":907})",
       TokenUsage{812, 95}},
      {"only one count", R"({"completion_tokens":3})", TokenUsage{0, 3}},
      {"empty object", "{}", TokenUsage{0, 0}},
      {"other members skipped",
       R"({"prompt_tokens_details":{"cached_tokens":[1,{"prompt_tokens":9}]},"prompt_tokens":4,"cost":0.02})",
       TokenUsage{4, 0}},
      {"null", "null", std::nullopt},
      {"not an object", R"("lots")", std::nullopt},
      {"a list", "[1,2]", std::nullopt},
      {"counts that are not integers", R"({"prompt_tokens":"12","completion_tokens":1.5})",
       TokenUsage{0, 0}},
      {"counts that are null or collections", R"({"prompt_tokens":null,"completion_tokens":[7]})",
       TokenUsage{0, 0}},
      {"a negative count", R"({"prompt_tokens":-5,"completion_tokens":2})", TokenUsage{0, 2}},
      {"a count beyond 64 bits signed",
       R"({"prompt_tokens":18446744073709551615,"completion_tokens":9223372036854775807})",
       TokenUsage{0, INT64_MAX}},
      {"the last count wins", R"({"prompt_tokens":1,"prompt_tokens":2})", TokenUsage{2, 0}},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both orders matter: with usage first, a reader that lost its nesting level there would miss
    // the choices after it; with usage last, an odd value must leave the content already stored
    // untouched. The absent row builds the same body twice.
    for (bool before_choices : {true, false}) {
      const std::string choices = R"("choices":[{"message":{"content":"Hi"}}])";
      const std::string usage = c.usage.empty() ? "" : R"("usage":)" + c.usage;
      const std::string body =
          "{" +
          (usage.empty() ? choices
                         : (before_choices ? usage + "," + choices : choices + "," + usage)) +
          "}";
      SCOPED_TRACE(body);
      base::Result<OpenRouterResponse> r = DecodeResponse(body);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->FirstContent, "Hi");
      // Must stop the test on a mismatch, because the comparisons below dereference both
      // optionals.
      ASSERT_EQ(r->Usage.has_value(), c.want.has_value());
      if (c.want) {
        EXPECT_EQ(r->Usage->PromptTokens, c.want->PromptTokens);
        EXPECT_EQ(r->Usage->CompletionTokens, c.want->CompletionTokens);
      }
    }
  }
  // A usage of a nested object is not the answer's, and a later usage replaces an earlier one.
  base::Result<OpenRouterResponse> r = DecodeResponse(
      R"({"usage":{"prompt_tokens":1},"choices":[{"usage":{"prompt_tokens":50},"message":{"content":"x","usage":{"completion_tokens":60}}}],"usage":{"completion_tokens":7}})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->Usage.has_value());
  // The second usage starts from a fresh TokenUsage, so the earlier 1 is dropped, not merged. The
  // 50 and 60 sit under a choice and a message, where "usage" is just another skipped member.
  EXPECT_EQ(r->Usage->PromptTokens, 0);
  EXPECT_EQ(r->Usage->CompletionTokens, 7);
  // An answer that fails keeps failing for its own reason.
  EXPECT_EQ(DecodeResponse(R"({"usage":{"prompt_tokens":1},"choices":"x"})").error().message,
            "wrong type for choices: string instead of array");
}

// For the skipped member the handler only counts: skip_ climbs to 1,000,000 and returns to 0 while
// frames_ stays at the answer level.
TEST(DecodeResponseTest, DeepNestingInUnreadMembersIsCheap) {
  std::string body = R"({"padding":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') +
                     R"(,"choices":[{"message":{"content":"deep"}}]})";
  base::Result<OpenRouterResponse> got = DecodeResponse(body);
  ASSERT_TRUE(got) << got.error().message;
  // Finding the content proves the count came back to exactly 0; a leftover level would have made
  // the reader skip the choices as well.
  EXPECT_EQ(got->FirstContent, "deep");
}

}  // namespace
}  // namespace ai
