// Test support for the tests of this folder: messages written line by line. Header only; test
// code only.
#pragma once

#include <string>
#include <vector>

namespace mail {

// Lines joined with CR LF, as mail travels; the last line gets none.
inline std::string Crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

}  // namespace mail
