#include "internal/html/nesting.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

#include "internal/base/ascii.h"

namespace html {
namespace {

// Elements that never hold others open: void elements, those whose end tag may be left out and
// which the next of their kind closes, and the raw-text ones (handled apart).
bool OpensNothing(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "area", "base",   "br",       "col",      "embed",   "hr",     "img",   "input", "link",
      "meta", "param",  "source",   "track",    "wbr",     "keygen", "p",     "li",    "dt",
      "dd",   "option", "optgroup", "tr",       "td",      "th",     "thead", "tbody", "tfoot",
      "rb",   "rt",     "rp",       "colgroup", "caption", "html",   "head",  "body"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Start and end tags at which the HTML5 tree builder looks through the stack of open elements
// (to close a p element, or to find the element an end tag closes): each costs a scan of the
// stack, so a page of nested ones costs the square of its depth.
bool ScansTheStack(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "address", "article", "aside",    "blockquote", "center", "details", "dialog",  "dir",
      "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "header",  "hgroup",
      "main",    "menu",    "nav",      "ol",         "p",      "search",  "section", "summary",
      "ul",      "h1",      "h2",       "h3",         "h4",     "h5",      "h6",      "pre",
      "listing", "form",    "li",       "dd",         "dt",     "table",   "hr"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool IsRawText(std::string_view name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title" ||
         name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes";
}

}  // namespace

size_t nestingCut(std::string_view html, uint64_t max_cost) {
  size_t depth = 0;
  uint64_t cost = 0;
  size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    const size_t tag = pos;
    if (html.substr(pos, 4) == "<!--") {
      const size_t end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    const bool closing = pos + 1 < html.size() && html[pos + 1] == '/';
    size_t start = pos + (closing ? 2 : 1);
    size_t stop = start;
    while (stop < html.size() && (std::isalnum(static_cast<unsigned char>(html[stop])) ||
                                  html[stop] == '-' || html[stop] == ':')) {
      ++stop;
    }
    pos = stop;
    if (stop == start || !std::isalpha(static_cast<unsigned char>(html[start]))) continue;
    const std::string name = base::AsciiLower(html.substr(start, stop - start));
    const size_t gt = html.find('>', stop);
    if (gt == std::string_view::npos) break;
    pos = gt + 1;
    // A start tag searches the whole stack (for a p to close); a well-nested end tag finds its
    // element at the top.
    const bool scans = ScansTheStack(name);
    if (scans) cost += closing ? 1 : depth;
    if (scans && cost > max_cost) return tag;
    if (closing) {
      if (!OpensNothing(name) && depth > 0) --depth;
      continue;
    }
    if (IsRawText(name)) {
      // Its content is text up to its end tag, whatever it looks like.
      const std::string close = "</" + name;
      size_t end = pos;
      while ((end = html.find("</", end)) != std::string_view::npos &&
             !base::EqualsIgnoreCase(html.substr(end, close.size()), close)) {
        end += 2;
      }
      if (end == std::string_view::npos) break;
      pos = end;
      continue;
    }
    if (OpensNothing(name) || html[gt - 1] == '/') continue;
    ++depth;
  }
  return html.size();
}

}  // namespace html
