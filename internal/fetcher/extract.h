// extractText: the page reduction of the context fetcher, private to package fetcher. A page is
// parsed as a whole HTML5 document (gumbo, behind the corrections in extract.cpp) and the character
// data of its text nodes is joined with single blanks. Pure apart from its debug log events;
// safe to call from any thread; never fails.
#pragma once

#include <string>
#include <string_view>

namespace fetcher {

struct Extraction {
  std::string text;
  int text_node_count = 0;  // text nodes (after merging adjacent ones) that contributed
};

// The text of every text node in document order, a node before its children, each trimmed of
// Unicode White_Space and followed by one blank; the whole trimmed. Bytes are taken as UTF-8 and
// bytes that are not UTF-8 pass through unchanged. Logs "Starting HTML text extraction" and
// "Completed HTML text extraction" (debug).
Extraction ExtractTextWithCount(std::string_view htmlContent);

// ExtractTextWithCount(htmlContent).text.
std::string extractText(std::string_view htmlContent);

}  // namespace fetcher
