#include "internal/logger/logger.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "internal/base/file.h"
#include "internal/logger/format.h"

namespace logger {
namespace {

// Where lines go. Without a log file: standard error alone; with one: standard output, then the
// file.
struct Output {
  int stdout_fd = STDOUT_FILENO;
  int stderr_fd = STDERR_FILENO;
  int file_fd = -1;
  std::string file_path;
};

struct Formatter {
  bool full_timestamp = false;
  std::optional<bool> terminal;  // decided at the formatter's first line
};

struct State {
  std::mutex mu;
  Output output;        // guarded by mu
  Formatter formatter;  // guarded by mu
};

// The state is never destroyed: threads that are still running while the process exits (the
// processing task is not joined at shutdown) may log until the very end.
State& TheState() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* state = ::new (storage) State();
  return *state;
}

std::atomic<int> g_threshold{static_cast<int>(Level::kInfo)};

std::chrono::steady_clock::time_point ProcessStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
// Taken during static initialisation, so that it is close to the start of the process.
[[maybe_unused]] const auto kProcessStartAtInit = ProcessStart();

// Level names are compared after lower-casing in full Unicode; the only non-ASCII characters whose
// lower case is ASCII are U+0130 (to i) and the Kelvin sign U+212A (to k).
std::string LowerLevelText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      i += 1;
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Level> ParseLevel(std::string_view text) {
  struct Name {
    std::string_view name;
    Level level;
  };
  static constexpr Name kNames[] = {
      {"panic", Level::kPanic},  {"fatal", Level::kFatal},     {"error", Level::kError},
      {"warn", Level::kWarning}, {"warning", Level::kWarning}, {"info", Level::kInfo},
      {"debug", Level::kDebug},  {"trace", Level::kTrace},
  };
  const std::string lower = LowerLevelText(text);
  for (const Name& n : kNames) {
    if (n.name == lower) return n.level;
  }
  return std::nullopt;
}

bool IsTerminal(int fd) {
  termios attrs{};
  return ::tcgetattr(fd, &attrs) == 0;
}

// One write() per line; only a partial write or an interrupted call makes it loop.
base::Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", name, errno);
    }
    if (n == 0) return base::Error{"write " + std::string(name) + ": short write"};
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

void ReportWriteFailure(const Output& out, const base::Error& err) {
  const std::string notice = "Failed to write to log, " + err.message + "\n";
  (void)WriteAll(out.stderr_fd, notice, "/dev/stderr");
}

// Each destination is written on its own: a standard output that fails (a full disk, a reader that
// has gone) costs the line there, never the log file's copy. Every failure gets its notice.
void WriteLine(const Output& out, std::string_view line) {
  if (out.file_fd < 0) {
    if (auto st = WriteAll(out.stderr_fd, line, "/dev/stderr"); !st) {
      ReportWriteFailure(out, st.error());
    }
    return;
  }
  if (auto st = WriteAll(out.stdout_fd, line, "/dev/stdout"); !st) {
    ReportWriteFailure(out, st.error());
  }
  if (auto st = WriteAll(out.file_fd, line, out.file_path); !st) {
    ReportWriteFailure(out, st.error());
  }
}

int OpenLogFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

bool Enabled(Level level) {
  return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view message, const LogFields& fields) {
  if (!Enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - ProcessStart());

  State& s = TheState();
  std::lock_guard lock(s.mu);
  if (!s.formatter.terminal.has_value()) {
    s.formatter.terminal = s.output.file_fd < 0 && IsTerminal(s.output.stderr_fd);
  }
  const std::string line = *s.formatter.terminal
                               ? TerminalLine(level, s.formatter.full_timestamp, now,
                                              static_cast<long>(elapsed.count()), message, fields)
                               : PlainLine(level, now, message, fields);
  WriteLine(s.output, line);
}

base::Status Init(std::string_view level, const std::string& filePath) {
  const std::optional<Level> parsed = ParseLevel(level);
  if (!parsed) return base::Error{"invalid log level: " + Quote(level)};
  g_threshold.store(static_cast<int>(*parsed), std::memory_order_relaxed);

  State& s = TheState();
  std::lock_guard lock(s.mu);
  if (!filePath.empty()) {
    int fd = OpenLogFile(filePath);
    if (fd < 0) return base::ErrnoError("open", filePath, errno);
    if (s.output.file_fd >= 0) ::close(s.output.file_fd);
    s.output.file_fd = fd;
    s.output.file_path = filePath;
  }
  s.formatter = Formatter{.full_timestamp = true, .terminal = std::nullopt};
  return base::Ok();
}

base::Result<std::optional<std::string>> ReopenFile() {
  State& s = TheState();
  // Under the line lock: a line being written by another thread goes whole to the old file or
  // whole to the new one.
  std::lock_guard lock(s.mu);
  if (s.output.file_fd < 0) return std::optional<std::string>();
  int fd = OpenLogFile(s.output.file_path);
  if (fd < 0) return base::ErrnoError("open", s.output.file_path, errno);
  ::close(std::exchange(s.output.file_fd, fd));
  return std::optional<std::string>(s.output.file_path);
}

void LogEntry::Debug(std::string_view message) const { Write(Level::kDebug, message, fields_); }
void LogEntry::Info(std::string_view message) const { Write(Level::kInfo, message, fields_); }
void LogEntry::Warn(std::string_view message) const { Write(Level::kWarning, message, fields_); }
void LogEntry::Error(std::string_view message) const { Write(Level::kError, message, fields_); }

LogEntry WithError(const base::Error& err) { return LogEntry(LogFields{{"error", Value(err)}}); }

LogEntry WithField(std::string key, Value value) {
  LogFields fields;
  fields.emplace(std::move(key), std::move(value));
  return LogEntry(std::move(fields));
}

LogEntry WithFields(const LogFields& fields) { return LogEntry(fields); }

std::string JoinArgs(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i].is_text() && !args[i - 1].is_text()) out += ' ';
    out += RenderValue(args[i]);
  }
  return out;
}

namespace testing {

void Reset(int stdout_fd, int stderr_fd) {
  g_threshold.store(static_cast<int>(Level::kInfo), std::memory_order_relaxed);
  State& s = TheState();
  std::lock_guard lock(s.mu);
  if (s.output.file_fd >= 0) ::close(s.output.file_fd);
  s.output = Output{.stdout_fd = stdout_fd, .stderr_fd = stderr_fd, .file_fd = -1, .file_path = {}};
  s.formatter = Formatter{};
}

}  // namespace testing
}  // namespace logger
