// Process environment changed for the lifetime of an object and put back afterwards: a variable
// (SSL_CERT_FILE, a proxy), or the time zone. The environment is process-wide: for tests that run
// one at a time and start no thread that reads it meanwhile.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace testsupport {

// Sets `name` to `value`, or unsets it when `value` is null; the destructor restores the value it
// had before, or unsets it again.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets TZ to `tz` and applies it (tzset), and back. A POSIX rule such as "CET-1CEST,M3.5.0,
// M10.5.0/3" or "XYZ-05:30" needs no zone files.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    env_.emplace("TZ", tz);
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    env_.reset();  // TZ as it was, then applied
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace testsupport
