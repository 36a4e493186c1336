// Plumbing shared by the harnesses that run a mail server's daemons straight from its unpacked
// Debian packages (Cyrus, Courier): where scripts/setup unpacked them, the account a daemon runs
// as, starting it with its output in a file, running a helper program to its end, waiting for a
// greeting, launching again on another port, and stopping a daemon and its children by pid. Plain
// functions without shared state, callable from any thread. Failures come back as base::Error
// with the system call and its reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace testsupport {

// Where scripts/setup unpacks the servers: $VELLIMOR_SERVERS_DIR when set, else the build tree's
// servers/ directory compiled in.
std::string UnpackedServersDir();

bool IsExecutableFile(const std::string& path);

// A user name that goes unquoted into configuration files, paths and mailbox names: a-z, 0-9, _
// and -, at most 64 bytes.
bool ValidServerUserName(const std::string& name);
// A password that fits one line of a file and an IMAP quoted string: printable, not empty.
bool ValidServerPassword(const std::string& password);

// Calls `launch` until it succeeds, at most `attempts` times while it sets its `retry` argument
// (the port it chose was taken meanwhile); returns the last failure.
base::Status LaunchWithRetries(int attempts,
                               const std::function<base::Status(bool& retry)>& launch);

// The account a throwaway server runs as: nobody/nogroup when the tests run as root (the servers
// refuse root or should not get it), the current user otherwise.
struct DaemonAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;
  std::string group;
  bool switch_to = false;  // true: the child changes to uid/gid (only when we are root)
};
base::Result<DaemonAccount> UnprivilegedAccount();

struct DaemonCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> extra_env;  // "NAME=value", added to or replacing in the environment
  std::string cwd;                     // empty: the caller's
  std::string stdin_path = "/dev/null";
  std::string output_path;  // stdout and stderr appended here
  // A process group of the child's own, for a daemon that signals its whole group when it stops
  // (Cyrus's master does): run as the test's own account, that signal would reach the test. Such
  // a child gets SIGTERM when the thread that started it ends, so an interrupted test run still
  // takes it along; start it from a thread that outlives it.
  bool own_process_group = false;
};

// Starts `command` as `account`. Unless it asks for a group of its own, the child stays in the
// caller's process group, so an interrupted test run still takes it along. The child gets an empty
// signal mask and default dispositions, whatever the test process blocks or ignores.
base::Result<pid_t> SpawnDaemon(const DaemonCommand& command, const DaemonAccount& account);

// Runs `command` to its end within `limit`; fails on a non-zero exit or a time-out (the child is
// then killed), with the tail of its output.
base::Status RunHelper(const DaemonCommand& command, const DaemonAccount& account,
                       std::chrono::milliseconds limit);

// Reaps `pid` if it ends within `limit`; returns its wait status.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit);

// SIGTERM to `pid` and every process below it, SIGKILL to whatever is left after `limit`; reaps
// `pid`. The descendants are found before the signal, since they may be re-parented after it.
void StopDaemonTree(pid_t pid, std::chrono::milliseconds limit);

// True while some process exists with that pid (a zombie counts as gone).
bool ProcessAlive(pid_t pid);

// True when process `pid` holds a listening TCP socket on local port `port` (found through
// /proc/net/tcp, /proc/net/tcp6 and the process's descriptors): tells our daemon's listener from
// another program's that took the port meanwhile.
bool ProcessListensOn(pid_t pid, int port);

// "exit status 2", "killed by signal 9".
std::string DescribeWaitStatus(int status);

// The first line a server sends on a fresh connection to 127.0.0.1:`port` (without CRLF); an
// error when nothing listens or nothing arrives within `limit`.
base::Result<std::string> ReadGreeting(int port, std::chrono::milliseconds limit);

// A directory for throwaway servers: $TMPDIR when it is short, plain and (as root) reachable by
// other accounts, else /tmp. Unix socket paths below it must fit sun_path.
std::string DaemonTempRoot();

// Writes `content` to `path` with exactly `mode` (the umask does not narrow it).
base::Status WriteFileWithMode(const std::string& path, std::string_view content, mode_t mode);
// chown -R of `dir` to the account (nothing when it does not switch accounts).
base::Status GiveTree(const std::string& dir, const DaemonAccount& account);

// Where the daemons, running as `account`, find the unpacked tree `root`: `root` itself when
// every directory on its path lets `account` through, else a copy of it made under `scratch`
// (a directory of the instance, reachable by the account): a checkout in a directory that only
// its owner may enter, as `mktemp -d` makes them, would otherwise keep the daemons from their
// own programs.
base::Result<std::string> TreeReachableBy(const std::string& root, const DaemonAccount& account,
                                          const std::string& scratch);

std::string ReadFileOrEmpty(const std::string& path);
// The last `lines` lines of `text`.
std::string TailLines(std::string_view text, size_t lines);

}  // namespace testsupport
