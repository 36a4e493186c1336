/*
 * Runs a private Cyrus IMAP server and gives it one user with a mailbox. Prepare builds the
 * directory and the password database once, Launch writes the configuration for a new port and
 * waits for a greeting with this instance's name, and CreateUserMailbox then logs in as the admin.
 * The random server name ties the parts together: it is the realm of the stored passwords, the
 * configured servername and the mark by which Launch tells its own server from a stranger on the
 * port. Ownership of the directory has to be handed to the daemons' account after each round of
 * writing.
 */
#include "testing/cyrus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "testing/imap_wire.h"
#include "testing/loopback.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Combined with the pid in the server name: instances within one process differ in the counter,
// and test processes running at the same time differ in the pid.
std::atomic<int> instance_counter{0};

// Debian's sasl2-bin; /usr/sbin is often missing from a normal user's PATH.
std::string FindSaslpasswd() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin"}) {
    std::string p = std::string(dir) + "/saslpasswd2";
    if (IsExecutableFile(p)) return p;
  }
  return "";
}

// The directory of the libraries that ship inside cyrus-common (libcyrus*.so), e.g.
// <root>/usr/lib/x86_64-linux-gnu.
std::string FindLibDir(const std::string& root) {
  // With an error_code a missing usr/lib gives an empty iteration instead of an exception, so the
  // function returns the empty string, which Prepare reports.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/usr/lib", ec)) {
    if (std::filesystem::exists(entry.path() / "libcyrus.so.0", ec)) return entry.path().string();
  }
  return "";
}

// Makes the admin's password. Only lower-case letters and digits occur, so it needs no quoting
// wherever it is sent.
std::string RandomToken() {
  std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 35);
  std::string out;
  for (int i = 0; i < 24; ++i) {
    int d = digit(rd);
    // Values 0 to 9 become '0' to '9' and 10 to 35 become 'a' to 'z'; 35, for instance, gives 'a'
    // + 25, which is 'z'.
    out += static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
  }
  return out;
}

}  // namespace

// Besides the unpacked tree this needs the system's saslpasswd2, because the password database is
// built with it. Root is not required.
std::string CyrusServer::FindRoot() {
  std::string root = UnpackedServersDir() + "/cyrus";
  if (!IsExecutableFile(root + "/usr/lib/cyrus/bin/master") ||
      !IsExecutableFile(root + "/usr/lib/cyrus/bin/imapd") || FindSaslpasswd().empty()) {
    return "";
  }
  return root;
}

base::Result<std::unique_ptr<CyrusServer>> CyrusServer::Start(const CyrusOptions& options) {
  std::unique_ptr<CyrusServer> server(new CyrusServer());
  if (auto s = server->Prepare(options); !s) return s.error();
  base::Status launched =
      LaunchWithRetries(5, [&](bool& retry) { return server->Launch(options, retry); });
  if (!launched) return launched.error();
  // Needs a running server, so it follows the launch and is not part of the retries.
  if (auto s = server->CreateUserMailbox(options); !s) {
    // The log is read while `server` still exists; returning destroys it together with the
    // directory that holds the log.
    return base::Error{s.error().message + "; log tail:\n" + server->LogTail()};
  }
  return server;
}

base::Status CyrusServer::Prepare(const CyrusOptions& options) {
  if (!ValidServerUserName(options.user)) {
    return base::Error{"unusable Cyrus user name \"" + options.user + "\" (a-z, 0-9, _ and -)"};
  }
  if (!ValidServerPassword(options.password)) {
    return base::Error{"unusable password for user \"" + options.user + "\""};
  }
  root_ = FindRoot();
  if (root_.empty()) {
    return base::Error{"no unpacked Cyrus under " + UnpackedServersDir() +
                       "/cyrus or no saslpasswd2 (run scripts/setup)"};
  }
  bin_dir_ = root_ + "/usr/lib/cyrus/bin";
  lib_dir_ = FindLibDir(root_);
  // Fails here, before a temporary directory is made.
  if (lib_dir_.empty()) return base::Error{"no libcyrus.so.0 under " + root_ + "/usr/lib"};
  saslpasswd_ = FindSaslpasswd();
  auto account = UnprivilegedAccount();
  if (!account) return account.error();
  account_ = *account;
  user_ = options.user;
  password_ = options.password;
  // The admin creates the user's mailbox.
  admin_ = "cyrus-admin";
  // Both accounts go into one sasldb under the same realm. With equal names the second AddSaslUser
  // would replace the user's password with the random one, and password() would no longer log in.
  if (user_ == admin_) {
    return base::Error{"the user name \"" + admin_ + "\" is the harness's admin"};
  }
  admin_password_ = RandomToken();
  // Must be set before AddSaslUser, which stores it as the realm. A first instance in process 1234
  // is named vellimor-cyrus-1234-0, the next one vellimor-cyrus-1234-1.
  server_name_ = "vellimor-cyrus-" + std::to_string(::getpid()) + "-" +
                 std::to_string(instance_counter.fetch_add(1));

  std::string pattern = DaemonTempRoot() + "/vellimor-cyrus-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return base::ErrnoError("mkdtemp", pattern, errno);
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  // The daemons may run under another account that cannot read the original tree. The result can
  // be a different path, so the binary and library directories are worked out again from it below.
  auto reachable = TreeReachableBy(root_, account_, dir_);
  if (!reachable) return reachable.error();
  root_ = *reachable;
  bin_dir_ = root_ + "/usr/lib/cyrus/bin";
  lib_dir_ = FindLibDir(root_);
  imapd_conf_ = dir_ + "/imapd.conf";
  cyrus_conf_ = dir_ + "/cyrus.conf";
  sasldb_ = dir_ + "/sasldb2";
  stderr_path_ = dir_ + "/cyrus.stderr";
  // Parents come before children, as mkdir makes a single level: /conf precedes /conf/socket.
  for (const char* d : {"/conf", "/conf/socket", "/conf/proc", "/conf/lock", "/spool", "/sieve"}) {
    std::string path = dir_ + d;
    if (::mkdir(path.c_str(), 0750) != 0) return base::ErrnoError("mkdir", path, errno);
  }
  // Both users are added before GiveTree, so the database file that saslpasswd2 creates changes
  // owner with the rest.
  if (auto s = AddSaslUser(user_, password_); !s) return s;
  if (auto s = AddSaslUser(admin_, admin_password_); !s) return s;
  return GiveTree(dir_, account_);
}

// The realm is the server name: Cyrus looks users up as user@servername.
base::Status CyrusServer::AddSaslUser(const std::string& name, const std::string& password) {
  // The password reaches saslpasswd2 through standard input ("-p"), which keeps it off the command
  // line, where other processes could see it. The file has mode 0600 and is deleted whether or not
  // the helper succeeds.
  std::string secret = dir_ + "/password.tmp";
  if (auto s = WriteFileWithMode(secret, password, 0600); !s) return s;
  DaemonCommand command;
  command.program = saslpasswd_;
  // "-c" creates the entry, "-f" names this instance's database in place of the system's, and "-u"
  // sets the realm.
  command.args = {"-p", "-c", "-f", sasldb_, "-u", server_name_, name};
  command.stdin_path = secret;
  command.output_path = dir_ + "/saslpasswd2.out";
  // As the test's own account: the tree is handed to the daemons' account afterwards.
  base::Status s = RunHelper(command, DaemonAccount{}, 20s);
  ::unlink(secret.c_str());
  return s;
}

// Writes both files anew for each launch, since cyrus.conf holds the port. The sockets, locks and
// databases are all pointed into dir_, so instances do not meet.
base::Status CyrusServer::WriteConfig(const CyrusOptions& options) {
  std::ostringstream c;
  c << "# Written by the vellimor test harness; read with -C only.\n"
    << "configdirectory: " << dir_ << "/conf\n"
    << "partition-default: " << dir_ << "/spool\n"
    << "sievedir: " << dir_ << "/sieve\n"
    << "idlesocket: " << dir_ << "/conf/socket/idle\n"
    << "notifysocket: " << dir_ << "/conf/socket/notify\n"
    << "lmtpsocket: " << dir_ << "/conf/socket/lmtp\n"
    << "mboxname_lockpath: " << dir_ << "/conf/lock\n"
    << "proc_path: " << dir_ << "/conf/proc\n"
    << "servername: " << server_name_ << "\n"
    << "cyrus_user: " << account_.user << "\n"
    << "cyrus_group: " << account_.group << "\n"
    << "admins: " << admin_ << "\n"
    << "allowplaintext: yes\n"
    << "sasl_pwcheck_method: auxprop\n"
    << "sasl_auxprop_plugin: sasldb\n"
    << "sasl_sasldb_path: " << sasldb_ << "\n"
    << "sasl_mech_list: PLAIN LOGIN\n"
    // Tests refuse logins on purpose; Cyrus waits 3 s after each by default.
    << "failedloginpause: 0\n"
    << "altnamespace: " << (options.altnamespace ? "yes" : "no") << "\n"
    << "unixhierarchysep: " << (options.unixhierarchysep ? "yes" : "no") << "\n"
    << "reject8bit: " << (options.reject8bit ? "yes" : "no") << "\n"
    << "syslog_prefix: " << server_name_ << "\n";
  // Written last, verbatim and one per line; the caller must supply complete "name: value" lines.
  for (const std::string& line : options.extra_config) c << line << "\n";
  if (auto s = WriteFileWithMode(imapd_conf_, c.str(), 0644); !s) return s;

  // Absolute commands with the configuration: the compiled-in service path is /usr/lib/cyrus/bin.
  const std::string with_conf = " -C " + imapd_conf_;
  std::ostringstream m;
  // The START entry runs the database recovery before the service accepts clients. The master
  // starts these commands itself, so each needs the configuration path of its own.
  m << "START {\n"
    << "  recover cmd=\"" << bin_dir_ << "/ctl_cyrusdb" << with_conf << " -r\"\n"
    << "}\n"
    << "SERVICES {\n"
    << "  imap cmd=\"" << bin_dir_ << "/imapd" << with_conf
    << "\" listen=\"127.0.0.1:" << imap_port_ << "\" prefork=1\n"
    << "}\n"
    << "EVENTS {\n"
    << "}\n"
    << "DAEMON {\n"
    << "}\n";
  return WriteFileWithMode(cyrus_conf_, m.str(), 0644);
}

base::Status CyrusServer::Launch(const CyrusOptions& options, bool& retry) {
  retry = false;
  imap_port_ = UnusedLoopbackPort();
  if (imap_port_ == 0) return base::Error{"no free port on 127.0.0.1"};
  if (auto s = WriteConfig(options); !s) return s;
  // Repeated although Prepare ended with it: WriteConfig has just created files as the test's
  // account, and the daemons may run as another.
  if (auto s = GiveTree(dir_, account_); !s) return s;
  ::truncate(stderr_path_.c_str(), 0);

  DaemonCommand command;
  command.program = bin_dir_ + "/master";
  // The pid file goes into dir_ too, so masters of several instances do not compete for one path.
  command.args = {"-C", imapd_conf_, "-M", cyrus_conf_, "-p", dir_ + "/master.pid"};
  command.extra_env = {"LD_LIBRARY_PATH=" + lib_dir_};
  command.cwd = dir_;
  command.output_path = stderr_path_;
  // The master sends its SIGTERM on to its whole process group when it stops.
  command.own_process_group = true;
  auto pid = SpawnDaemon(command, account_);
  if (!pid) return pid.error();
  pid_ = *pid;

  // The greeting names this instance: a greeting without the name comes from whoever took the
  // port between our probe and the master's bind.
  const std::string ours = " " + server_name_ + " Cyrus IMAP";
  auto deadline = Clock::now() + options.start_limit;
  while (true) {
    // The zero wait makes this a poll. After an exit pid_ is cleared, so the destructor does not
    // signal a number that may be reused.
    if (auto status = WaitForExit(pid_, 0ms)) {
      pid_ = -1;
      return base::Error{"cyrus master exited during start-up (" + DescribeWaitStatus(*status) +
                         "); log tail:\n" + LogTail()};
    }
    // Nothing may be listening yet; a failed read just leads to the deadline test and another
    // round.
    auto greeting = ReadGreeting(imap_port_, 2s);
    if (greeting && greeting->find(ours) != std::string::npos) return base::Ok();
    if (greeting) {
      // Our master is stopped before the next attempt, which reuses the same directory and
      // databases.
      Stop();
      retry = true;
      return base::Error{"port " + std::to_string(imap_port_) +
                         " answers for another server: " + *greeting};
    }
    // Comes after the greeting test, so a server that answers late in its last round still counts.
    // A timeout leaves `retry` false and ends Start.
    if (Clock::now() >= deadline) {
      Stop();
      return base::Error{"cyrus did not greet on port " + std::to_string(imap_port_) + " within " +
                         std::to_string(options.start_limit.count()) + " ms; log tail:\n" +
                         LogTail()};
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Admins see the internal namespace whatever altnamespace says: "user" + separator + name is the
// user's INBOX.
base::Status CyrusServer::CreateUserMailbox(const CyrusOptions& options) {
  auto admin = WireClient::Connect(host_, imap_port_, 20s);
  if (!admin) return base::Wrap("admin connection", admin.error());
  if (auto s = admin->Login(admin_, admin_password_); !s)
    return base::Wrap("admin login", s.error());
  // For alice this is "user/alice" with unixhierarchysep and "user.alice" without it. It has to
  // follow the option written to imapd.conf, or the name would not denote her INBOX.
  const std::string inbox = std::string("user") + (options.unixhierarchysep ? "/" : ".") + user_;
  // Once this succeeds the mailbox exists, so the result of the logout below is ignored.
  if (auto s = admin->Create(inbox); !s) return base::Wrap("create " + inbox, s.error());
  (void)admin->Logout();
  return base::Ok();
}

// Clearing pid_ lets the destructor call this again after a failed launch has already stopped the
// master.
void CyrusServer::Stop() {
  StopDaemonTree(pid_, 10s);
  pid_ = -1;
}

// Stops the daemons before deleting the files they have open. When Prepare failed before mkdtemp,
// dir_ is empty and there is nothing to remove.
CyrusServer::~CyrusServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// The file is emptied at each launch, so after retries this shows the latest attempt only.
std::string CyrusServer::LogTail(size_t lines) const {
  return TailLines(ReadFileOrEmpty(stderr_path_), lines);
}

}  // namespace testsupport
