// libFuzzer target for the whole-message readers: the input is a message as retrieved (any bytes).
// It is read by the MIME walk (every leaf decoded, the readable text searched for), quoted by
// extractMessageContent and prepared for the model by PrepareEmailContent. Besides crashes, leaks
// and undefined behaviour, the target traps when a promise of those headers is broken: the quote
// must be valid UTF-8 without NUL, the prepared content valid UTF-8; the walk's entities point into
// the input and their decoded text is valid UTF-8, as is all the charset policy returns. The
// input is also answered by a draft (its first bytes the Subject, the whole the reply): no line of
// it passes 998 octets or breaks without CR LF, its header is ASCII, and the Subject read back
// (unfolded, words decoded) is the one composed.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/unicode.h"
#include "internal/mail/charset_policy.h"
#include "internal/mail/draft.h"
#include "internal/mail/prepared_content.h"
#include "internal/mail/quote.h"
#include "internal/mail/walk.h"
#include "internal/mime/header.h"
#include "internal/mime/rfc2047.h"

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

std::string Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string();
  return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

void CheckDraft(std::string_view message) {
  mail::DraftInput input;
  input.username = "bot@example.org";
  input.from = "anna@example.com";
  input.subject = message.substr(0, std::min<size_t>(message.size(), 300));
  input.message_id = "<a@example.com>";
  input.body = message;
  input.response = message;
  const std::string draft = mail::composeDraft(input, std::chrono::system_clock::from_time_t(0));

  size_t line = 0;
  bool in_header = true;
  for (size_t i = 0; i < draft.size(); ++i) {
    const char c = draft[i];
    if (c == '\n') __builtin_trap();
    if (c == '\r') {
      if (i + 1 >= draft.size() || draft[i + 1] != '\n') __builtin_trap();
      if (line == 0) in_header = false;
      line = 0;
      ++i;
      continue;
    }
    if (in_header && static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
    if (++line > 998) __builtin_trap();
  }

  base::Result<mime::HeaderBlock> header = mime::ReadHeader(draft);
  if (!header) __builtin_trap();
  const std::optional<std::string_view> subject = header->header.Get("Subject");
  if (!subject) __builtin_trap();
  // The Subject as composed: the input's bytes read as the charset policy reads them, line breaks
  // as blanks, perhaps "Re: " before them. ReadHeader trims blanks that were not encoded.
  std::string composed = mail::UndeclaredAsUtf8(input.subject);
  std::replace_if(
      composed.begin(), composed.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
  const std::string back = mime::DecodeWords(*subject);
  bool found = false;
  for (const std::string& candidate : {composed, "Re: " + composed}) {
    if (back == candidate || back == Trimmed(candidate)) found = true;
  }
  if (!found) __builtin_trap();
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

  CheckDraft(message);
  return 0;
}
