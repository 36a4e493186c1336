/*
 * Classifies a page body, first by its declared media type and, when that is blank, by its bytes.
 * Both paths share one definition of blank.
 */
#include "internal/fetcher/page_type.h"

#include <cstddef>

#include "internal/base/ascii.h"
#include "internal/base/unicode.h"

namespace fetcher {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PageKind> KindFromContentType(std::string_view content_type) {
  std::string_view type = TrimBlanks(content_type.substr(0, content_type.find(';')));
  // Tests the whole value, since ";charset=utf-8" also leaves an empty type yet must end as
  // unsupported.
  if (TrimBlanks(content_type).empty()) return std::nullopt;
  const std::string lower = base::AsciiLower(type);
  if (lower == "text/html" || lower == "application/xhtml+xml") return PageKind::kHtml;
  if (lower == "text/plain") return PageKind::kText;
  return PageKind::kUnsupported;
}

PageKind SniffPage(std::string_view body) {
  if (!base::IsValidUtf8(body)) return PageKind::kUnsupported;
  std::size_t controls = 0;
  for (char ch : body) {
    // Where char is signed, UTF-8 bytes from 0x80 up would otherwise be negative and count as
    // controls.
    auto c = static_cast<unsigned char>(ch);
    if (c == 0) return PageKind::kUnsupported;
    if ((c < 0x20 && !IsBlank(ch)) || c == 0x7f) ++controls;
  }
  // One control in 100 bytes passes (100 > 100 is false), one in 99 fails; an empty body passes.
  if (controls * 100 > body.size()) return PageKind::kUnsupported;
  std::string_view rest = body;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  return rest.starts_with('<') ? PageKind::kHtml : PageKind::kText;
}

}  // namespace fetcher
