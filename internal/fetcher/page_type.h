// How a context page's body is read, from its Content-Type or, without one, from its bytes.
// Private to package fetcher; pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace fetcher {

enum class PageKind {
  kHtml,         // parsed as an HTML5 document (extractText)
  kText,         // used as it is, trimmed, without HTML parsing
  kUnsupported,  // not used: the page fails
};

// The kind a Content-Type value names: text/html and application/xhtml+xml are HTML, text/plain is
// text, any other type is unsupported. The media type is compared without regard to case and its
// parameters are ignored. nullopt for an absent or blank value: the body decides (SniffPage).
std::optional<PageKind> KindFromContentType(std::string_view content_type);

// The kind of a body that came without a Content-Type. Valid UTF-8 without NUL and with few
// other control characters (at most one in a hundred bytes; tab, line feed, form feed and carriage
// return do not count) is text: HTML when it starts with optional blanks (and a UTF-8 byte order
// mark) then "<", else plain text. Anything else is unsupported. An empty body is plain text.
PageKind SniffPage(std::string_view body);

}  // namespace fetcher
