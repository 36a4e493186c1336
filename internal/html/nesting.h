// The nesting budget of a gumbo parse: gumbo's tree builder searches its stack of open elements
// at many tags, so its time grows with the square of the nesting depth, and one parse cannot be
// interrupted. Every caller that parses outside input cuts it where the estimated cost passes the
// budget. Pure functions, any thread; they never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace html {

// How many open elements the tree builder may look through, added up over the page, before a
// parse leaves the rest out: about two seconds of parsing; an ordinary page costs a few hundred
// thousand.
inline constexpr uint64_t kMaxStackScans = 300'000'000;

// The offset of the first tag at which the estimated cost of parsing would pass `max_cost`: a
// scan of the tags that adds the number of elements open at each tag that makes the tree builder
// search its stack (block elements such as div, and their end tags). Comments and raw-text
// elements are passed over, void elements and those whose end tag is optional are not counted as
// open, so that the estimate errs towards keeping text. html.size() when the budget holds.
size_t nestingCut(std::string_view html, uint64_t max_cost);

}  // namespace html
