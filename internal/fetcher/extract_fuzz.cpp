// libFuzzer target for the page reduction: the input is a fetched page (any bytes), reduced by
// ExtractTextWithCount. Run with -max_len=1048576 (extract_fuzz.options): larger pages are not
// what the fuzzer should spend its time on. Nothing may crash, leak or read out of bounds, and the
// two entry points must agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/fetcher/extract.h"

namespace {
constexpr size_t kMaxPage = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxPage) return 0;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const fetcher::Extraction got = fetcher::ExtractTextWithCount(page);
  if (got.text_node_count < 0) __builtin_trap();
  if (got.text_node_count == 0 && !got.text.empty()) __builtin_trap();
  if (fetcher::extractText(page) != got.text) __builtin_trap();
  return 0;
}
