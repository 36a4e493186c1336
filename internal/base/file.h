// Whole-file reads and replacements, and the error text of failed system calls.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace base {

// "<op> <path>: <strerror(err)>", e.g. "open config.yaml: No such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);

// Reads the whole file. A directory fails with "read <path>: Is a directory".
Result<std::string> ReadFile(const std::string& path);

// Replaces the file at `path` with `content` so that a reader (or a crash) sees either the old
// file or the whole new one, never a part: a temporary file beside it with `mode`, written and
// synced, renamed over `path`, and the directory synced. A symbolic link at `path` is replaced by
// the file, not followed. Errors: "<op> <path>: <strerror>" of the step that failed (the
// temporary file is removed then).
Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace base
