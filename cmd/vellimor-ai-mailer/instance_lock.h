// InstanceLock: this process's claim on one mailbox of one server on this host, so that no two
// instances of the service answer the same unread mail. It is an exclusive flock on a file named
// after the mailbox (InstanceLockPath), taken without waiting. Made by Acquire and owned by Run for
// the whole process: the lock lasts as long as the object (or the process) and ends when its
// descriptor is closed. flock belongs to the open file description, so two Acquire calls on the
// same path conflict even within one process. Any one thread. The file holds nothing and is never
// removed: an instance that opened it just before another removed it could then lock the removed
// file while a third locks a new one of the same name.
#pragma once

#include <string>

#include "config/config.h"
#include "internal/base/result.h"

namespace mailer {

// The folder of the lock files: the first entry of $RUNTIME_DIRECTORY (set by systemd's
// RuntimeDirectory=), else $XDG_RUNTIME_DIR, else /tmp. A value that is empty or not an absolute
// path counts as unset.
std::string InstanceLockDirectory();

// "vellimor-ai-mailer-<16 hex digits>.lock": the 64-bit FNV-1a hash of the server (ASCII letters
// in lower case, host names being case-insensitive), the port, the username and mailbox_in (INBOX
// in any case as INBOX, as IMAP treats it). No configured text shows in the name, and the name is
// the same for every build and version of the service on the host.
std::string InstanceLockFileName(const config::IMAPConfig& cfg);

// InstanceLockDirectory() + "/" + InstanceLockFileName(cfg).
std::string InstanceLockPath(const config::IMAPConfig& cfg);

class InstanceLock {
 public:
  // Opens `path` (created with mode 0600 when missing, never truncated, never written, never
  // through a symbolic link) and locks it. Errors:
  //   "another instance is already processing this mailbox (lock <path>)" when a lock is held on it
  //   "open lock file <path>: <strerror>" (kIO) when it cannot be opened or created
  //   "lock file <path> is a symbolic link" (kInvalidInput)
  //   "lock file <path> is not a regular file" (kInvalidInput), e.g. a FIFO or a device (a
  //   directory fails to open: "open lock file <path>: Is a directory")
  //   "lock file <path> belongs to another user (uid <n>)" (kInvalidInput)
  //   "flock <path>: <strerror>" (kIO) for any other failure of the lock itself
  static base::Result<InstanceLock> Acquire(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  const std::string& path() const { return path_; }

 private:
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;  // open, and locked, for the object's lifetime; -1 once moved from
  std::string path_;
};

}  // namespace mailer
