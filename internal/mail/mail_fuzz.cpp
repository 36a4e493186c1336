// libFuzzer target for the whole-message readers: the input is a message as retrieved (any bytes).
// It is read by the MIME walk (every leaf decoded, the readable text searched for), quoted by
// extractMessageContent and prepared for the model by PrepareEmailContent. Besides crashes, leaks
// and undefined behaviour, the target traps when a promise of quote.h or prepared_content.h is
// broken: the quote must be valid UTF-8 without NUL, the prepared content valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/unicode.h"
#include "internal/mail/prepared_content.h"
#include "internal/mail/quote.h"
#include "internal/mail/walk.h"

namespace {

void Visit(const mail::Entity& e) {
  if (e.multipart()) {
    for (const mail::Entity& part : e.parts) Visit(part);
    (void)mail::FindReadableText(e.parts, [](const mail::Entity&) {});
    return;
  }
  (void)mail::DecodedSize(e);
  if (e.type.type.starts_with("text/")) (void)mail::DecodedText(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  base::Result<mail::Entity> tree = mail::ReadMessage(message);
  if (tree) {
    Visit(*tree);
    (void)mail::FindReadableText(std::span<const mail::Entity>(&*tree, 1));
  }

  const std::string quote = mail::extractMessageContent(message);
  if (!base::IsValidUtf8(quote)) __builtin_trap();
  if (quote.find('\0') != std::string::npos) __builtin_trap();

  const std::string prepared = mail::PrepareEmailContent(message);
  if (!base::IsValidUtf8(prepared)) __builtin_trap();
  return 0;
}
