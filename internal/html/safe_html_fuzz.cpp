// libFuzzer target for the reply sanitiser: the input is a model's answer (any bytes), written
// back by SafeHtml. Nothing may crash, leak or read out of bounds, and what comes out, parsed
// again, may hold only the allowed elements (and those the parser adds by itself: html, head, body,
// tbody), no attribute but a safe href on a, no comment and no text of a script or a style.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/html/parse.h"
#include "internal/html/safe_html.h"

namespace {

constexpr size_t kMaxReply = 1 << 20;

bool AllowedElement(const GumboElement& e) {
  static constexpr std::string_view kNames[] = {
      "html", "head",  "body",       "p",     "br", "div", "span", "b",  "strong", "i",    "em",
      "u",    "s",     "blockquote", "ul",    "ol", "li",  "h1",   "h2", "h3",     "h4",   "h5",
      "h6",   "table", "thead",      "tbody", "tr", "th",  "td",   "hr", "pre",    "code", "a"};
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  const std::string_view name = gumbo_normalized_tagname(e.tag);
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

bool SafeAttributes(const GumboElement& e) {
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (e.tag != GUMBO_TAG_A || std::string_view(a->name) != "href") return false;
    const std::string value = base::AsciiLower(a->value);
    if (!value.starts_with("http:") && !value.starts_with("https:") &&
        !value.starts_with("mailto:")) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxReply) return 0;
  const std::string out =
      html::SafeHtml(std::string_view(reinterpret_cast<const char*>(data), size));
  html::HtmlParse again(out);
  if (again.output() == nullptr) return 0;
  std::vector<const GumboNode*> todo{again.output()->root};
  while (!todo.empty()) {
    const GumboNode* node = todo.back();
    todo.pop_back();
    if (node->type == GUMBO_NODE_COMMENT) __builtin_trap();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    if (!AllowedElement(node->v.element) || !SafeAttributes(node->v.element)) __builtin_trap();
    const GumboVector* children = html::ChildrenOf(node);
    for (unsigned i = 0; children != nullptr && i < children->length; ++i) {
      todo.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
  }
  return 0;
}
