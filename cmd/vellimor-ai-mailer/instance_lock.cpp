#include "cmd/vellimor-ai-mailer/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/file.h"

namespace mailer {
namespace {

constexpr std::string_view kFallbackDirectory = "/tmp";

// The XDG base directory rules ignore a relative path; so do we, for both variables.
bool UsableDirectory(std::string_view dir) { return !dir.empty() && dir.front() == '/'; }

// FNV-1a, 64 bits: fixed by its definition, so every build agrees on a mailbox's file name.
uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Each part as "<length>:<bytes>", so that no two different settings join to the same text.
void AppendPart(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

base::Error IoError(std::string_view op, const std::string& path, int err) {
  base::Error e = base::ErrnoError(op, path, err);
  e.kind = base::ErrorKind::kIO;
  return e;
}

}  // namespace

std::string InstanceLockDirectory() {
  // systemd joins the folders of several RuntimeDirectory= entries with ':'; ours is the first.
  if (const char* v = std::getenv("RUNTIME_DIRECTORY")) {
    std::string_view first(v);
    first = first.substr(0, first.find(':'));
    if (UsableDirectory(first)) return std::string(first);
  }
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && UsableDirectory(v)) return v;
  return std::string(kFallbackDirectory);
}

std::string InstanceLockFileName(const config::IMAPConfig& cfg) {
  std::string key;
  AppendPart(key, base::AsciiLower(cfg.Server));
  AppendPart(key, std::to_string(cfg.Port));
  AppendPart(key, cfg.Username);
  // RFC 3501 section 5.1: INBOX is case-insensitive; every other name is the server's to judge.
  AppendPart(key, base::EqualsIgnoreCase(cfg.MailboxIn, "INBOX") ? "INBOX" : cfg.MailboxIn);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "vellimor-ai-mailer-";
  const uint64_t h = Fnv1a64(key);
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(h >> shift) & 0xf];
  name += ".lock";
  return name;
}

std::string InstanceLockPath(const config::IMAPConfig& cfg) {
  std::string dir = InstanceLockDirectory();
  if (dir.back() != '/') dir += '/';
  return dir + InstanceLockFileName(cfg);
}

base::Result<InstanceLock> InstanceLock::Acquire(const std::string& path) {
  // The folder may be /tmp, where anyone can plant something at the path first. O_NOFOLLOW: a
  // symbolic link is refused, never followed to a file elsewhere. O_NONBLOCK: opening a FIFO must
  // not wait for a writer; it is refused below. Read-only and without O_TRUNC: the file is never
  // written, so even a file of ours that is not a lock file would come to no harm.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return base::MakeError(base::ErrorKind::kInvalidInput,
                             "lock file " + path + " is a symbolic link");
    }
    return IoError("open lock file", path, err);
  }
  InstanceLock lock(fd, path);  // closes the descriptor on every return below but the last

  struct stat st;
  if (::fstat(fd, &st) != 0) return IoError("stat lock file", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return base::MakeError(base::ErrorKind::kInvalidInput,
                           "lock file " + path + " is not a regular file");
  }
  // Someone else's file could be held locked by them for ever; say so instead of reporting it as
  // another instance of ours.
  if (st.st_uid != ::geteuid()) {
    return base::MakeError(
        base::ErrorKind::kInvalidInput,
        "lock file " + path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }

  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return base::Error{"another instance is already processing this mailbox (lock " + path + ")"};
    }
    return IoError("flock", path, errno);
  }
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace mailer
