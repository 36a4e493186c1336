// DovecotServer: a throwaway Dovecot 2.3 IMAP server for tests, listening on 127.0.0.1 only, with
// its configuration, certificates, mail, logs and sockets in a fresh temporary directory; the
// system's Dovecot configuration and service are never read or touched. The object owns the
// process and the directory: destruction stops Dovecot (SIGTERM by pid, SIGKILL after a bound) and
// removes the directory. Works as root (mail owned by nobody) and as a normal user. Accessors may
// be called from any thread; Start, Kick and destruction from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace testsupport {

// The text after "* OK [CAPABILITY ...] " in the greeting of every DovecotServer.
inline constexpr std::string_view kDovecotGreeting = "Vellimor test IMAP ready.";

struct DovecotUser {
  std::string name;
  std::string password;
};

struct DovecotOptions {
  std::string user = "alice";
  std::string password = "secret-pass";
  std::vector<DovecotUser> extra_users;  // further accounts, each with its own mail
  char separator = '/';                  // '/' (maildir LAYOUT=fs) or '.' (Maildir++)
  // Replaces the capability list Dovecot advertises (before and after login), e.g.
  // "IMAP4rev1 LITERAL+ UIDPLUS" to hide MOVE. Empty: Dovecot's own list.
  std::string imap_capability;
  // The prefix of the personal namespace, e.g. "INBOX." (with separator '.'), as Courier and
  // Debian's Cyrus have it. Empty: none.
  std::string namespace_prefix;
  // Lines put as they are inside the namespace block, e.g. a mailbox with a special use:
  // "mailbox Entwürfe { special_use = \\Drafts\n auto = create }".
  std::vector<std::string> namespace_config;
  // subjectAltName entries of the server certificate, in OpenSSL's notation.
  std::vector<std::string> cert_names = {"DNS:localhost", "IP:127.0.0.1"};
  std::vector<std::string> extra_config;  // lines appended to dovecot.conf as they are
  // When set, XOAUTH2 and OAUTHBEARER are offered too, checked by an oauth2 passdb that asks this
  // URL about each token the way `oauth2_introspection_mode` says ("get": the token appended to
  // the URL, "post": a form field `token`, "auth": an Authorization: Bearer field). Its answer
  // must be a JSON object; the token is valid when "active" is true and "username" names the
  // user.
  std::string oauth2_introspection_url;
  std::string oauth2_introspection_mode = "post";
  std::chrono::milliseconds start_limit{20000};
};

// The bytes of one IMAP session after login as Dovecot's rawlog recorded them, without the
// timestamps Dovecot puts at the start of each line.
struct RawlogSession {
  std::string name;    // file name without .in/.out, "<date>-<time>.<pid>.<n>"
  std::string client;  // what the client sent
  std::string server;  // what Dovecot answered
};

class DovecotServer {
 public:
  // Finds the dovecot binary (PATH, then /usr/sbin, /usr/local/sbin); empty when absent.
  static std::string FindBinary();
  static bool Available() { return !FindBinary().empty(); }

  // Writes the directory, starts Dovecot and waits until both ports greet with "* OK".
  // Fails with a message that ends with the tail of Dovecot's log.
  static base::Result<std::unique_ptr<DovecotServer>> Start(const DovecotOptions& options = {});

  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;
  ~DovecotServer();

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int imap_port() const { return imap_port_; }       // plain IMAP
  int imaps_port() const { return imaps_port_; }     // implicit TLS
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& ca_file() const { return ca_file_; }  // PEM of the CA that signed the cert
  const std::string& dir() const { return dir_; }
  const std::string& config_path() const { return config_path_; }
  const std::string& log_path() const { return log_path_; }
  const std::string& rawlog_dir() const { return rawlog_dir_; }
  pid_t pid() const { return pid_; }

  // The last `lines` lines of Dovecot's log (and of its standard error).
  std::string LogTail(size_t lines = 30) const;

  // Drops every connection of `user` (doveadm kick). Fails when doveadm fails, which includes
  // "no users kicked" when the user had no session.
  base::Status Kick(const std::string& user);
  // Kick, then waits (up to `limit`) until Dovecot has no session of `user` left: a kick is
  // asynchronous, and a command sent right after it may still reach the old session. Fails when
  // the first kick fails or sessions remain.
  base::Status KickAndWait(const std::string& user,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Changes a user's password from the next login on (sessions stay). For tests of a login that
  // fails on a later connection. password() follows for the main user. Takes up to a second
  // (Dovecot looks at the file at most once a second).
  base::Status SetPassword(const std::string& user, const std::string& password);

  // Every recorded session, ordered by start time (to the second), then by file name. Dovecot
  // writes the files as the session goes and completes them at its end.
  std::vector<RawlogSession> Rawlogs() const;
  // Polls Rawlogs() until a session's client bytes contain `client_text`; nullopt after `limit`.
  std::optional<RawlogSession> WaitForRawlog(std::string_view client_text,
                                             std::chrono::milliseconds limit) const;

 private:
  DovecotServer() = default;
  base::Status Prepare(const DovecotOptions& options);
  base::Status WriteConfig(const DovecotOptions& options);
  // One launch: Ok when both ports greet; `retry` is set when the ports were taken meanwhile.
  base::Status Launch(const DovecotOptions& options, bool& retry);
  base::Status WriteUsers();
  void Stop();

  std::string host_ = "127.0.0.1";
  int imap_port_ = 0;
  int imaps_port_ = 0;
  std::string user_;
  std::string password_;
  std::string binary_;
  std::string dir_;
  std::string config_path_;
  std::string log_path_;
  std::string stderr_path_;
  std::string rawlog_dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
  std::string users_file_;
  std::vector<DovecotUser> users_;  // the main user first
  std::string mail_dir_;
  // Accounts for the configuration, found in Prepare.
  std::string mail_uid_;
  std::string mail_gid_;
  std::string internal_user_;
  std::string internal_group_;
  std::string login_user_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
