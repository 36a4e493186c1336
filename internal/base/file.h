// Whole-file reads and the error text of failed system calls.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace base {

// "<op> <path>: <strerror(err)>", e.g. "open config.yaml: No such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);

// Reads the whole file. A directory fails with "read <path>: Is a directory".
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
