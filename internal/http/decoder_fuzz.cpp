// libFuzzer target for the Content-Encoding decoder. The first input byte chooses the setting:
// bit 0 the encoding (gzip or deflate), bits 1-3 the size of the pieces the body arrives in (1, 2,
// 3, 4, 16, 256, 4096 or 65536 bytes), bits 4-7 the limit on the decoded body (0, none, or 1 to 15
// times 4 KiB). The rest is the body. Corrupt data may fail; nothing may
// crash or leak, and the decoded text must never grow beyond the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t setting = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::optional<http::BodyDecoder> decoder =
      http::BodyDecoder::For((setting & 1) != 0 ? "deflate" : "gzip");
  if (!decoder) __builtin_trap();
  const size_t piece_bits = (setting >> 1) & 7;
  const size_t piece = piece_bits < 4 ? piece_bits + 1 : size_t{1} << (4 * (piece_bits - 3));
  const size_t limit = static_cast<size_t>(setting >> 4) * 4096;

  std::string out;
  bool failed = false;
  while (!body.empty()) {
    const size_t take = std::min(piece, body.size());
    base::Status st = decoder->Feed(body.substr(0, take), out, limit);
    if (limit != 0 && out.size() > limit) __builtin_trap();
    body.remove_prefix(take);
    if (!st) {
      failed = true;
      break;
    }
  }
  if (!failed) (void)decoder->Finish();
  if (limit != 0 && out.size() > limit) __builtin_trap();
  return 0;
}
