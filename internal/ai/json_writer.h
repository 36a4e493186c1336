// The request body of a chat completion, written by hand: nlohmann-json sorts object members and
// widens floats to double, and the endpoint's body must have its members in a fixed order and
// the temperature as the shortest decimal of the 32-bit value. Pure functions, any thread.
// Writing fails only for a temperature that JSON cannot represent (NaN, infinities).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace ai {

// One turn of a conversation.
struct Message {
  std::string Role;  // "system" or "user"
  std::string Content;

  bool operator==(const Message&) const = default;
};

struct OpenRouterRequest {
  std::string Model;
  std::vector<Message> Messages;
  float Temperature = 0;
  int64_t MaxTokens = 0;
};

// {"model":…,"messages":[{"role":…,"content":…},…],"temperature":…,"max_tokens":…}, compact, no
// line feed at the end. Error for a NaN or infinite temperature:
// "json: unsupported value: NaN" (or +Inf, -Inf).
base::Result<std::string> MarshalRequest(const OpenRouterRequest& request);

// Appends `text` as a JSON string: \" \\ \n \r \t; other bytes below 0x20 as \u00xx (lower-case
// hex); < > & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; every byte that is
// not part of well-formed UTF-8 as \ufffd (one per byte); everything else as it is.
void AppendJSONString(std::string& out, std::string_view text);

// The shortest decimal that reads back as `f`, in fixed notation, or with an exponent without
// leading zeros (1e-7, 1e+21) when |f| < 1e-6 or |f| >= 1e21. Same error as MarshalRequest.
base::Result<std::string> FormatJSONFloat32(float f);

}  // namespace ai
