// libFuzzer target for the reader of the chat-completion answer: the input is a response body
// (any bytes), decoded by DecodeResponse. Any result is fine as long as nothing crashes, leaks,
// throws or reads out of bounds; a decoded content must be valid UTF-8 (invalid bytes are read as
// U+FFFD) and belong to a counted choice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/ai/response_reader.h"
#include "internal/base/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  base::Result<ai::OpenRouterResponse> got = ai::DecodeResponse(body);
  if (!got) return 0;
  if (!base::IsValidUtf8(got->FirstContent)) __builtin_trap();
  if (!got->FirstContent.empty() && got->ChoiceCount == 0) __builtin_trap();
  return 0;
}
