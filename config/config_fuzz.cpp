// libFuzzer target for the configuration reader: the input is the text of a configuration file,
// decoded in memory by DecodeConfig (the step of Load after reading the file, before any secret
// reference is resolved, so no file or variable the input names is ever read). Any result is
// fine; nothing may crash, leak, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)config::DecodeConfig(text);
  return 0;
}
