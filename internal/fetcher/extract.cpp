#include "internal/fetcher/extract.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/unicode.h"
#include "internal/html/nesting.h"
#include "internal/html/parse.h"
#include "internal/logger/logger.h"

namespace fetcher {
namespace {

using base::AppendUtf8;

using html::ChildrenOf;
using Parse = html::HtmlParse;

bool IsText(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

// Calls visit(node) for every node, a node before its children, without recursion.
template <typename Visit>
void Walk(const GumboNode* root, Visit&& visit) {
  struct Frame {
    const GumboVector* children;
    unsigned next;
  };
  std::vector<Frame> stack;
  visit(root);
  if (const GumboVector* c = ChildrenOf(root)) stack.push_back({c, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children->length) {
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
    visit(node);
    if (const GumboVector* c = ChildrenOf(node)) stack.push_back({c, 0});
  }
}

// ---------------------------------------------------------------------------------------------
// Bytes gumbo would not pass through. It replaces each byte that is not UTF-8 and each control
// character and noncharacter (U+0001-0008, U+000B, U+000E-001F, U+007F-009F, U+FDD0-FDEF,
// U+xFFFE/xFFFF) with U+FFFD, where a document's text should keep them. Before parsing each is
// swapped for a code point of a private-use block that the page does not use, which the tree
// builder treats like any other character, and swapped back in the text nodes.
constexpr char32_t kPlaneFifteen = 0xF0000;
constexpr char32_t kBlockSize = 0x400;  // 128 candidate blocks in planes 15 and 16
constexpr char32_t kSlots = 0x162;      // placeholders used at the start of a block

bool IsReplacedByGumbo(char32_t c) {
  return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) ||
         (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// Slot layout within a block: invalid bytes 0x80-0xFF at 0x00-0x7F; controls at 0x80 + c;
// U+FDD0-FDEF at 0x120; U+nFFFE/nFFFF at 0x140 + 2n + (c & 1).
char32_t SlotOf(char32_t c) {
  if (c <= 0x9F) return 0x80 + c;
  if (c >= 0xFDD0 && c <= 0xFDEF) return 0x120 + (c - 0xFDD0);
  return 0x140 + 2 * (c >> 16) + (c & 1);
}

class Placeholders {
 public:
  // Returns the text to parse: `html` itself when nothing needs a placeholder (or, on a page that
  // uses all 128 blocks, when no block is free; gumbo's replacements then stand).
  std::string_view Map(std::string_view html) {
    std::array<bool, 128> used{};
    bool needed = false;
    for (std::size_t i = 0; i < html.size();) {
      auto b = static_cast<unsigned char>(html[i]);
      if (b < 0x80) {
        needed |= IsReplacedByGumbo(b);
        if (b == '&') MarkReference(html, i, used);
        ++i;
        continue;
      }
      int len = 0;
      int c = base::DecodeUtf8(html.substr(i), len);
      if (c < 0) {
        needed = true;
      } else {
        needed |= IsReplacedByGumbo(static_cast<char32_t>(c));
        if (static_cast<char32_t>(c) >= kPlaneFifteen)
          used[(c - kPlaneFifteen) / kBlockSize] = true;
      }
      i += static_cast<std::size_t>(len);
    }
    if (!needed) return html;
    auto free_block = std::find(used.begin(), used.end(), false);
    if (free_block == used.end()) return html;
    base_ = kPlaneFifteen + static_cast<char32_t>(free_block - used.begin()) * kBlockSize;
    active_ = true;

    mapped_.reserve(html.size() + html.size() / 8);
    for (std::size_t i = 0; i < html.size();) {
      auto b = static_cast<unsigned char>(html[i]);
      if (b < 0x80) {
        if (IsReplacedByGumbo(b)) {
          AppendUtf8(mapped_, base_ + SlotOf(b));
        } else {
          mapped_ += static_cast<char>(b);
        }
        ++i;
        continue;
      }
      int len = 0;
      int c = base::DecodeUtf8(html.substr(i), len);
      if (c < 0) {
        AppendUtf8(mapped_, base_ + (b - 0x80));
      } else if (IsReplacedByGumbo(static_cast<char32_t>(c))) {
        AppendUtf8(mapped_, base_ + SlotOf(static_cast<char32_t>(c)));
      } else {
        mapped_.append(html.substr(i, static_cast<std::size_t>(len)));
      }
      i += static_cast<std::size_t>(len);
    }
    return mapped_;
  }

  bool active() const { return active_; }

  // A numeric character reference ("&#983040;", "&#xF0000;") can also produce a code point of a
  // block; such blocks are not used either. Read loosely: a few extra blocks marked cost nothing.
  static void MarkReference(std::string_view html, std::size_t amp, std::array<bool, 128>& used) {
    std::size_t i = amp + 1;
    if (i >= html.size() || html[i] != '#') return;
    ++i;
    bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
    if (hex) ++i;
    uint64_t value = 0;
    for (; i < html.size(); ++i) {
      char c = html[i];
      int digit = c >= '0' && c <= '9'                            ? c - '0'
                  : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                  : -1;
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
      if (value > 0x10FFFF) return;  // becomes U+FFFD
    }
    if (value >= kPlaneFifteen) used[(value - kPlaneFifteen) / kBlockSize] = true;
  }

  // Puts the original bytes back into a text node's character data.
  void Unmap(std::string_view text, std::string& out) const {
    for (std::size_t i = 0; i < text.size();) {
      auto b = static_cast<unsigned char>(text[i]);
      if (b == 0xF3 || b == 0xF4) {
        int len = 0;
        int c = base::DecodeUtf8(text.substr(i), len);
        auto u = static_cast<char32_t>(c);
        if (c >= 0 && u >= base_ && u < base_ + kSlots) {
          char32_t slot = u - base_;
          if (slot < 0x80) {
            out += static_cast<char>(0x80 + slot);
          } else if (slot < 0x120) {
            AppendUtf8(out, slot - 0x80);
          } else if (slot < 0x140) {
            AppendUtf8(out, 0xFDD0 + (slot - 0x120));
          } else {
            char32_t k = slot - 0x140;
            AppendUtf8(out, ((k / 2) << 16) | 0xFFFE | (k & 1));
          }
          i += static_cast<std::size_t>(len);
          continue;
        }
      }
      out += text[i];
      ++i;
    }
  }

 private:
  bool active_ = false;
  char32_t base_ = 0;
  std::string mapped_;
};

// ---------------------------------------------------------------------------------------------
// noscript. gumbo parses as if scripting were disabled, so the content of <noscript> becomes
// markup, while with scripting enabled (the HTML5 default, and what a browser shows to a reader
// who has JavaScript) it is one raw text: tags inside appear literally. The raw region of each
// noscript element runs from the end of its start tag to the first "</noscript" followed by a
// blank, "/" or ">" (HTML5 13.2.5.2, RAWTEXT end tag), or to the end of the page. In that region
// "<" and "&" are escaped and NUL becomes U+FFFD (as in RAWTEXT), so a second parse yields the
// same characters as text. An empty comment before the end tag keeps that text from merging with
// text after the element: in the head, with scripting off, the text breaks out into the body,
// where the end tag is ignored.

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool StartsWithIgnoreCase(std::string_view s, std::size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Lower(s[at + i]) != prefix[i]) return false;
  return true;
}

bool ContainsNoscript(std::string_view html) {
  for (std::size_t i = 0; i + 8 <= html.size(); ++i)
    if (Lower(html[i]) == 'n' && StartsWithIgnoreCase(html, i, "noscript")) return true;
  return false;
}

struct Region {
  std::size_t begin;  // just after the start tag, in the original page
  std::size_t end;    // at "</noscript", or the page's end
  bool has_end_tag;
  std::size_t grown = 0;  // bytes the rewrite adds
};

constexpr std::string_view kEndComment = "<!---->";

std::vector<Region> RegionsFor(std::string_view html, const std::set<std::size_t>& tag_ends) {
  std::vector<Region> regions;
  for (std::size_t begin : tag_ends) {
    if (!regions.empty() && begin <= regions.back().end) continue;  // text of an earlier region
    Region r{begin, html.size(), false};
    for (std::size_t i = begin; i + 2 <= html.size(); ++i) {
      if (html[i] == '<' && html[i + 1] == '/' && StartsWithIgnoreCase(html, i + 2, "noscript") &&
          (i + 10 == html.size() || IsBlank(html[i + 10]) || html[i + 10] == '/' ||
           html[i + 10] == '>')) {
        r.end = i;
        r.has_end_tag = true;
        break;
      }
    }
    for (std::size_t i = r.begin; i < r.end; ++i) {
      char c = html[i];
      r.grown += c == '<' ? 3 : c == '&' ? 4 : c == '\0' ? 2 : 0;
    }
    if (r.has_end_tag) r.grown += kEndComment.size();
    regions.push_back(r);
  }
  return regions;
}

std::string Rewrite(std::string_view html, const std::vector<Region>& regions) {
  std::string out;
  out.reserve(html.size() + html.size() / 16);
  std::size_t pos = 0;
  for (const Region& r : regions) {
    out.append(html.substr(pos, r.begin - pos));
    for (std::size_t i = r.begin; i < r.end; ++i) {
      char c = html[i];
      if (c == '<') {
        out += "&lt;";
      } else if (c == '&') {
        out += "&amp;";
      } else if (c == '\0') {
        out += "\xEF\xBF\xBD";
      } else {
        out += c;
      }
    }
    if (r.has_end_tag) out += kEndComment;
    pos = r.end;
  }
  out.append(html.substr(pos));
  return out;
}

// Maps offsets of the rewritten page back to the original one, for positions outside regions
// (where tags are).
class OffsetMap {
 public:
  explicit OffsetMap(const std::vector<Region>& regions) {
    std::size_t shift = 0;
    for (const Region& r : regions) {
      starts_.push_back(r.begin + shift);
      shift += r.grown;
      shifts_.push_back(shift);
    }
  }
  std::size_t Original(std::size_t rewritten) const {
    // Regions that start before `rewritten` (a tag end coincides with the start of its own).
    auto it = std::lower_bound(starts_.begin(), starts_.end(), rewritten);
    if (it == starts_.begin()) return rewritten;
    return rewritten - shifts_[static_cast<std::size_t>(it - starts_.begin()) - 1];
  }

 private:
  std::vector<std::size_t> starts_;  // region starts in the rewritten page
  std::vector<std::size_t> shifts_;  // bytes added up to the end of each region
};

// Offsets (in `parsed`) just after the start tag of each HTML noscript element of the tree.
std::vector<std::size_t> NoscriptTagEnds(const GumboOutput* out, std::string_view parsed) {
  std::vector<std::size_t> ends;
  Walk(out->document, [&](const GumboNode* n) {
    if (n->type != GUMBO_NODE_ELEMENT || n->v.element.tag != GUMBO_TAG_NOSCRIPT ||
        n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) {
      return;
    }
    const GumboStringPiece& tag = n->v.element.original_tag;
    if (tag.data == nullptr || tag.length == 0) return;  // implied, not written in the page
    ends.push_back(static_cast<std::size_t>(tag.data - parsed.data()) + tag.length);
  });
  return ends;
}

using SteadyClock = std::chrono::steady_clock;

// The walk reads the clock once per this many nodes.
constexpr unsigned kNodesPerClockRead = 4096;

std::optional<Extraction> Extract(std::string_view htmlContent,
                                  std::optional<SteadyClock::time_point> deadline) {
  logger::WithField("contentLength", htmlContent.size()).Debug("Starting HTML text extraction");
  auto past = [&] { return deadline && SteadyClock::now() >= *deadline; };
  if (past()) return std::nullopt;
  // gumbo's time grows with the square of the depth of nested block elements, and a parse cannot
  // be interrupted; no real page comes near the budget (its depth is in the tens), so what lies
  // beyond it is left out rather than the page failing, or the cycle waiting for an hour.
  if (const size_t cut = nestingCut(htmlContent, kMaxStackScans); cut < htmlContent.size()) {
    logger::WithFields({{"contentLength", htmlContent.size()}, {"keptLength", cut}})
        .Warn("HTML nested too deeply, text cut where it gets too deep");
    htmlContent = htmlContent.substr(0, cut);
  }

  Placeholders placeholders;
  const std::string_view mapped = placeholders.Map(htmlContent);
  auto parse = std::make_unique<Parse>(mapped);
  std::string rewritten;

  if (parse->output() != nullptr && ContainsNoscript(mapped)) {
    // A noscript start tag can hide inside a noscript region of another that the first parse did
    // not see as one (`<noscript><script></noscript><noscript>…`): repeat until no new element
    // turns up, a few rounds at most.
    std::set<std::size_t> known;
    std::vector<Region> regions;
    for (int round = 0; round < 4; ++round) {
      std::string_view parsed = regions.empty() ? mapped : std::string_view(rewritten);
      const OffsetMap offsets(regions);
      bool fresh = false;
      for (std::size_t end : NoscriptTagEnds(parse->output(), parsed))
        fresh |= known.insert(offsets.Original(end)).second;
      if (!fresh) break;
      regions = RegionsFor(mapped, known);
      rewritten = Rewrite(mapped, regions);
      if (past()) return std::nullopt;
      parse = std::make_unique<Parse>(rewritten);
      if (parse->output() == nullptr) break;
    }
  }

  if (parse->output() == nullptr) {
    // gumbo has no error result (it aborts when memory runs out); kept for a parser that has one.
    logger::WithError(base::Error{"HTML parser returned no document"})
        .Debug("Failed to parse HTML, falling back to raw content");
    return Extraction{std::string(htmlContent), 0};
  }

  Extraction result;
  std::string run;
  std::string unmapped;
  auto emit = [&](std::string_view text) {
    if (placeholders.active()) {
      unmapped.clear();
      placeholders.Unmap(text, unmapped);
      text = unmapped;
    }
    std::string_view trimmed = base::TrimUnicodeSpace(text);
    if (trimmed.empty()) return;
    result.text.append(trimmed);
    result.text += ' ';
    ++result.text_node_count;
  };

  // Depth-first, a node before its children. Adjacent text siblings are joined first: gumbo
  // leaves foster-parented table text (`<table>a<tr>b</tr>c</table>`) as one node per piece,
  // where HTML5 appends each piece to the text node already before the table.
  struct Frame {
    const GumboVector* children;
    unsigned next;
  };
  std::vector<Frame> stack{{ChildrenOf(parse->output()->document), 0}};
  unsigned until_clock = kNodesPerClockRead;
  while (!stack.empty()) {
    if (--until_clock == 0) {
      if (past()) return std::nullopt;
      until_clock = kNodesPerClockRead;
    }
    Frame& top = stack.back();
    const GumboVector* children = top.children;
    if (top.next >= children->length) {
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(children->data[top.next]);
    if (IsText(node)) {
      unsigned last = top.next + 1;
      while (last < children->length && IsText(static_cast<const GumboNode*>(children->data[last])))
        ++last;
      if (last == top.next + 1) {
        emit(node->v.text.text);
      } else {
        run.clear();
        for (unsigned i = top.next; i < last; ++i)
          run += static_cast<const GumboNode*>(children->data[i])->v.text.text;
        emit(run);
      }
      top.next = last;
      continue;
    }
    ++top.next;
    if (const GumboVector* c = ChildrenOf(node)) stack.push_back({c, 0});
  }

  if (past()) return std::nullopt;
  result.text = std::string(base::TrimUnicodeSpace(result.text));
  logger::WithFields(
      {{"textNodeCount", result.text_node_count}, {"extractedLength", result.text.size()}})
      .Debug("Completed HTML text extraction");
  return result;
}

}  // namespace

Extraction ExtractTextWithCount(std::string_view htmlContent) {
  return *Extract(htmlContent, std::nullopt);
}

std::optional<Extraction> ExtractTextBefore(std::string_view htmlContent,
                                            SteadyClock::time_point deadline) {
  return Extract(htmlContent, deadline);
}

std::string extractText(std::string_view htmlContent) {
  return ExtractTextWithCount(htmlContent).text;
}

}  // namespace fetcher
