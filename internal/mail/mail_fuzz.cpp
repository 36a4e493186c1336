// libFuzzer target for the whole-message readers: the input is a message as retrieved (any bytes).
// It is read by the MIME walk (every leaf decoded, the readable text searched for), quoted by
// extractMessageContent and prepared for the model by PrepareEmailContent. Besides crashes, leaks
// and undefined behaviour, the target traps when a promise of those headers is broken: the quote
// must be valid UTF-8 without NUL, the prepared content valid UTF-8; the walk's entities point into
// the input and their decoded text is valid UTF-8, as is all the charset policy returns.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/unicode.h"
#include "internal/mail/charset_policy.h"
#include "internal/mail/prepared_content.h"
#include "internal/mail/quote.h"
#include "internal/mail/walk.h"

namespace {

// Whether `part` lies inside `whole` (an empty view anywhere counts).
bool Inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(part.data());
  const std::uintptr_t w = reinterpret_cast<std::uintptr_t>(whole.data());
  return p >= w && p + part.size() <= w + whole.size();
}

void Visit(const mail::Entity& e, std::string_view message) {
  if (!Inside(e.raw, message) || !Inside(e.body, message)) __builtin_trap();
  if (e.multipart()) {
    for (const mail::Entity& part : e.parts) Visit(part, message);
    const mail::ReadableText found = mail::FindReadableText(e.parts, [](const mail::Entity&) {});
    if (!base::IsValidUtf8(found.text)) __builtin_trap();
    return;
  }
  (void)mail::DecodedSize(e);
  if (e.type.type.starts_with("text/")) {
    base::Result<std::string> text = mail::DecodedText(e);
    if (text && !base::IsValidUtf8(*text)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  base::Result<mail::Entity> tree = mail::ReadMessage(message);
  if (tree) {
    Visit(*tree, message);
    const mail::ReadableText found =
        mail::FindReadableText(std::span<const mail::Entity>(&*tree, 1));
    if (!base::IsValidUtf8(found.text)) __builtin_trap();
  }

  const std::string undeclared = mail::UndeclaredMessageAsUtf8(message);
  if (!base::IsValidUtf8(undeclared)) __builtin_trap();
  if (base::IsValidUtf8(message) && undeclared != message) __builtin_trap();

  const std::string quote = mail::extractMessageContent(message);
  if (!base::IsValidUtf8(quote)) __builtin_trap();
  if (quote.find('\0') != std::string::npos) __builtin_trap();

  const std::string prepared = mail::PrepareEmailContent(message);
  if (!base::IsValidUtf8(prepared)) __builtin_trap();
  return 0;
}
