// ChildProcess: a program started by a test, with standard input from /dev/null (or a file) and
// standard output and standard error captured through pipes that are read incrementally, so that a
// test can wait for a line before it acts (sends a signal, connects). Every wait has a caller-given
// limit and never sleeps for a fixed time. One thread at a time uses an object. The destructor
// kills a child that is still running (SIGKILL, by its pid) and reaps it, so a failing test leaves
// nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace testsupport {

struct ExitStatus {
  bool exited = false;  // true: ended through exit with `code`; false: killed by `signal`
  int code = -1;
  int signal = 0;

  bool operator==(const ExitStatus&) const = default;
  static ExitStatus Exited(int code) { return {true, code, 0}; }
  static ExitStatus Killed(int signal) { return {false, -1, signal}; }
};

// For test failure messages: "exit status 2" or "killed by signal 15".
std::string ToString(const ExitStatus& status);

// This process's environment with `extra` ("NAME=value") added, each replacing an entry of the
// same name: what a child started by a test gets.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

struct SpawnOptions {
  std::string cwd;                     // working directory of the child; empty: the caller's
  std::vector<std::string> extra_env;  // "NAME=value" entries added to, or replacing in, environ
  std::string stdin_path;              // a file read as standard input; empty: /dev/null
};

enum class Stream { kStdout, kStderr };

class ChildProcess {
 public:
  // Starts `program` with argv = {program, args...}. The child starts with no signal blocked and
  // SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE at their default actions, whatever the test's
  // own settings. Fails with the spawn error, e.g. "posix_spawn /x: No such file or directory".
  static base::Result<ChildProcess> Start(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Reads until the stream's output so far contains `text`; false when the stream ends first or
  // `limit` passes.
  bool WaitForText(Stream stream, std::string_view text, std::chrono::milliseconds limit);

  // Sends `sig` to the child (by its pid). False once the child has been reaped.
  bool Signal(int sig);

  // Reads both streams to their end and reaps the child; nullopt when it is still running after
  // `limit`. Once it has returned a status, further calls return the same status.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds limit);

  // Closes the test's read end of `stream` at once: what the child writes there afterwards fails
  // (EPIPE, or SIGPIPE at its default action). Nothing more is read from it.
  void CloseStream(Stream stream);

  // Everything read so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  ChildProcess() = default;
  // Reads whatever is ready, waiting until `deadline` at most for something to happen. Returns
  // false when both streams have ended.
  bool Pump(std::chrono::steady_clock::time_point deadline);
  bool TryReap();
  void Release();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ExitStatus> status_;
};

}  // namespace testsupport
