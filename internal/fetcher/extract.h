// extractText: the page reduction of the context fetcher, private to package fetcher. A page is
// parsed as a whole HTML5 document (gumbo, behind the corrections in extract.cpp) and the character
// data of its text nodes is joined with single blanks. Pure apart from its debug log events;
// safe to call from any thread; never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/html/nesting.h"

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

// As ExtractTextWithCount, but gives up once `deadline` has passed: the clock is read before each
// parse, every few thousand nodes of the walk and at the end; nullopt when the deadline passed at
// one of these points. One gumbo parse cannot be interrupted: its time is bounded by the size of
// the input, which the caller caps.
std::optional<Extraction> ExtractTextBefore(std::string_view htmlContent,
                                            std::chrono::steady_clock::time_point deadline);

// ExtractTextWithCount(htmlContent).text.
std::string extractText(std::string_view htmlContent);

// The nesting budget of every parse (internal/html/nesting.h).
using html::kMaxStackScans;
using html::nestingCut;

}  // namespace fetcher
