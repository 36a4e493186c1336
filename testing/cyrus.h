// CyrusServer: a throwaway Cyrus IMAP 3.6 server for tests, run from the unpacked Debian packages
// (cyrus-imapd, cyrus-common; scripts/setup puts them under build/servers/cyrus) with its
// imapd.conf, cyrus.conf, databases, spool, sasldb and sockets in a fresh temporary directory, and
// plain IMAP on 127.0.0.1 only; the system's Cyrus configuration is never read or touched. Logins
// are checked against a sasldb of its own (PLAIN and LOGIN, over the plain port). As root, the
// daemons run as nobody/nogroup (Cyrus refuses root) and the directory belongs to them; otherwise
// as the current user. The object owns the process tree and the directory: destruction stops the
// master and its children (SIGTERM by pid, SIGKILL after a bound) and removes the directory.
// Accessors may be called from any thread; Start and destruction from one thread at a time.
// Failures of Start end with what the daemons wrote to their standard error (Cyrus's syslog lines
// are lost: there is no syslog here).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "testing/server_process.h"

namespace testsupport {

struct CyrusOptions {
  std::string user = "alice";
  std::string password = "secret-pass";
  // altnamespace: no gives the personal folders under "INBOX" + separator; yes puts them beside
  // INBOX at the top level.
  bool altnamespace = false;
  // unixhierarchysep: yes makes "/" the hierarchy separator instead of ".".
  bool unixhierarchysep = false;
  // reject8bit: yes refuses messages with raw 8-bit bytes in their headers instead of replacing
  // the bytes with "X".
  bool reject8bit = false;
  std::vector<std::string> extra_config;  // imapd.conf lines, appended as they are
  std::chrono::milliseconds start_limit{20000};
};

class CyrusServer {
 public:
  // Why Available() is false, for a skipped test.
  static constexpr const char* kUnavailable =
      "no unpacked Cyrus IMAP (run scripts/setup, or set VELLIMOR_SERVERS_DIR)";

  // The extracted tree: $VELLIMOR_SERVERS_DIR/cyrus when the variable is set, else
  // <source>/build/servers/cyrus; empty when its master binary or the system's saslpasswd2 (Debian:
  // sasl2-bin) is missing.
  static std::string FindRoot();
  static bool Available() { return !FindRoot().empty(); }

  // Writes the directory, starts the master, waits for the greeting and creates the user's
  // mailbox (INBOX) through an admin login. Retries on another port when the chosen one was taken.
  static base::Result<std::unique_ptr<CyrusServer>> Start(const CyrusOptions& options = {});

  CyrusServer(const CyrusServer&) = delete;
  CyrusServer& operator=(const CyrusServer&) = delete;
  ~CyrusServer();

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int imap_port() const { return imap_port_; }       // plain IMAP
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }  // the master
  // The greeting's server name, unique to this instance.
  const std::string& server_name() const { return server_name_; }

  // The last `lines` lines of the daemons' standard error.
  std::string LogTail(size_t lines = 30) const;

 private:
  CyrusServer() = default;
  base::Status Prepare(const CyrusOptions& options);
  base::Status AddSaslUser(const std::string& name, const std::string& password);
  base::Status WriteConfig(const CyrusOptions& options);
  // One launch: Ok once the greeting is ours; `retry` is set when the port turned out taken.
  base::Status Launch(const CyrusOptions& options, bool& retry);
  base::Status CreateUserMailbox(const CyrusOptions& options);
  void Stop();

  std::string host_ = "127.0.0.1";
  int imap_port_ = 0;
  std::string user_;
  std::string password_;
  std::string admin_;
  std::string admin_password_;
  std::string root_;
  std::string bin_dir_;
  std::string lib_dir_;
  std::string saslpasswd_;
  std::string server_name_;
  std::string dir_;
  std::string imapd_conf_;
  std::string cyrus_conf_;
  std::string sasldb_;
  std::string stderr_path_;
  DaemonAccount account_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
