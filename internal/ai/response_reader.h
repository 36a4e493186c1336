// Reading the answer of a chat completion with nlohmann-json. Only the first JSON value of the
// body is read (trailing data is ignored); only choices[].message.content is looked at, and the
// types on that path are checked; every other member is skipped without being stored, so a
// hostile answer costs no more memory than its nesting depth in bits. Pure function, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace ai {

struct OpenRouterResponse {
  std::size_t ChoiceCount = 0;  // elements of "choices"
  std::string FirstContent;     // choices[0].message.content; empty when absent or null
};

// Bytes of `body` that are not valid UTF-8 are read as U+FFFD. Errors: the JSON reader's syntax
// error ("parse error at line 1, column 1: syntax error while parsing value - unexpected end of
// input; expected '[', '{', or a literal"), or a member of the wrong type
// ("wrong type for choices: string instead of array"; the paths are choices, choices[N],
// choices[N].message, choices[N].message.content, and "the answer" for the value itself).
base::Result<OpenRouterResponse> DecodeResponse(std::string_view body);

}  // namespace ai
