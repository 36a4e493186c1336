#include "internal/ai/response_reader.h"

#include <gtest/gtest.h>

namespace ai {
namespace {

struct Case {
  std::string name;
  std::string body;
  size_t choices;
  std::string content;
  std::string error;  // empty: success expected
};

TEST(DecodeResponseTest, Table) {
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
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->ChoiceCount, c.choices) << c.name;
    EXPECT_EQ(got->FirstContent, c.content) << c.name;
  }
}

TEST(DecodeResponseTest, DeepNestingInUnreadMembersIsCheap) {
  std::string body = R"({"padding":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') +
                     R"(,"choices":[{"message":{"content":"deep"}}]})";
  base::Result<OpenRouterResponse> got = DecodeResponse(body);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->FirstContent, "deep");
}

}  // namespace
}  // namespace ai
