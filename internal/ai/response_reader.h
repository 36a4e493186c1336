// Reading the answer of a chat completion with nlohmann-json. Only the first JSON value of the
// body is read (trailing data is ignored); only choices[].message.content and the token counts of
// usage are looked at, and the types on the path to the content are checked; every other member is
// skipped without being stored, so a hostile answer costs no more memory than its nesting depth in
// bits. Pure function, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace ai {

// What the endpoint says the exchange cost (OpenAI's "usage" object).
struct TokenUsage {
  int64_t PromptTokens = 0;      // usage.prompt_tokens; 0 when absent
  int64_t CompletionTokens = 0;  // usage.completion_tokens; 0 when absent
};

struct OpenRouterResponse {
  std::size_t ChoiceCount = 0;  // elements of "choices"
  std::string FirstContent;     // choices[0].message.content; empty when absent or null
  // Set when the answer has a "usage" object. Usage only informs, so it never fails an answer:
  // a usage that is not an object is taken as absent, and a count that is not a non-negative
  // integer below 2^63 as 0.
  std::optional<TokenUsage> Usage;
};

// Bytes of `body` that are not valid UTF-8 are read as U+FFFD. Errors: the JSON reader's syntax
// error ("parse error at line 1, column 1: syntax error while parsing value - unexpected end of
// input; expected '[', '{', or a literal"), or a member of the wrong type
// ("wrong type for choices: string instead of array"; the paths are choices, choices[N],
// choices[N].message, choices[N].message.content, and "the answer" for the value itself).
base::Result<OpenRouterResponse> DecodeResponse(std::string_view body);

}  // namespace ai
