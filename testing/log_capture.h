// LogCapture: for the lifetime of the object the process-wide logger runs at debug level and
// writes its plain lines into an in-memory file, which tests read back as text or as parsed
// events. One at a time per process (the logger is process-wide); the test's own thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/format.h"
#include "internal/logger/logger.h"

namespace testsupport {

// One plain log line: its level, its message and the other fields, values unquoted.
struct LogLine {
  std::string level;
  std::string msg;
  std::map<std::string, std::string> fields;
};

// Parses the `key=value key="quoted \" value"` pairs of a plain log line.
inline std::map<std::string, std::string> ParseLogPairs(std::string_view line) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(line.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          const char e = line[++i];
          value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else {
          value += line[i];
        }
      }
      ++i;
    } else {
      const size_t end = std::min(line.find(' ', i), line.size());
      value = std::string(line.substr(i, end - i));
      i = end;
    }
    out[std::move(key)] = std::move(value);
  }
  return out;
}

// The lines of `text` without their line feeds; an unterminated last line counts too.
inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The value of `key=` in a plain log line, with quoting undone; nullopt when the key is absent.
inline std::optional<std::string> LogField(std::string_view line, const std::string& key) {
  std::map<std::string, std::string> pairs = ParseLogPairs(line);
  auto it = pairs.find(key);
  if (it == pairs.end()) return std::nullopt;
  return it->second;
}

class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    logger::testing::Reset(STDOUT_FILENO, fd_);
    base::Status init = logger::Init("debug", "");
    EXPECT_TRUE(init) << init.error().message;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    logger::testing::Reset();
    ::close(fd_);
  }

  // Everything written so far.
  std::string Text() const {
    std::string out;
    char buf[65536];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  // The raw text of every line, in order.
  std::vector<std::string> RawLines() const { return SplitLines(Text()); }

  std::vector<LogLine> Lines() const {
    std::vector<LogLine> lines;
    for (const std::string& raw : RawLines()) {
      std::map<std::string, std::string> pairs = ParseLogPairs(raw);
      LogLine line;
      line.level = pairs["level"];
      line.msg = pairs["msg"];
      pairs.erase("level");
      pairs.erase("msg");
      pairs.erase("time");
      line.fields = std::move(pairs);
      lines.push_back(std::move(line));
    }
    return lines;
  }

  // The events with message `msg`, in order.
  std::vector<LogLine> Find(std::string_view msg) const {
    std::vector<LogLine> found;
    for (LogLine& line : Lines()) {
      if (line.msg == msg) found.push_back(std::move(line));
    }
    return found;
  }

  // The raw lines of the events with message `msg`, in order.
  std::vector<std::string> Events(std::string_view msg) const {
    std::vector<std::string> found;
    const std::string needle = "msg=\"" + std::string(msg) + "\"";
    const std::string bare = "msg=" + std::string(msg) + " ";
    for (std::string& raw : RawLines()) {
      if (raw.find(needle) != std::string::npos || raw.find(bare) != std::string::npos ||
          raw.ends_with("msg=" + std::string(msg))) {
        found.push_back(std::move(raw));
      }
    }
    return found;
  }

  // The message of every line, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const LogLine& line : Lines()) out.push_back(line.msg);
    return out;
  }

 private:
  int fd_ = -1;
};

}  // namespace testsupport
