/*
 * Runs servers and their helper programs for tests under an unprivileged account, and inspects
 * them through Linux's /proc. UnprivilegedAccount chooses the account, TreeReachableBy and
 * GiveTree make files usable for it, and SpawnDaemon forks and execs under it. RunHelper adds a
 * bounded wait for programs that end by themselves, while StopDaemonTree ends one that keeps
 * running, with its descendants. The pid is the only handle: whoever gets one from SpawnDaemon
 * must have it reaped once, through WaitForExit or StopDaemonTree.
 */
#include "testing/server_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "testing/loopback.h"
#include "testing/process.h"

#ifndef VELLIMOR_SERVERS_DIR
#error "VELLIMOR_SERVERS_DIR must name the directory scripts/setup unpacks the servers into"
#endif

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The strings must stay alive and unchanged until the child has called execve, which needs the
// closing null.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The pids whose parent is in `parents`, from /proc/<pid>/stat ("pid (comm) state ppid ...").
std::vector<pid_t> ChildrenOf(const std::set<pid_t>& parents) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // Only the all-digit names in /proc are processes.
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      continue;
    }
    // A process may end between the listing and this read; the text is then empty, has no ')' and
    // is skipped.
    std::string stat = ReadFileOrEmpty("/proc/" + name + "/stat");
    // The command name may itself hold spaces and parentheses, so the fields are counted from the
    // last ')': "12 (a) b) S 7" gives state S and parent 7.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && parents.count(static_cast<pid_t>(ppid)) > 0) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// `root` and all of its descendants.
std::vector<pid_t> Tree(pid_t root) {
  // Breadth first, with one scan of /proc per generation. A pid enters the next frontier only when
  // it is new to `all`, so the loop ends. This is a snapshot: a process whose parent has already
  // exited hangs under another parent and is not found.
  std::set<pid_t> all = {root};
  std::set<pid_t> frontier = {root};
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (pid_t child : ChildrenOf(frontier)) {
      if (all.insert(child).second) next.insert(child);
    }
    frontier = std::move(next);
  }
  return {all.begin(), all.end()};
}

// Accepts an absolute path of at most 48 bytes made of letters, digits and "/._-".
bool UsableTempRoot(const std::string& root) {
  if (root.empty() || root[0] != '/' || root.size() > 48) return false;
  for (char c : root) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '_' &&
        c != '-') {
      return false;
    }
  }
  // A root test run hands the server to another account, so each directory on the way up must be
  // searchable by others. For "/tmp/x" that is /tmp/x, then /tmp.
  if (::geteuid() == 0) {
    std::filesystem::path p(root);
    for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
  }
  return true;
}

}  // namespace

// The environment variable wins over the directory compiled in; an empty one counts as unset.
std::string UnpackedServersDir() {
  const char* env = std::getenv("VELLIMOR_SERVERS_DIR");
  return env != nullptr && *env != '\0' ? env : VELLIMOR_SERVERS_DIR;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // Directories are ruled out by S_ISREG, because for them X_OK means search permission.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool ValidServerUserName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    // The cast matters: a negative char passed to islower or isdigit is undefined behaviour.
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Refuses control bytes such as tab and line feed, and DEL. Quotes, backslashes and bytes from
// 0x80 up pass, the last because of the unsigned cast.
bool ValidServerPassword(const std::string& password) {
  return !password.empty() && std::all_of(password.begin(), password.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  });
}

// `launch` runs at least once and sets `retry` when its failure is worth another attempt. With
// attempts = 3, a third failure is returned even if it asks for a retry.
base::Status LaunchWithRetries(int attempts,
                               const std::function<base::Status(bool& retry)>& launch) {
  for (int attempt = 1;; ++attempt) {
    // Reset for each attempt, so an earlier request does not carry over to a failure that did not
    // ask.
    bool retry = false;
    base::Status s = launch(retry);
    if (s || !retry || attempt >= attempts) return s;
  }
}

base::Result<DaemonAccount> UnprivilegedAccount() {
  DaemonAccount account;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return base::Error{"no account \"nobody\" to run the server as"};
    const group* nogroup = ::getgrnam("nogroup");
    account.uid = nobody->pw_uid;
    // Systems without a group "nogroup" fall back to the primary group of nobody.
    account.gid = nogroup != nullptr ? nogroup->gr_gid : nobody->pw_gid;
    account.user = "nobody";
    // getgrgid may overwrite the static record `nogroup` points to, so the gid was copied out
    // first and that pointer is not used after this.
    const group* g = ::getgrgid(account.gid);
    account.group = g != nullptr ? g->gr_name : "nogroup";
    account.switch_to = true;
    return account;
  }
  const passwd* me = ::getpwuid(::geteuid());
  const group* my_group = ::getgrgid(::getegid());
  if (me == nullptr || my_group == nullptr) {
    return base::Error{"the current uid/gid has no name; the server needs one"};
  }
  account.uid = me->pw_uid;
  account.gid = my_group->gr_gid;
  account.user = me->pw_name;
  account.group = my_group->gr_name;
  return account;
}

// Returns only after the exec has succeeded or failed, so a pid means the program is running or
// has run; failures before that come back as errors with the child reaped.
base::Result<pid_t> SpawnDaemon(const DaemonCommand& command, const DaemonAccount& account) {
  // Everything the child needs is built before fork: between fork and exec only async-signal-safe
  // calls are made (the test process may have threads).
  std::vector<std::string> argv_s = {command.program};
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_s = EnvironmentWith(command.extra_env);
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);

  // Both files are opened here, with the test's rights and relative to its directory, before the
  // child changes either.
  int in = ::open(command.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::ErrnoError("open", command.stdin_path, errno);
  // O_APPEND keeps the output of earlier launches and lets stdout and stderr share the file
  // without overwriting each other.
  int out = ::open(command.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::ErrnoError("open", command.output_path, err);
  }
  // A file newly created with 0644 is writable only by its owner, so ownership is passed on for a
  // server that opens it again by name.
  if (account.switch_to && ::fchown(out, account.uid, account.gid) != 0) {
    int err = errno;
    ::close(in);
    ::close(out);
    return base::ErrnoError("fchown", command.output_path, err);
  }
  // The child reports a failed exec through this pipe; a successful exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in);
    ::close(out);
    return base::ErrnoError("pipe2", command.program, err);
  }

  // Taken before the fork, for the child to compare with getppid.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // exec resets handlers but leaves ignored signals ignored, so a test that ignores SIGPIPE
    // would otherwise pass that on.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    int step = 0;
    // The copies made by dup2 lack O_CLOEXEC, so 0, 1 and 2 survive the exec while the originals
    // close.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) step = 1;
    if (step == 0 && !command.cwd.empty() && ::chdir(command.cwd.c_str()) != 0) step = 2;
    // The uid goes last, since changing groups needs the root rights that setuid gives up.
    // setgroups drops the supplementary groups inherited from root.
    if (step == 0 && account.switch_to &&
        (::setgroups(1, &account.gid) != 0 || ::setgid(account.gid) != 0 ||
         ::setuid(account.uid) != 0)) {
      step = 3;
    }
    // This follows the account switch because the kernel clears the parent-death signal when
    // credentials change. The signal covers only deaths after prctl, so getppid shows whether the
    // parent had already gone.
    if (step == 0 && command.own_process_group &&
        (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 ||
         ::getppid() != parent)) {
      step = 4;
    }
    if (step == 0) ::execve(command.program.c_str(), argv.data(), envp.data());
    // execve returns only on failure, so step 0 here means 5. A missing program sends {5, ENOENT},
    // which the parent reports as an execve error. The child then leaves by _exit, which does not
    // flush stdio buffers copied from the parent.
    int codes[2] = {step == 0 ? 5 : step, errno};
    (void)!::write(report[1], codes, sizeof codes);
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(in);
  ::close(out);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return base::ErrnoError("fork", command.program, fork_errno);
  }
  int codes[2] = {0, 0};
  ssize_t n;
  do {
    // Blocks until the child reports or its exec closes the pipe. The parent's own write end had
    // to be closed above, or the end of stream would never come.
    n = ::read(report[0], codes, sizeof codes);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof codes)) {
    // The failed child is about to exit; reaping it here leaves no zombie, as the caller gets no
    // pid.
    WaitForExit(pid, 5s);
    static constexpr const char* kSteps[] = {"", "dup2", "chdir", "setuid", "setpgid", "execve"};
    return base::ErrnoError(kSteps[codes[0]], command.program, codes[1]);
  }
  return pid;
}

base::Status RunHelper(const DaemonCommand& command, const DaemonAccount& account,
                       std::chrono::milliseconds limit) {
  auto pid = SpawnDaemon(command, account);
  if (!pid) return pid.error();
  std::optional<int> status = WaitForExit(*pid, limit);
  std::string what = std::filesystem::path(command.program).filename().string();
  // On a timeout the helper is killed and then reaped, so its pid does not outlive the call.
  if (!status) {
    ::kill(*pid, SIGKILL);
    WaitForExit(*pid, 5s);
    return base::Error{what + ": no exit within " + std::to_string(limit.count()) + " ms"};
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return base::Ok();
  // The tail of the output file goes into the message, so a test failure shows the helper's own
  // complaint.
  return base::Error{what + ": " + DescribeWaitStatus(*status) + ": " +
                     TailLines(ReadFileOrEmpty(command.output_path), 10)};
}

// Gives the raw wait status and thereby reaps the child, so a second call for the same pid yields
// -1. The child is checked before the clock: a limit of 0 still collects one that has already
// exited.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;  // not our child any more: nothing to wait for
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void StopDaemonTree(pid_t pid, std::chrono::milliseconds limit) {
  // kill treats 0 and negative numbers as process groups, which could hit the test itself.
  if (pid <= 0) return;
  // The tree is read before any signal is sent: once the parent dies, its children move to another
  // parent and could not be found from `pid`.
  std::vector<pid_t> tree = Tree(pid);
  for (pid_t p : tree) ::kill(p, SIGTERM);
  bool reaped = WaitForExit(pid, limit).has_value();
  // The descendants get a limit of their own, so the whole call can take longer than `limit`.
  auto deadline = Clock::now() + limit;
  // The children were told too; a child that ignores SIGTERM is killed once the bound has passed.
  while (true) {
    bool any = false;
    // waitpid works only for direct children, so /proc is asked about the deeper ones.
    for (pid_t p : tree) any = any || (p != pid && ProcessAlive(p));
    if (!any || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  for (pid_t p : tree) {
    if (p != pid && ProcessAlive(p)) ::kill(p, SIGKILL);
  }
  // Only a daemon that was not reaped is signalled again; after reaping, its pid could belong to
  // another process.
  if (!reaped) {
    ::kill(pid, SIGKILL);
    WaitForExit(pid, limit);
  }
}

// In "12 (x) Z 7" the state stands two characters after the last ')'. A zombie (Z) or dead (X)
// process counts as gone, as does one without a stat file.
bool ProcessAlive(pid_t pid) {
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// Works in two steps: collect the inodes of the sockets listening on `port` at whatever address,
// then look for one among the descriptors of `pid`. Sockets held only by its children do not
// count.
bool ProcessListensOn(pid_t pid, int port) {
  // Lines of "sl local_address rem_address st ... inode": local address "<hex ip>:<hex port>",
  // state 0A is LISTEN, the inode is the tenth field.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFileOrEmpty(table));
    std::string line;
    // The first line holds the column headings.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmit >> uid >>
            timeout >> inode)) {
        continue;
      }
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // Ports are in hexadecimal: "0100007F:1538" is port 5432.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  // If the directory cannot be read, for lack of permission or because the process has ended, the
  // loop has no entries and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
    // "socket:[12345]" has 14 characters: 8 before the number and one after it, so substr(8, 5)
    // gives "12345".
    if (inodes.count(target.substr(8, target.size() - 9)) > 0) return true;
  }
  return false;
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  // WaitForExit's -1 is neither an exit nor a signal and ends up here as "wait status -1".
  return "wait status " + std::to_string(status);
}

base::Result<std::string> ReadGreeting(int port, std::chrono::milliseconds limit) {
  auto fd = ConnectLoopback(port, limit);
  if (!fd) return fd.error();
  std::string line;
  char c;
  // The bound stops a peer that sends without ever ending the line.
  while (line.size() < 4096) {
    ssize_t n = ::recv(fd->get(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // An end of stream or an error before the line feed discards the partial line and leads to the
    // error below.
    if (n <= 0) break;
    if (c == '\n') {
      // "220 ready\r\n" is returned as "220 ready".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line += c;
  }
  return base::Error{"no greeting on 127.0.0.1:" + std::to_string(port)};
}

std::string DaemonTempRoot() {
  const char* env = std::getenv("TMPDIR");
  std::string root = env != nullptr ? env : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // An unset TMPDIR gives an empty string, which is refused like any other unusable value, so /tmp
  // is used.
  return UsableTempRoot(root) ? root : "/tmp";
}

// open applies `mode` through the umask, and only to a new file, so fchmod sets it exactly at the
// end: 0640 under umask 077 starts as 0600 and finishes as 0640.
base::Status WriteFileWithMode(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  size_t done = 0;
  // write may take only part of the data; the loop goes on from `done`.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::ErrnoError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return base::Ok();
}

namespace {

// Whether `account` may pass through the directory `path` (search permission).
bool Traversable(const std::string& path, const DaemonAccount& account) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Just one permission class applies: an owner without the search bit is refused even if others
  // have it. Comparing one gid is enough because SpawnDaemon gives the child that group alone.
  if (st.st_uid == account.uid) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == account.gid) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

}  // namespace

// Returns `root` itself when the account can pass through it and each directory above it,
// otherwise a copy under `scratch`, which must be reachable by the account.
base::Result<std::string> TreeReachableBy(const std::string& root, const DaemonAccount& account,
                                          const std::string& scratch) {
  if (!account.switch_to) return root;
  bool reachable = true;
  // Made absolute so that parent_path climbs to "/", which is its own parent and ends the loop.
  for (std::filesystem::path p = std::filesystem::absolute(root);; p = p.parent_path()) {
    if (!Traversable(p.string(), account)) reachable = false;
    if (p == p.parent_path()) break;
  }
  if (reachable) return root;
  const std::string copy = scratch + "/unpacked";
  std::error_code ec;
  // Symbolic links are copied as links. No overwrite option is given, so files left in the target
  // by an earlier copy make this fail.
  std::filesystem::copy(
      root, copy,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) return base::Error{"copy " + root + " to " + copy + ": " + ec.message()};
  ::chmod(copy.c_str(), 0755);
  return copy;
}

// Call it after the files are in place, as those root adds later stay root's. lchown changes a
// link itself, not its target, which may lie outside the tree.
base::Status GiveTree(const std::string& dir, const DaemonAccount& account) {
  if (!account.switch_to) return base::Ok();
  if (::lchown(dir.c_str(), account.uid, account.gid) != 0) {
    return base::ErrnoError("chown", dir, errno);
  }
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), account.uid, account.gid) != 0) {
      return base::ErrnoError("chown", it->path().string(), errno);
    }
  }
  // A failed step of the walk ends the loop just as its normal end does; only `ec` tells them
  // apart.
  if (ec) return base::Error{"walk " + dir + ": " + ec.message()};
  return base::Ok();
}

// An unreadable file and an empty one look the same, which suits the /proc readers above, whose
// process may vanish at any time.
std::string ReadFileOrEmpty(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// For "a\nb\nc\n" and 2 lines, pos starts at 5, on the final line feed, then moves to 3 and 1, the
// line feed before "b". One step further the tail begins, and the result is "b\nc".
std::string TailLines(std::string_view text, size_t lines) {
  size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (size_t i = 0; i < lines && pos > 0; ++i) {
    size_t nl = text.rfind('\n', pos - 1);
    // Fewer lines than asked for: the whole text is taken.
    if (nl == std::string_view::npos) {
      pos = 0;
      break;
    }
    pos = nl;
  }
  if (pos > 0) ++pos;
  std::string out(text.substr(pos));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace testsupport
