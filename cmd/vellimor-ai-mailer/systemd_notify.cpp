/*
 * Sends short state texts as single datagrams to a local socket found through the environment, and
 * runs a detached thread that sends the watchdog ping through the same function. The thread's only
 * link with the working code is the progress time kept in base, which it reads before each ping.
 */
#include "cmd/vellimor-ai-mailer/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/progress.h"

namespace mailer {

bool NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  size_t len = std::strlen(path);
  sockaddr_un addr{};
  // A path that fills sun_path completely is refused too, which leaves room for a closing NUL.
  if (len >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, len);
  // "@name" is a socket in the abstract namespace: a leading NUL on the wire.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // Counts only the bytes in use: in an abstract name trailing NULs would be significant and name
  // another socket.
  socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

bool StartWatchdog(std::chrono::nanoseconds stall_limit) {
  const char* usec_text = std::getenv("WATCHDOG_USEC");
  if (usec_text == nullptr) return false;
  if (const char* pid_text = std::getenv("WATCHDOG_PID"); pid_text != nullptr) {
    if (std::strtoll(pid_text, nullptr, 10) != static_cast<long long>(::getpid())) return false;
  }
  long long usec = std::strtoll(usec_text, nullptr, 10);
  if (usec <= 0) return false;
  // Counts as the first progress, so the stall limit is measured from here.
  base::RecordProgress();

  // WATCHDOG_USEC=30000000 gives a ping every 15 s.
  const auto period = std::chrono::microseconds(usec) / 2;
  std::thread([period, stall_limit] {
    for (;;) {
      if (base::SinceLastProgress() <= stall_limit) NotifyServiceManager("WATCHDOG=1");
      std::this_thread::sleep_for(period);
    }
  }).detach();
  return true;
}

}  // namespace mailer
