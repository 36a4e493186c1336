// The process-wide logger. Every event is one line: a level, a fixed message and named fields,
// written under one lock so that lines from different threads never mix. Until Init the threshold
// is info, the output standard error, and the terminal form shows seconds since start; Init sets
// the threshold, optionally fans the output to standard output plus an append-only log file, and
// switches to full RFC 3339 time stamps. A line that cannot be written to a destination (a full
// disk, standard output whose reader has gone while SIGPIPE is ignored) is reported on standard
// error with "Failed to write to log, <error>"; the other destination still gets it. All functions
// may be called from any thread; Init is called once, on the main thread, before other threads
// exist.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/result.h"

namespace logger {

enum class Level { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// One field value: text, signed integer, 32-bit float, boolean, duration, error, list of text or
// mapping of text to text.
class Value {
 public:
  using Storage = std::variant<std::string, int64_t, float, bool, base::Duration, base::Error,
                               std::vector<std::string>, std::map<std::string, std::string>>;

  Value(std::string s) : v_(std::move(s)) {}  // NOLINT: implicit by design, as are the others
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(float f) : v_(f) {}
  Value(double d) : v_(static_cast<float>(d)) {}
  template <typename Rep, typename Ratio>
  Value(std::chrono::duration<Rep, Ratio> d)
      : v_(std::chrono::duration_cast<base::Duration>(d)) {}
  Value(base::Error e) : v_(std::move(e)) {}
  Value(std::vector<std::string> l) : v_(std::move(l)) {}
  Value(std::map<std::string, std::string> m) : v_(std::move(m)) {}

  const Storage& storage() const { return v_; }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }

 private:
  Storage v_;
};

using LogFields = std::map<std::string, Value>;

// A set of fields bound to the process-wide logger, used at once to write one event.
class LogEntry {
 public:
  explicit LogEntry(LogFields fields) : fields_(std::move(fields)) {}

  void Debug(std::string_view message) const;
  void Info(std::string_view message) const;
  void Warn(std::string_view message) const;
  void Error(std::string_view message) const;

  const LogFields& fields() const { return fields_; }

 private:
  LogFields fields_;
};

// Configures threshold, output and line format. The level name is matched without regard to case
// ("warn" and "warning" both mean warning). An invalid name leaves everything as it was; a log file
// that cannot be opened leaves the new threshold in place and the output and format as they were.
base::Status Init(std::string_view level, const std::string& filePath);

// Opens the log file again, for log rotation: the file at the configured path (created with the
// same mode as by Init if the old one was renamed away) takes the following lines, in append mode,
// and the old descriptor is closed. Safe while other threads log: a line goes whole to one of the
// two files. Returns the path reopened, or nullopt when no log file is configured (nothing
// changes). When the path cannot be opened, the error is returned and the old file stays in use.
base::Result<std::optional<std::string>> ReopenFile();

LogEntry WithError(const base::Error& err);
LogEntry WithField(std::string key, Value value);
LogEntry WithFields(const LogFields& fields);

// True when an event of `level` would be written; callers may use it to skip costly field values.
bool Enabled(Level level);

// Writes one event (the building block of everything above).
void Write(Level level, std::string_view message, const LogFields& fields);

// The message of Debug/Info/Error(args...): each argument's text form, joined with nothing between
// them, except a space between two neighbours of which neither is text.
std::string JoinArgs(const std::vector<Value>& args);

template <typename... Args>
void Debug(const Args&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, JoinArgs({Value(args)...}), {});
}
template <typename... Args>
void Info(const Args&... args) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, JoinArgs({Value(args)...}), {});
}
template <typename... Args>
void Error(const Args&... args) {
  if (Enabled(Level::kError)) Write(Level::kError, JoinArgs({Value(args)...}), {});
}

}  // namespace logger
