// Test support for the tests of this folder: the lines of text that an encoder wrote. Header only;
// test code only.
#pragma once

#include <string>
#include <vector>

namespace mime {

// `text` split at each CR LF; the text after the last one is the last line.
inline std::vector<std::string> CrlfLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 2;
  }
}

}  // namespace mime
