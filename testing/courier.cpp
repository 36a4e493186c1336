/*
 * Runs a private Courier-IMAP for one test object, from start script to cleanup. Start calls
 * Prepare once, which writes everything that does not depend on the port: directories, settings,
 * the Maildir and the userdb files. Launch then picks a port, rewrites the start script, spawns it
 * and polls until the server greets, and it may run again on another port with the same directory.
 * The paths set in Prepare and pid_ are the state that the later steps share, and the destructor
 * relies on both to stop the processes and then delete the directory.
 */
#include "testing/courier.h"

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "testing/loopback.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The programs of the unpacked tree that a start runs, relative to its root.
constexpr const char* kPrograms[] = {
    "/usr/sbin/couriertcpd",
    "/usr/lib/courier/courier/imaplogin",
    "/usr/bin/imapd",
    "/usr/lib/courier/courier-authlib/authdaemond",
    "/usr/lib/courier/courier-authlib/makedatprog",
};

// The password as SHA-512 crypt, which authlib's userdb checks with crypt(3).
base::Result<std::string> HashPassword(const std::string& password) {
  static constexpr char kSaltChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
  // The distribution includes both ends. The array has 64 characters plus the terminating NUL, so
  // sizeof is 65 and the upper bound 63 is the last real character; a bound of sizeof - 1 could
  // put a NUL into the salt.
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, sizeof kSaltChars - 2);
  // "$6$" selects SHA-512 in crypt(3); with 16 salt characters and the closing "$" the setting is
  // 20 characters long.
  std::string setting = "$6$";
  for (int i = 0; i < 16; ++i) setting += kSaltChars[pick(rd)];
  setting += "$";
  // crypt_r wants its work area zeroed before first use. The hash it returns points into this
  // object, so the function returns a copy.
  crypt_data data{};
  const char* hash = ::crypt_r(password.c_str(), setting.c_str(), &data);
  // A failure can show up as null or as a string starting with "*", so the first character is
  // checked too.
  if (hash == nullptr || hash[0] != '$') return base::Error{"crypt: SHA-512 hashing failed"};
  return std::string(hash);
}

}  // namespace

// Returns the empty string as soon as one requirement fails, so callers need only test for empty.
// The root check comes first because the mounts in the start script need it.
std::string CourierServer::FindRoot() {
  if (::geteuid() != 0 || !IsExecutableFile(kEnv) || !IsExecutableFile(kUnshare) ||
      !IsExecutableFile(kSetpriv)) {
    return "";
  }
  std::string root = UnpackedServersDir() + "/courier";
  for (const char* program : kPrograms) {
    if (!IsExecutableFile(root + program)) return "";
  }
  return root;
}

base::Result<std::unique_ptr<CourierServer>> CourierServer::Start(const CourierOptions& options) {
  // The constructor is private, so make_unique cannot be used. From here on any early return
  // destroys the object, which stops what was started and removes the directory.
  std::unique_ptr<CourierServer> server(new CourierServer());
  if (auto s = server->Prepare(options); !s) return s.error();
  // Only Launch is repeated. Its `retry` output tells the helper whether another attempt on a new
  // port is worthwhile.
  base::Status launched =
      LaunchWithRetries(5, [&](bool& retry) { return server->Launch(options, retry); });
  if (!launched) return launched.error();
  return server;
}

base::Status CourierServer::Prepare(const CourierOptions& options) {
  // Checked before anything is written: the name becomes a directory under home/ and the key of a
  // tab-separated userdb line, where a slash or a tab would change the meaning.
  if (!ValidServerUserName(options.user)) {
    return base::Error{"unusable Courier user name \"" + options.user + "\" (a-z, 0-9, _ and -)"};
  }
  if (!ValidServerPassword(options.password)) {
    return base::Error{"unusable password for user \"" + options.user + "\""};
  }
  root_ = FindRoot();
  if (root_.empty()) {
    return base::Error{"no unpacked Courier under " + UnpackedServersDir() +
                       "/courier (run scripts/setup), or not root (the mount namespace needs it)"};
  }
  auto account = UnprivilegedAccount();
  if (!account) return account.error();
  account_ = *account;
  user_ = options.user;
  password_ = options.password;

  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards. It creates the
  // directory with mode 0700, which the mail account could not traverse, hence the wider mode set
  // below.
  std::string pattern = DaemonTempRoot() + "/vellimor-courier-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return base::ErrnoError("mkdtemp", pattern, errno);
  // Set only once the directory exists; while dir_ is empty the destructor deletes nothing.
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  // The path returned here may differ from the one passed in, so this has to come before the
  // helper commands and the start script are built from root_.
  auto reachable = TreeReachableBy(root_, account_, dir_);
  if (!reachable) return reachable.error();
  root_ = *reachable;
  etc_dir_ = dir_ + "/etc-courier";
  home_ = dir_ + "/home/" + user_;
  script_ = dir_ + "/start.sh";
  log_path_ = dir_ + "/courier.log";
  // etc-upper and etc-work hold the namespace's copy-on-write layer over /etc; run/ becomes /run
  // there, with authdaemond's socket in run/courier/authdaemon.
  for (const std::string& d :
       {etc_dir_, dir_ + "/etc-upper", dir_ + "/etc-work", dir_ + "/run", dir_ + "/run/courier",
        dir_ + "/run/courier/authdaemon", dir_ + "/home"}) {
    // mkdir makes one level at a time, so the list names parents before children: run,
    // run/courier, run/courier/authdaemon.
    if (::mkdir(d.c_str(), 0755) != 0) return base::ErrnoError("mkdir", d, errno);
  }
  // The user's Maildir: INBOX is the Maildir itself, folders are ".Name" below it.
  for (const std::string& d : {home_, home_ + "/Maildir", home_ + "/Maildir/cur",
                               home_ + "/Maildir/new", home_ + "/Maildir/tmp"}) {
    if (::mkdir(d.c_str(), 0700) != 0) return base::ErrnoError("mkdir", d, errno);
  }
  // The directories were just made by root with mode 0700, so the mail account could not open them
  // without this. The configuration around them stays root's.
  if (auto s = GiveTree(home_, account_); !s) return s;

  std::ostringstream rc;
  // authdaemonvar names the path inside the namespace; it is the same directory as
  // run/courier/authdaemon under dir_, where Launch looks for the socket.
  rc << "authmodulelist=\"authuserdb\"\n"
     << "authdaemonvar=/run/courier/authdaemon\n"
     << "daemons=2\n"
     << "DEBUG_LOGIN=0\n"
     << "DEFAULTOPTIONS=\"\"\n";
  if (auto s = WriteFileWithMode(etc_dir_ + "/authdaemonrc", rc.str(), 0644); !s) return s;
  // Debian's /etc/courier/imapd without TLS, and with AUTH=PLAIN offered on the plain port.
  std::ostringstream imapd;
  // The start script sources this file as shell code, so a value with spaces needs its quotes. The
  // two adjacent literals form one line, and the space ending the first separates the THREAD
  // entries.
  imapd << "IMAP_CAPABILITY=\"IMAP4rev1 UIDPLUS CHILDREN NAMESPACE THREAD=ORDEREDSUBJECT "
           "THREAD=REFERENCES SORT QUOTA IDLE AUTH=PLAIN\"\n"
        << "IMAP_KEYWORDS=1\n"
        << "IMAP_ACL=1\n"
        << "IMAP_IDLE_TIMEOUT=60\n"
        << "IMAP_MAILBOX_SANITY_CHECK=1\n"
        << "IMAP_USELOCKS=1\n"
        << "IMAP_SHAREDINDEXFILE=" << dir_ << "/shared-index\n"
        << "IMAP_TRASHFOLDERNAME=Trash\n"
        << "IMAP_EMPTYTRASH=\n"
        << "IMAP_MOVE_EXPUNGE_TO_TRASH=0\n"
        << "IMAP_STARTTLS=NO\n"
        << "IMAP_TLS_REQUIRED=0\n"
        << "HEADERFROM=X-IMAP-Sender\n"
        << "IMAP_UMASK=022\n";
  if (auto s = WriteFileWithMode(etc_dir_ + "/imapd", imapd.str(), 0644); !s) return s;
  return WriteUserdb();
}

// userdb.dat and userdbshadow.dat, as makeuserdb builds them from /etc/courier/userdb: makedatprog
// reads "<key>\t<fields>" lines up to a "." line.
base::Status CourierServer::WriteUserdb() {
  // One hash serves both password fields. For user alice with uid and gid 65534, the userdb record
  // is "alice", a tab, then "uid=65534|gid=65534|home=...", while the hashes go only into the
  // shadow table, which is readable by its owner alone.
  auto hash = HashPassword(password_);
  if (!hash) return hash.error();
  struct Table {
    std::string name;
    std::string fields;
    mode_t mode;
  };
  const std::string ids =
      "uid=" + std::to_string(account_.uid) + "|gid=" + std::to_string(account_.gid);
  const Table tables[] = {
      {"userdb", ids + "|home=" + home_ + "|mail=" + home_ + "/Maildir|_=", 0644},
      {"userdbshadow", "imappw=" + *hash + "|systempw=" + *hash, 0600},
  };
  for (const Table& t : tables) {
    std::string input = etc_dir_ + "/" + t.name + ".in";
    if (auto s = WriteFileWithMode(input, user_ + "\t" + t.fields + "\n\n.\n", 0600); !s) return s;
    DaemonCommand command;
    command.program = root_ + "/usr/lib/courier/courier-authlib/makedatprog";
    // "-" makes makedatprog read the records from standard input, which is the file written above;
    // the other two arguments are its temporary file and the finished database.
    command.args = {"-", etc_dir_ + "/" + t.name + ".tmp", etc_dir_ + "/" + t.name + ".dat"};
    command.extra_env = {"LD_LIBRARY_PATH=" + root_ + "/usr/lib"};
    command.stdin_path = input;
    command.output_path = dir_ + "/makedatprog.out";
    // The status is kept rather than returned at once, so the input file, which holds the hashes
    // in the second round, is deleted on failure as well.
    base::Status s = RunHelper(command, DaemonAccount{}, 20s);
    ::unlink(input.c_str());
    if (!s) return s;
    std::string dat = etc_dir_ + "/" + t.name + ".dat";
    if (::chmod(dat.c_str(), t.mode) != 0) return base::ErrnoError("chmod", dat, errno);
  }
  return base::Ok();
}

// Called on each launch because the port is part of the script.
base::Status CourierServer::WriteStartScript() {
  const std::string& r = root_;
  std::ostringstream sh;
  sh << "# Written by the vellimor test harness; run by unshare --mount, so the mounts below are\n"
     << "# seen by the daemons alone.\n"
     << "set -e\n"
     << "mount -t overlay overlay -o lowerdir=/etc,upperdir=" << dir_
     << "/etc-upper,workdir=" << dir_ << "/etc-work /etc\n"
     << "mkdir -p /etc/courier\n"
     << "mount --bind " << etc_dir_ << " /etc/courier\n"
     << "mount --bind " << dir_ << "/run /run\n"
     << "export LD_LIBRARY_PATH=" << r << "/usr/lib:" << r
     << "/usr/lib/courier-authlib\n"
     // authdaemond follows couriertcpd when that ends without stopping it (a killed test run).
     << kSetpriv << " --pdeathsig TERM " << r << "/usr/lib/courier/courier-authlib/authdaemond &\n"
     << "set -a\n"
     << ". /etc/courier/imapd\n"
     << "exec " << r << "/usr/sbin/couriertcpd -address=127.0.0.1 -maxprocs=40 -maxperip=40"
     << " -nodnslookup -noidentlookup " << imap_port_ << " " << r
     << "/usr/lib/courier/courier/imaplogin " << r << "/usr/bin/imapd Maildir\n";
  return WriteFileWithMode(script_, sh.str(), 0644);
}

base::Status CourierServer::Launch(const CourierOptions& options, bool& retry) {
  retry = false;
  // The port is only known to be free at this moment; another process can take it before
  // couriertcpd binds, which is the case `retry` covers.
  imap_port_ = UnusedLoopbackPort();
  if (imap_port_ == 0) return base::Error{"no free port on 127.0.0.1"};
  if (auto s = WriteStartScript(); !s) return s;
  ::truncate(log_path_.c_str(), 0);

  // A clean environment, as Debian's start script gives it (env -i): imapd takes its settings
  // from the environment. env, unshare and sh each exec the next, so the pid is couriertcpd's.
  DaemonCommand command;
  command.program = kEnv;
  // "-i" drops the inherited environment, so PATH has to be given again. Private propagation keeps
  // the script's mounts from spreading to the system's namespace.
  command.args = {"-i",
                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                  kUnshare,
                  "--mount",
                  "--propagation",
                  "private",
                  "/bin/sh",
                  script_};
  command.cwd = dir_;
  command.output_path = log_path_;
  // couriertcpd stops its sessions with a signal to its group.
  command.own_process_group = true;
  // The default account is the test's own, root here, which the mounts need.
  auto pid = SpawnDaemon(command, DaemonAccount{});
  if (!pid) return pid.error();
  pid_ = *pid;

  const std::string socket = dir_ + "/run/courier/authdaemon/socket";
  // The limit applies to each launch, so a Start with retries can take longer.
  auto deadline = Clock::now() + options.start_limit;
  while (true) {
    if (auto status = WaitForExit(pid_, 0ms)) {
      // The process has been waited for and its number may be reused, so Stop must not signal it
      // later.
      pid_ = -1;
      // The log was emptied before this launch, so a match comes from this attempt and not from an
      // earlier one. Other early exits are final.
      retry = ReadFileOrEmpty(log_path_).find("in use") != std::string::npos;
      return base::Error{"couriertcpd exited during start-up (" + DescribeWaitStatus(*status) +
                         "); log tail:\n" + LogTail()};
    }
    // Ours once couriertcpd holds the listener; ready once authdaemond has its socket too.
    if (ProcessListensOn(pid_, imap_port_) && std::filesystem::exists(socket)) {
      auto greeting = ReadGreeting(imap_port_, 5s);
      // rfind with position 0 tests for a prefix only. A failed read or another greeting is no
      // error yet; polling goes on until the deadline.
      if (greeting && greeting->rfind("* OK", 0) == 0) return base::Ok();
    }
    // Tested after the probe, so even a zero limit gets one attempt. `retry` stays false, so a
    // timeout ends Start.
    if (Clock::now() >= deadline) {
      Stop();
      return base::Error{"courier did not greet on port " + std::to_string(imap_port_) +
                         " within " + std::to_string(options.start_limit.count()) +
                         " ms; log tail:\n" + LogTail()};
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Can run twice, after a timeout and again from the destructor; resetting pid_ marks that nothing
// is left to stop.
void CourierServer::Stop() {
  StopDaemonTree(pid_, 10s);
  pid_ = -1;
}

// Processes go first, since they could still write into the directory. The mounts exist only in
// their namespace, so the removal here never descends into the system's /etc. The error_code form
// keeps a failed removal from throwing out of a destructor.
CourierServer::~CourierServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string CourierServer::LogTail(size_t lines) const {
  return TailLines(ReadFileOrEmpty(log_path_), lines);
}

}  // namespace testsupport
