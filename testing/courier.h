// CourierServer: a throwaway Courier-IMAP 5.0 server for tests, run from the unpacked Debian
// packages (courier-imap, courier-base, courier-authlib, courier-authdaemon,
// courier-authlib-userdb; scripts/setup puts them under build/servers/courier), with plain IMAP on
// 127.0.0.1 only. Logins go through courier-authlib's authdaemond with a userdb of the test's own.
// Courier compiles in /etc/courier (authdaemonrc, userdb) and /run/courier (authdaemond's socket),
// so the daemons run in a mount namespace of their own (unshare(1)) in which a copy-on-write view
// of /etc carries the directory's etc-courier/ at /etc/courier and the directory's run/ stands at
// /run; the system's files are never read for Courier or written. That needs root (the tests run
// as root on CI): Available() is false otherwise. (A user namespace of a normal user does not do:
// imaplogin calls setgroups(2), which such a namespace refuses.) The mail belongs to
// nobody/nogroup. The object owns the process tree and the directory: destruction stops
// couriertcpd, authdaemond and the sessions (SIGTERM by pid, SIGKILL after a bound) and removes the
// directory. Accessors may be called from any thread; Start and destruction from one thread at a
// time. Failures of Start end with the daemons' log (Courier writes its log lines to standard
// error).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "testing/server_process.h"

namespace testsupport {

struct CourierOptions {
  std::string user = "alice";
  std::string password = "secret-pass";
  std::chrono::milliseconds start_limit{20000};
};

class CourierServer {
 public:
  // Why Available() is false, for a skipped test.
  static constexpr const char* kUnavailable =
      "no unpacked Courier-IMAP (run scripts/setup, or set VELLIMOR_SERVERS_DIR), or not root "
      "(Courier runs in a mount namespace of its own)";

  // The extracted tree: $VELLIMOR_SERVERS_DIR/courier when the variable is set, else
  // <source>/build/servers/courier; empty when a daemon is missing there, or unshare(1) is
  // missing, or the tests do not run as root.
  static std::string FindRoot();
  static bool Available() { return !FindRoot().empty(); }

  // Writes the directory (userdb, Maildir with INBOX), starts authdaemond and couriertcpd and
  // waits until the port greets. Retries on another port when the chosen one was taken.
  static base::Result<std::unique_ptr<CourierServer>> Start(const CourierOptions& options = {});

  CourierServer(const CourierServer&) = delete;
  CourierServer& operator=(const CourierServer&) = delete;
  ~CourierServer();

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int imap_port() const { return imap_port_; }       // plain IMAP
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }  // couriertcpd (first the unshare that becomes it)

  // The last `lines` lines of the daemons' log.
  std::string LogTail(size_t lines = 30) const;

 private:
  CourierServer() = default;
  base::Status Prepare(const CourierOptions& options);
  base::Status WriteUserdb();
  base::Status WriteStartScript();
  base::Status Launch(const CourierOptions& options, bool& retry);
  void Stop();

  std::string host_ = "127.0.0.1";
  int imap_port_ = 0;
  std::string user_;
  std::string password_;
  std::string root_;
  std::string dir_;
  std::string etc_dir_;  // seen as /etc/courier by the daemons
  std::string home_;
  std::string script_;
  std::string log_path_;
  DaemonAccount account_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
