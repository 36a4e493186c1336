/*
 * Both functions hold their socket in a ScopedFd, so an early error return closes it without
 * further code. LoopbackAddress supplies the address to connect to or to bind; a port of 0 lets
 * the kernel choose one.
 */
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace testsupport {
namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  // Without this check a self-move would close the descriptor that the object keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<ScopedFd> ConnectLoopback(int port, std::chrono::milliseconds io_limit) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::Error{std::string("socket: ") + std::strerror(errno)};
  // Split into whole seconds and the rest: 1500 ms is 1500000 us, so 1 s and 500000 us. A limit of
  // zero would switch the timeouts off.
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(io_limit).count();
  timeval limit{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr = LoopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Error{"connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno)};
  }
  return fd;
}

int UnusedLoopbackPort() {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  // getsockname overwrites addr with the port that bind was given, in network byte order.
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
