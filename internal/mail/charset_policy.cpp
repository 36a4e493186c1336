#include "internal/mail/charset_policy.h"

#include <optional>

#include "internal/base/ascii.h"
#include "internal/base/unicode.h"
#include "internal/mime/charset.h"

namespace mail {

std::string TextAsUtf8(std::string_view bytes, std::string_view charset) {
  // No charset means us-ascii (RFC 2046 4.1.2), so 8-bit bytes in such text, or in text labelled
  // us-ascii, are a mislabel. Valid UTF-8 is nearly always meant as UTF-8 (a Latin-1 text rarely
  // forms valid multi-byte sequences); anything else is read as windows-1252, a superset of
  // Latin-1 and what browsers choose for unlabelled text.
  if (charset.empty() || base::EqualsIgnoreCase(charset, "us-ascii") ||
      base::EqualsIgnoreCase(charset, "ascii")) {
    if (base::IsValidUtf8(bytes)) return std::string(bytes);
    charset = "windows-1252";
  }
  if (std::optional<std::string> text = mime::ToUtf8(charset, bytes)) return std::move(*text);
  return mime::SanitizeUtf8(bytes);
}

std::string UndeclaredAsUtf8(std::string_view bytes) { return TextAsUtf8(bytes, ""); }

std::string HeaderBlockAsUtf8(std::string_view block) {
  if (base::IsValidUtf8(block)) return std::string(block);
  std::string out;
  out.reserve(block.size() + block.size() / 8);
  size_t start = 0;  // where the current field begins
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find('\n', pos);
    size_t next = eol == std::string_view::npos ? block.size() : eol + 1;
    // A line that begins with a blank continues the field before it.
    if (next < block.size() && block[next] != ' ' && block[next] != '\t') {
      out += UndeclaredAsUtf8(block.substr(start, next - start));
      start = next;
    }
    pos = next;
  }
  out += UndeclaredAsUtf8(block.substr(start));
  return out;
}

std::string UndeclaredMessageAsUtf8(std::string_view message) {
  if (base::IsValidUtf8(message)) return std::string(message);
  size_t body = message.size();
  for (size_t pos = 0; pos < message.size();) {
    size_t eol = message.find('\n', pos);
    if (eol == std::string_view::npos) break;
    std::string_view line = message.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line == "\r") {
      body = pos;
      break;
    }
  }
  return HeaderBlockAsUtf8(message.substr(0, body)) + UndeclaredAsUtf8(message.substr(body));
}

}  // namespace mail
