/*
 * Starts a program for a test with posix_spawn, gathers its two output streams through pipes and
 * reaps it. Start prepares the pipes, signal settings and environment and hands back a
 * ChildProcess. The waits then share Pump, which polls and drains both pipes into out_ and err_,
 * and TryReap, which records the end in status_. A descriptor of -1 means that stream is over; a
 * set status_ means the pid is no longer ours to signal or wait for.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/file.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// An exit with code 2 becomes Exited(2), a death by SIGTERM Killed(15). A status that is neither
// is given as signal 0.
ExitStatus Decode(int wstatus) {
  if (WIFEXITED(wstatus)) return ExitStatus::Exited(WEXITSTATUS(wstatus));
  return ExitStatus::Killed(WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
}

// The result points into `items`, which must outlive it and stay unchanged until the spawn; the
// final null ends the list.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> ptrs;
  for (std::string& s : items) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// Resetting to -1 makes a second call harmless and is the mark by which the waits see that a
// stream has ended.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what can be read without blocking; closes the descriptor at end of stream.
void Drain(int& fd, std::string& into) {
  char buf[4096];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      CloseFd(fd);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Start made the read ends non-blocking, so an empty pipe whose writer is still alive ends
      // up here instead of hanging the test.
      return;
    } else {
      CloseFd(fd);
    }
  }
}

}  // namespace

// Names are compared whole, up to the '='. With extra {"TZ=UTC"}, an inherited "TZ=CET" is dropped
// and "TZ=UTC" appended, while "TZDIR=/x" stays.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const std::string& x) { return name_of(x) == name_of(entry); });
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string ToString(const ExitStatus& status) {
  if (status.exited) return "exit status " + std::to_string(status.code);
  return "killed by signal " + std::to_string(status.signal);
}

base::Result<ChildProcess> ChildProcess::Start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const SpawnOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps these pipes out of children that other tests spawn at the same time; the
  // dup2 actions below clear the flag on the child's own copies.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::ErrnoError("pipe", program, errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // The close calls may overwrite errno, so it is saved first.
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return base::ErrnoError("pipe", program, e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string input = options.stdin_path.empty() ? "/dev/null" : options.stdin_path;
  // File actions run in the order added: a relative stdin_path is opened before the change of
  // directory, so it is resolved against the caller's directory.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The strings must be complete before Pointers takes their addresses, since adding one later
  // could move them.
  std::vector<std::string> argv_items{program};
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  std::vector<std::string> env_items = EnvironmentWith(options.extra_env);
  std::vector<char*> argv = Pointers(argv_items);
  std::vector<char*> envp = Pointers(env_items);

  pid_t pid = -1;
  // posix_spawn does no PATH search, and it returns the error number itself instead of setting
  // errno.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends are closed next, whether or not the spawn worked: while it held them,
  // the streams would not end when the child exits.
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return base::ErrnoError("posix_spawn", program, rc);
  }
  ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

  ChildProcess child;
  child.pid_ = pid;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return child;
}

// std::exchange leaves `other` with no pid, descriptors or status, so its destructor neither kills
// the child nor closes the pipes.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held until now is killed and reaped before its pid is overwritten.
    Release();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() {
  // Once a child is reaped its pid may belong to another process, so only one without a status is
  // killed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    status_ = Decode(wstatus);
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

bool ChildProcess::Pump(Clock::time_point deadline) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  // Rounding up turns the last 0.3 ms into 1 ms; rounding down would give a timeout of 0 and a
  // busy loop until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative timeout would make poll wait for ever, so a passed deadline becomes 0. The cap of
  // an hour keeps the value within int; the callers loop anyway.
  int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000 * 60 * 60));
  int ready = ::poll(fds, n, timeout);
  if (ready < 0 && errno != EINTR) return false;
  // Both are drained whichever was ready, so a child cannot stall on a full pipe for one stream
  // while the test waits on the other.
  Drain(out_fd_, out_);
  Drain(err_fd_, err_);
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool ChildProcess::TryReap() {
  // waitpid hands out a child's status once, so later calls are answered from the stored one.
  if (status_) return true;
  if (pid_ <= 0) return false;
  int wstatus = 0;
  pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
  if (r == pid_) status_ = Decode(wstatus);
  return status_.has_value();
}

bool ChildProcess::WaitForText(Stream stream, std::string_view text,
                               std::chrono::milliseconds limit) {
  const std::string& buf = stream == Stream::kStdout ? out_ : err_;
  const int& fd = stream == Stream::kStdout ? out_fd_ : err_fd_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The whole buffer is searched each time, so text split over two reads is found, and text that
    // arrived before the call matches at once.
    if (buf.find(text) != std::string::npos) return true;
    if (fd < 0 || Clock::now() >= deadline) return false;
    Pump(deadline);
  }
}

void ChildProcess::CloseStream(Stream stream) {
  CloseFd(stream == Stream::kStdout ? out_fd_ : err_fd_);
}

bool ChildProcess::Signal(int sig) {
  // A child that has exited but is not yet reaped keeps its pid as a zombie, so the signal is
  // accepted and the result is true.
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (TryReap()) {
      // Whatever the child wrote is in the pipes by now; the end of stream follows at once unless
      // a process it left behind still holds them.
      while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) Pump(deadline);
      // The status is returned even if a stream is still open at the limit; out() and err() then
      // hold what came until then.
      return status_;
    }
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Woken by output or by the end of the streams at exit; the step bounds how late a child that
    // closed its streams early is noticed.
    auto step = std::min(deadline, now + std::chrono::milliseconds(50));
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      Pump(step);
    } else {
      ::poll(nullptr, 0, 5);
    }
  }
}

}  // namespace testsupport
