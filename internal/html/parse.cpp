#include "internal/html/parse.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace html {

// gumbo frees as it grows its buffers; those frees are ignored, which costs a bounded factor over
// the live size (its vectors and string buffers grow by doubling).
class HtmlParse::Arena {
 public:
  void* Allocate(std::size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size > left_) {
      std::size_t chunk = std::max(size, next_chunk_);
      next_chunk_ = std::min<std::size_t>(next_chunk_ * 2, kMaxChunk);
      chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(chunk));
      cur_ = chunks_.back().get();
      left_ = chunk;
    }
    void* p = cur_;
    cur_ += size;
    left_ -= size;
    return p;
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kMaxChunk = std::size_t{8} << 20;
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::byte* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_chunk_ = std::size_t{64} << 10;
};

namespace {

void* ArenaAllocate(void* userdata, std::size_t size) {
  try {
    return static_cast<HtmlParse::Arena*>(userdata)->Allocate(size);
  } catch (const std::bad_alloc&) {
    // gumbo has no way to report a failed allocation and would crash on nullptr.
    std::fputs("out of memory while parsing HTML\n", stderr);
    std::abort();
  }
}

void ArenaFree(void*, void*) {}

}  // namespace

HtmlParse::HtmlParse(std::string_view text) : arena_(std::make_unique<Arena>()) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = ArenaAllocate;
  options.deallocator = ArenaFree;
  options.userdata = arena_.get();
  // The default (-1) keeps a copy of the open-element stack per parse error: quadratic memory on
  // deeply nested input. The tree does not depend on it.
  options.max_errors = 0;
  output_ = gumbo_parse_with_options(&options, text.data(), text.size());
}

HtmlParse::~HtmlParse() = default;

const GumboVector* ChildrenOf(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

}  // namespace html
