// The two line forms of the logger, as pure functions so they can be compared byte for byte.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/logger/logger.h"

namespace logger {

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// The text form of a value (before quoting).
std::string RenderValue(const Value& value);

// The text between double quotes with the escapes of the quoted form below, always quoted (the %q
// of error messages).
std::string Quote(std::string_view text);

// A rendered value as it appears after "key=": bare when it holds only ASCII letters, digits and
// - . / @ ^ _ +; nothing when empty; otherwise double-quoted with escapes.
std::string QuoteText(std::string_view text);

// RFC 3339 to whole seconds in the local time zone: 2025-03-01T10:15:00+01:00, or ...Z at UTC.
std::string FormatRfc3339(std::chrono::system_clock::time_point t);

// time="..." level=info msg="..." key=value ...\n
std::string PlainLine(Level level, std::chrono::system_clock::time_point t, std::string_view message,
                      const LogFields& fields);

// ESC[36mINFO ESC[0m[<stamp>] <message padded to 44> + fields with coloured names + \n.
// With full_timestamp the stamp is the RFC 3339 time; otherwise `elapsed_seconds`, zero-padded to
// at least four digits.
std::string TerminalLine(Level level, bool full_timestamp, std::chrono::system_clock::time_point t,
                         long elapsed_seconds, std::string_view message, const LogFields& fields);

}  // namespace logger

// Test-only hooks: which descriptors stand for standard output and standard error, and back to the
// state of process start (threshold info, standard error, no full time stamps).
namespace logger::testing {
void Reset(int stdout_fd = 1, int stderr_fd = 2);
}
