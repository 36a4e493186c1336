// TCP on 127.0.0.1 for tests and their servers: a client connection to a local port, and a port
// that nothing listens on. Plain functions, callable from any thread.
#pragma once

#include <chrono>
#include <utility>

#include "internal/base/result.h"

namespace testsupport {

// An owned socket (or any file descriptor), closed when the object goes away.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A blocking TCP connection to 127.0.0.1:`port`, close-on-exec, whose every read and write gives
// up after `io_limit` (SO_RCVTIMEO, SO_SNDTIMEO). Fails with "connect 127.0.0.1:<port>: <reason>"
// (or "socket: <reason>").
base::Result<ScopedFd> ConnectLoopback(int port, std::chrono::milliseconds io_limit);

// A port of 127.0.0.1 that was free a moment ago: bound to port 0, then released. A connection to
// it is refused unless another process has taken the port since. 0 when no port could be bound.
int UnusedLoopbackPort();

}  // namespace testsupport
