/*
 * Reads and replaces whole files with plain system calls and reports failures as texts built by
 * ErrnoError. ReplaceFile depends on its order: temporary file, mode, content, fsync, close,
 * rename, directory fsync. Until the rename, a failure leaves the target as it was.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += std::strerror(err);
  return Error{std::move(m)};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  // Beside the target, since rename cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create", temp, errno);
  const auto fail = [&](std::string_view op, const std::string& what) -> Status {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return ErrnoError(op, what, err);
  };
  // mkostemp makes the file 0600; the wanted mode is set before any byte is written.
  if (::fchmod(fd, mode) != 0) return fail("chmod", temp);
  // A short write only advances done; the loop sends the rest.
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", temp);
    }
    done += static_cast<size_t>(n);
  }
  // Without this, a crash after the rename could leave the new name on incomplete data.
  if (::fsync(fd) != 0) return fail("fsync", temp);
  if (::close(fd) != 0) {
    // Keeps fail from closing the descriptor again: its number may by then belong to a file
    // another thread opened.
    fd = -1;
    return fail("close", temp);
  }
  fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", path);
  // The rename itself is durable only once the directory is.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the path already names the new content, even when an error is returned.
  if (dfd < 0) return ErrnoError("open", dir, errno);
  const int synced = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (synced != 0) return ErrnoError("fsync", dir, err);
  return Ok();
}

}  // namespace base
