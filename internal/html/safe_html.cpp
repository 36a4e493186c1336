#include "internal/html/safe_html.h"

#include <gumbo.h>

#include <string>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/html/nesting.h"
#include "internal/html/parse.h"

namespace html {
namespace {

bool IsAllowed(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_B:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_I:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_U:
    case GUMBO_TAG_S:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_CODE:
      return true;
    default:
      return false;
  }
}

// Elements whose content is code, not text for a reader: left out with everything inside.
bool IsCode(GumboTag tag) { return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE; }

bool IsVoid(GumboTag tag) { return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR; }

// The href of `element` when it is a link a reader may follow, as a browser reads it: blanks and
// C0 controls around it dropped, tabs and line breaks inside it dropped (WHATWG URL parsing), so
// that "java\tscript:" cannot pass for a harmless scheme. Empty when it is not such a link.
std::string SafeHref(const GumboElement& element) {
  const GumboAttribute* href = gumbo_get_attribute(&element.attributes, "href");
  if (href == nullptr) return {};
  std::string_view value = href->value;
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!value.empty() && edge(value.front())) value.remove_prefix(1);
  while (!value.empty() && edge(value.back())) value.remove_suffix(1);
  std::string url;
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return {};  // relative: means nothing in a mail
  const std::string scheme = base::AsciiLower(std::string_view(url).substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return {};
  return url;
}

const GumboNode* BodyOf(const GumboOutput& output) {
  const GumboVector* children = ChildrenOf(output.root);
  if (children == nullptr) return nullptr;
  for (unsigned i = 0; i < children->length; ++i) {
    const auto* node = static_cast<const GumboNode*>(children->data[i]);
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY) return node;
  }
  return nullptr;
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string SafeHtml(std::string_view reply) {
  reply = reply.substr(0, nestingCut(reply, kMaxStackScans));
  HtmlParse parse(reply);
  if (parse.output() == nullptr) return {};
  const GumboNode* body = BodyOf(*parse.output());
  if (body == nullptr) return {};

  std::string out;
  out.reserve(reply.size());
  // Each frame is an element whose children are being written; `close` is its end tag, empty
  // when the element itself was left out. Iterative: the input may be nested deeply.
  struct Frame {
    const GumboVector* children;
    unsigned next;
    std::string close;
  };
  std::vector<Frame> stack;
  stack.push_back({ChildrenOf(body), 0, {}});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children->length) {
      out += top.close;
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out += EscapeHtml(node->v.text.text);
        continue;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
      default:  // comments, the document
        continue;
    }
    const GumboElement& element = node->v.element;
    const GumboTag tag = element.tag;
    if (IsCode(tag)) continue;
    if (tag == GUMBO_TAG_IMG) {
      if (const GumboAttribute* alt = gumbo_get_attribute(&element.attributes, "alt")) {
        out += EscapeHtml(alt->value);
      }
      continue;
    }
    // svg and math hold elements of the same names (a, style, script) in another namespace: none
    // of them is written as markup.
    const bool html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
    std::string close;
    if (html && IsAllowed(tag)) {
      const char* name = gumbo_normalized_tagname(tag);
      out += '<';
      out += name;
      out += '>';
      if (IsVoid(tag)) continue;
      close = std::string("</") + name + ">";
    } else if (html && tag == GUMBO_TAG_A) {
      if (std::string href = SafeHref(element); !href.empty()) {
        out += "<a href=\"";
        out += EscapeHtml(href);
        out += "\">";
        close = "</a>";
      }
    }
    const GumboVector* children =
        node->type == GUMBO_NODE_TEMPLATE ? &element.children : ChildrenOf(node);
    if (children != nullptr) stack.push_back({children, 0, std::move(close)});
  }
  return out;
}

}  // namespace html
