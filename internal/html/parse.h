// HtmlParse: one gumbo parse of an HTML text together with the memory its tree lives in. gumbo's
// own clean-up recurses once per tree level (a deep page overflows the stack) and its default
// error list copies the open-element stack per parse error (quadratic on deep nesting), so every
// allocation comes from an arena dropped whole and no errors are kept. The owner holds the object
// as long as it reads the tree; the tree is read-only. Any thread, one object per thread. Out of
// memory aborts the process (gumbo cannot report it); the input must be bounded by the caller.
#pragma once

#include <gumbo.h>

#include <memory>
#include <string_view>

namespace html {

class HtmlParse {
 public:
  // Parses `text` as a whole document; `text` need not outlive the object.
  explicit HtmlParse(std::string_view text);
  ~HtmlParse();
  HtmlParse(const HtmlParse&) = delete;
  HtmlParse& operator=(const HtmlParse&) = delete;

  // The parse's result; nullptr in the (unreachable in practice) case that gumbo gave none.
  const GumboOutput* output() const { return output_; }

  class Arena;  // defined in parse.cpp

 private:
  std::unique_ptr<Arena> arena_;
  GumboOutput* output_ = nullptr;
};

// The children of a document, element or template node; nullptr for every other node.
const GumboVector* ChildrenOf(const GumboNode* node);

}  // namespace html
