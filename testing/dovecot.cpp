/*
 * Runs a private Dovecot on loopback ports, with its configuration, accounts, mail, certificates
 * and logs in one temporary directory. Start calls Prepare once for everything that does not
 * depend on ports, then Launch, which picks ports, writes the configuration, spawns the master and
 * probes both listeners, again with new ports if one was taken. The stored pid ties the parts
 * together: it is positive only while there is a master to signal and reap, and Stop and the
 * destructor rely on that. Account changes rewrite the password file under the running server,
 * Kick goes through doveadm with the same configuration, and the rawlog readers turn recorded
 * sessions back into protocol text.
 */
#include "testing/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "testing/loopback.h"

// Handed to posix_spawn, so Dovecot and doveadm inherit this process's environment.
extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The error number is a parameter because posix_spawn returns its error instead of setting errno.
std::string Errno(std::string_view op, int err) {
  std::string m(op);
  m += ": ";
  m += std::strerror(err);
  return m;
}

// Creates or empties the file and leaves it with exactly the given mode. An existing file keeps
// its old mode on open, so the fchmod at the end matters for rewrites as well.
base::Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  size_t done = 0;
  // write may accept only part of the data; the loop continues from what was taken until
  // everything is out.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the cause is saved before it.
      int err = errno;
      ::close(fd);
      return base::ErrnoError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  // The umask may have narrowed `mode`; Dovecot's unprivileged processes need the exact one.
  ::fchmod(fd, mode);
  ::close(fd);
  return base::Ok();
}

// Creates the file if it is absent. Spawn opens its output for appending, so this is what
// separates one run's output from the next. A failure is ignored, as the file serves diagnosis
// only.
void Truncate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// Treats an unreadable file as an empty one. That suits log tails, and also entries under /proc,
// whose process may end between the listing and the read.
std::string ReadOrEmpty(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// Steps back one newline per requested line after skipping the one that closes the text. For
// "a\nb\nc\n" and 2 lines the position goes 6, 5, 3, 1 and is then moved past the newline to 2,
// giving "b\nc\n".
std::string Tail(std::string_view text, size_t lines) {
  size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  for (size_t i = 0; i < lines && pos > 0; ++i) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) {
      pos = 0;
      break;
    }
    pos = nl;
  }
  // The loop leaves the position on a newline that belongs to the line before; 0 means the text
  // starts there and nothing is skipped.
  if (pos > 0) ++pos;
  return std::string(text.substr(pos));
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  // The regular-file test is needed because a searchable directory also passes the X_OK check.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Debian puts dovecot in /usr/sbin, which a normal user's PATH usually lacks.
std::string FindProgram(const std::string& name, const std::vector<std::string>& fallback_dirs) {
  // Directories from PATH come first, so an installation the user prefers wins over the fallbacks.
  // The result is empty when no directory has an executable of that name.
  const char* path = std::getenv("PATH");
  std::vector<std::string> dirs;
  if (path != nullptr) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      std::string_view d = rest.substr(0, colon);
      // An empty PATH entry conventionally means the current directory; it is skipped here.
      if (!d.empty()) dirs.emplace_back(d);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.insert(dirs.end(), fallback_dirs.begin(), fallback_dirs.end());
  for (const std::string& d : dirs) {
    std::string candidate = d + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return "";
}

// Starts `program` with stdin from /dev/null and stdout+stderr appended to `output_path`. The
// child gets an empty signal mask and default dispositions: a test process that blocks SIGTERM
// (as the service does) must not hand that on to Dovecot, which would then ignore our stop.
base::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                          const std::string& output_path) {
  // This vector owns the characters that argv points to. It must not change once the pointers are
  // taken, and it has to live until posix_spawn returns.
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // The actions run in the order they were added, so descriptor 1 is already the output file when
  // it is duplicated onto 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // A signal the parent ignores stays ignored across exec unless it is listed here. The demo
  // program ignores SIGPIPE, for instance.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only if their flags are given; without this line both
  // would be disregarded.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Error{Errno("posix_spawn " + program, rc)};
  return pid;
}

// Reaps `pid` if it ends within `limit`; returns its wait status.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  // Returns the wait status, -1 if the pid cannot be waited for, or nothing if the process is
  // still running at the limit. The status is looked at before the clock, so even a limit of zero
  // reaps a process that has already ended. After a status has been returned the pid is free for
  // reuse and must not be signalled.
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

// The processes whose parent is `parent`, from /proc/<pid>/stat ("pid (comm) state ppid ...").
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // In /proc the entries with purely numeric names are the processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      continue;
    }
    std::string stat = ReadOrEmpty("/proc/" + name + "/stat");
    // The command name may itself hold spaces and parentheses, so the fields are counted from the
    // last closing one: in "12 (a) b) S 7" the state is S and the parent is 7.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Turns the raw status from waitpid into words; an exit code or signal number can be read only
// after the matching test has succeeded.
std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Unix socket paths under base_dir must fit sun_path (108 bytes), and the path goes unquoted into
// dovecot.conf; as root, Dovecot's unprivileged processes must also be able to reach it.
bool UsableTempRoot(const std::string& root) {
  // mkdtemp's part, "/vellimor-dovecot-" plus six characters, adds 24 bytes. A root of 48 bytes
  // therefore gives a directory of 72, which leaves 36 of the 108 for "/run/", the socket name and
  // the terminating zero.
  if (root.empty() || root[0] != '/' || root.size() > 48) return false;
  for (char c : root) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '_' &&
        c != '-') {
      return false;
    }
  }
  if (::geteuid() == 0) {
    std::filesystem::path p(root);
    // Climbs from the directory towards the filesystem root and wants the search bit for others at
    // each step. For /tmp/x it tests /tmp/x and then /tmp; one closed directory on the way would
    // shut out the unprivileged processes.
    for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
  }
  return true;
}

std::string TempRoot() {
  const char* env = std::getenv("TMPDIR");
  // An unset variable becomes an empty string, which UsableTempRoot rejects, so the result is /tmp
  // just as for a path that is too long or has unusual characters.
  std::string root = env != nullptr ? env : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return UsableTempRoot(root) ? root : "/tmp";
}

// Two distinct free ports: bound together to port 0 so the kernel cannot hand out one twice, then
// released for Dovecot. Another process may grab one meanwhile; Launch then retries.
base::Result<std::pair<int, int>> FreePorts() {
  // Starting at -1 lets the closing loop skip sockets that were not opened. The first loop stops
  // at the first failure, and both sockets stay open until it has ended.
  int fds[2] = {-1, -1};
  int ports[2] = {0, 0};
  base::Status status;
  for (int i = 0; i < 2 && status; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After a bind to port 0 only getsockname knows the number the kernel picked; it overwrites
    // the address with it, in network byte order.
    socklen_t len = sizeof addr;
    if (fds[i] < 0 || ::bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      status = base::Error{Errno("bind 127.0.0.1:0", errno)};
    } else {
      ports[i] = ntohs(addr.sin_port);
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  if (!status) return status.error();
  return std::make_pair(ports[0], ports[1]);
}

// ---- Certificates (OpenSSL C API, so no openssl.cnf is needed) ----

struct PkeyFree {
  // These deleters let unique_ptr own the OpenSSL objects, so the early returns below release keys
  // and certificates.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Reports the oldest entry of OpenSSL's error queue and then empties the queue, so that leftovers
// are not blamed on a later call.
std::string OpenSslError(std::string_view what) {
  std::string m(what);
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    m += ": ";
    m += buf;
  }
  ERR_clear_error();
  return m;
}

// The context tells OpenSSL which certificate is being built and who issues it. Values such as
// "hash" and "keyid:always" are computed from those two, so the certificate's public key has to be
// set before this is called. A value that cannot be parsed gives false.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by `issuer_key` (issuer null: self-signed), valid
// from an hour ago (clock skew between the test and Dovecot is nil, but be lenient) for a week.
base::Result<Cert> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
                            EVP_PKEY* issuer_key,
                            const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return base::Error{OpenSslError("X509_new")};
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the top bit and leaves a random number of 63 bits. The CA and the server
  // certificate carry the same issuer name, so their serial numbers should differ.
  serial >>= 1;  // keep it positive
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vellimor tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer. That is why the subject name is filled in above:
  // copied any earlier, the issuer name would be empty.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);
  // Runs after the public key is set, because the subject key identifier is a hash of that key.
  for (const auto& [nid, value] : extensions) {
    if (!AddExtension(cert.get(), signer, nid, value)) {
      return base::Error{OpenSslError("certificate extension " + value)};
    }
  }
  // Signing comes last since the signature covers every field before it; a later change would
  // invalidate it. The function returns the signature size, with 0 for failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return base::Error{OpenSslError("X509_sign")};
  }
  return cert;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer refers to memory inside the BIO, so the text is copied into the string before the
  // BIO is freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and Dovecot can load it without a
  // passphrase. WriteCertificates makes up for that with the file mode.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Status WriteCertificates(const std::vector<std::string>& names, const std::string& ca_path,
                               const std::string& cert_path, const std::string& key_path) {
  // The first name also supplies the common name further down, and front() requires at least one
  // element.
  if (names.empty()) return base::Error{"cert_names is empty"};
  // The CA key exists only during this call. Just its certificate is written out, so no further
  // certificate can be issued by this CA afterwards.
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return base::Error{OpenSslError("EVP_EC_gen")};
  auto ca = MakeCert(ca_key.get(), "Vellimor Test CA", nullptr, nullptr,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return ca.error();

  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    san += n;
  }
  // Drops the type prefix: "DNS:localhost" becomes "localhost". Without a colon find returns npos,
  // adding 1 wraps to 0, and the whole text is used.
  std::string cn = names.front().substr(names.front().find(':') + 1);
  // Signed with the CA's key. The authority key identifier is taken from the CA certificate, which
  // has one to offer because the CA was made with a subject key identifier.
  auto server = MakeCert(server_key.get(), cn, ca->get(), ca_key.get(),
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, san},
                          {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return server.error();

  if (auto s = WriteFile(ca_path, Pem(ca->get()), 0644); !s) return s;
  if (auto s = WriteFile(cert_path, Pem(server->get()), 0644); !s) return s;
  // The certificates are readable by everyone, while the private key is limited to its owner.
  return WriteFile(key_path, Pem(server_key.get()), 0600);
}

// ---- Readiness probes ----

// How long a probe waits for a greeting on a port that accepted the connection.
constexpr std::chrono::seconds kProbeLimit{2};

// Searching backwards from position 0 can only match at the start, which makes this a prefix test.
bool IsOkGreeting(const std::string& line) { return line.rfind("* OK", 0) == 0; }

// Reads one byte at a time up to the line end. A closed connection or a failed read ends the loop
// as well, and whatever has arrived by then is judged, so a silent server counts as not ready. The
// 4096 limit keeps a peer that sends no newline from holding the probe.
bool PlainGreets(int port) {
  auto fd = ConnectLoopback(port, kProbeLimit);
  if (!fd) return false;
  std::string line;
  char c;
  while (line.size() < 4096 && ::recv(fd->get(), &c, 1, 0) == 1 && c != '\n') line += c;
  return IsOkGreeting(line);
}

// The handshake is verified against our own CA: a server on this port that is not ours (another
// test's Dovecot that took a released port) does not pass.
bool TlsGreets(int port, const std::string& ca_file) {
  auto fd = ConnectLoopback(port, kProbeLimit);
  if (!fd) return false;
  bool ok = false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx != nullptr && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) == 1) {
    // With peer verification on, SSL_connect itself fails for a certificate our CA did not sign,
    // and no greeting is read.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr) {
      SSL_set_fd(ssl, fd->get());
      if (SSL_connect(ssl) == 1) {
        std::string line;
        char c;
        while (line.size() < 4096 && SSL_read(ssl, &c, 1) == 1 && c != '\n') line += c;
        ok = IsOkGreeting(line);
      }
      // SSL_set_fd does not transfer the socket, so freeing the session leaves the descriptor to
      // its owner above.
      SSL_free(ssl);
    }
  }
  // Accepts null, which covers the case where creating the context failed.
  SSL_CTX_free(ctx);
  // Probes are expected to fail while Dovecot is starting. Their errors are cleared so that a
  // later OpenSslError does not report them.
  ERR_clear_error();
  return ok;
}

// These texts become lines of the passwd-file, where a colon ends a field and a line break ends
// the entry. A password such as "a:b" would be cut at the colon, so it is refused up front.
bool ValidAccountText(const std::string& s) {
  if (s.empty()) return false;
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == ':' || c == '\n' || c == '\r' || c == '\0'; });
}

// Stricter than for passwords because the name also becomes a directory below the mail directory;
// a slash would change that path.
bool ValidUserName(const std::string& s) {
  return ValidAccountText(s) && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
                  c == '@';
         });
}

// Together with the process id it gives each written configuration its own instance name. It is
// atomic because servers may be started from several threads.
std::atomic<int> instance_counter{0};

}  // namespace

std::string DovecotServer::FindBinary() {
  return FindProgram("dovecot", {"/usr/sbin", "/usr/local/sbin"});
}

// A failed Prepare or a final failed Launch destroys the server object, which removes the
// directory and whatever else had been set up.
base::Result<std::unique_ptr<DovecotServer>> DovecotServer::Start(const DovecotOptions& options) {
  std::unique_ptr<DovecotServer> server(new DovecotServer());
  if (auto s = server->Prepare(options); !s) return s.error();
  constexpr int kAttempts = 5;
  // Up to five attempts, but only while Launch reports that a port was taken. Other failures would
  // repeat themselves, so they are returned at once.
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    base::Status s = server->Launch(options, retry);
    if (s) return server;
    if (!retry || attempt == kAttempts) return s.error();
  }
}

// Validates the options before it touches the disk, then settles accounts, directory, certificates
// and the password file. None of this depends on the ports, so later attempts reuse it.
base::Status DovecotServer::Prepare(const DovecotOptions& options) {
  if (options.separator != '/' && options.separator != '.') {
    return base::Error{std::string("unsupported hierarchy separator '") + options.separator + "'"};
  }
  // The main account comes first and the extra ones follow, all under the same rules.
  std::vector<DovecotUser> users = {{options.user, options.password}};
  users.insert(users.end(), options.extra_users.begin(), options.extra_users.end());
  for (const DovecotUser& u : users) {
    if (!ValidUserName(u.name)) return base::Error{"unusable user name \"" + u.name + "\""};
    if (!ValidAccountText(u.password)) {
      return base::Error{"unusable password for user \"" + u.name + "\""};
    }
  }
  binary_ = FindBinary();
  if (binary_.empty()) {
    return base::Error{"dovecot not found in PATH, /usr/sbin or /usr/local/sbin"};
  }
  user_ = options.user;
  password_ = options.password;

  // Accounts: Dovecot refuses to run its helper processes as root, so as root mail belongs to
  // nobody and the helpers use the accounts the Debian package creates; as a normal user
  // everything runs as that user.
  if (::geteuid() == 0) {
    // getpwnam may reuse one static buffer, so the ids are copied into strings before the loop
    // below calls it again.
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return base::Error{"no account \"nobody\" for the mail"};
    mail_uid_ = std::to_string(nobody->pw_uid);
    const group* nogroup = ::getgrnam("nogroup");
    // Where there is no group named nogroup, the primary group of nobody is used.
    mail_gid_ = std::to_string(nogroup != nullptr ? nogroup->gr_gid : nobody->pw_gid);
    for (const char* account : {"dovecot", "dovenull"}) {
      if (::getpwnam(account) == nullptr) {
        return base::Error{std::string("no account \"") + account +
                           "\": is the dovecot-core package installed?"};
      }
    }
    internal_user_ = "dovecot";
    internal_group_ = ::getgrnam("dovecot") != nullptr ? "dovecot" : "nogroup";
    login_user_ = "dovenull";
  } else {
    // The names are needed because Dovecot's settings for the internal and login users take names,
    // while the mail ids are passed as numbers.
    const passwd* me = ::getpwuid(::geteuid());
    const group* my_group = ::getgrgid(::getegid());
    if (me == nullptr || my_group == nullptr) {
      return base::Error{"the current uid/gid has no name; Dovecot needs one"};
    }
    mail_uid_ = std::to_string(me->pw_uid);
    mail_gid_ = std::to_string(my_group->gr_gid);
    internal_user_ = me->pw_name;
    internal_group_ = my_group->gr_name;
    login_user_ = me->pw_name;
  }

  std::string pattern = TempRoot() + "/vellimor-dovecot-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::ErrnoError("mkdtemp", pattern, errno);
  }
  // Stored only after mkdtemp has succeeded: the destructor deletes whatever path is in here, so
  // an empty value has to mean that there is nothing to remove.
  dir_ = pattern;
  // Dovecot's auth process (as `dovecot`) reads the passwd-file, and the mail processes (as
  // nobody) need to reach mail/ and rawlog/.
  ::chmod(dir_.c_str(), 0755);

  config_path_ = dir_ + "/dovecot.conf";
  log_path_ = dir_ + "/dovecot.log";
  stderr_path_ = dir_ + "/dovecot.stderr";
  rawlog_dir_ = dir_ + "/rawlog";
  mail_dir_ = dir_ + "/mail";
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server-cert.pem";
  key_file_ = dir_ + "/server-key.pem";
  users_file_ = dir_ + "/users";

  for (const std::string& d : {mail_dir_, rawlog_dir_}) {
    if (::mkdir(d.c_str(), 0755) != 0) return base::ErrnoError("mkdir", d, errno);
    // As root these directories would belong to root, and the mail processes, which run as nobody,
    // could not write to them. A normal user already owns them.
    if (::geteuid() == 0 && ::chown(d.c_str(), static_cast<uid_t>(std::stoul(mail_uid_)),
                                    static_cast<gid_t>(std::stoul(mail_gid_))) != 0) {
      return base::ErrnoError("chown", d, errno);
    }
  }

  if (auto s = WriteCertificates(options.cert_names, ca_file_, cert_file_, key_file_); !s) {
    return s;
  }
  // Must come before WriteUsers, which builds the file from this member.
  users_ = std::move(users);
  return WriteUsers();
}

// Dovecot re-reads the passwd-file when its mtime or size changes, so a rewrite within the same
// second must move the mtime on by hand; the rename makes the change atomic for the reader. It
// also looks at the file at most once per second of its event loop's clock: WriteUsers returns
// only once the wall clock has entered a new second, so the next lookup looks again.
base::Status DovecotServer::WriteUsers() {
  std::string text;
  for (const DovecotUser& u : users_) text += u.name + ":{PLAIN}" + u.password + "\n";
  std::string tmp = users_file_ + ".new";
  if (auto s = WriteFile(tmp, text, 0644); !s) return s;
  // On the first write there is no previous file, and the timestamps are left as they are.
  struct stat old;
  if (::stat(users_file_.c_str(), &old) == 0) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[1] = times[0];
    // If the old file is stamped second 100 and the clock still shows 100, the new one gets 101.
    // At 105 the current time is kept, since it differs already.
    if (times[1].tv_sec <= old.st_mtim.tv_sec) times[1].tv_sec = old.st_mtim.tv_sec + 1;
    ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
  }
  // Waiting for the next second makes every call here take up to a second, which SetPassword
  // passes on to its caller.
  time_t written = ::time(nullptr);
  if (::rename(tmp.c_str(), users_file_.c_str()) != 0) {
    return base::ErrnoError("rename", tmp, errno);
  }
  while (::time(nullptr) == written) std::this_thread::sleep_for(10ms);
  return base::Ok();
}

// Changes the entry in the list and rewrites the file under the running server. It does not create
// accounts: an unknown name is an error, and nothing is written.
base::Status DovecotServer::SetPassword(const std::string& user, const std::string& password) {
  if (!ValidAccountText(password)) {
    return base::Error{"unusable password for user \"" + user + "\""};
  }
  for (DovecotUser& u : users_) {
    if (u.name != user) continue;
    u.password = password;
    // Keeps the value reported by password() in step when the main account is the one changed.
    if (user == user_) password_ = password;
    return WriteUsers();
  }
  return base::Error{"no user \"" + user + "\""};
}

// Runs once per launch attempt, because the ports are part of the text. The instance name is new
// each time too.
base::Status DovecotServer::WriteConfig(const DovecotOptions& options) {
  const std::string instance = "vellimor-test-" + std::to_string(::getpid()) + "-" +
                               std::to_string(instance_counter.fetch_add(1));
  // Stays empty without an introspection URL. Otherwise the OAuth2 driver gets a settings file of
  // its own and a block limited to the two token mechanisms, so plain logins still go to the
  // passwd-file.
  std::string oauth2_passdb;
  if (!options.oauth2_introspection_url.empty()) {
    const std::string args = dir_ + "/oauth2.conf";
    const std::string settings = "introspection_mode = " + options.oauth2_introspection_mode +
                                 "\nintrospection_url = " + options.oauth2_introspection_url +
                                 "\nusername_attribute = username\nactive_attribute = active\n"
                                 "active_value = true\n";
    if (auto s = WriteFile(args, settings, 0644); !s) return s;
    oauth2_passdb =
        "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + args +
        "\n}\n";
  }
  // Paths and names enter this text unquoted, which is why UsableTempRoot and ValidUserName are so
  // restrictive. The separator also decides the mail layout: nested directories for a slash, and
  // Dovecot's default maildir layout, which uses dots, otherwise.
  std::ostringstream c;
  c << "# Written by the vellimor test harness; read with dovecot -c only.\n"
    << "instance_name = " << instance << "\n"
    << "base_dir = " << dir_ << "/run\n"
    << "state_dir = " << dir_ << "/state\n"
    << "log_path = " << log_path_ << "\n"
    << "info_log_path = " << log_path_ << "\n"
    << "debug_log_path = " << log_path_ << "\n"
    << "protocols = imap\n"
    << "listen = 127.0.0.1\n"
    << "default_internal_user = " << internal_user_ << "\n"
    << "default_internal_group = " << internal_group_ << "\n"
    << "default_login_user = " << login_user_ << "\n"
    << "first_valid_uid = 1\n"
    << "first_valid_gid = 1\n"
    << "disable_plaintext_auth = no\n"
    << "auth_mechanisms = plain login"
    << (options.oauth2_introspection_url.empty() ? "" : " xoauth2 oauthbearer")
    << "\n"
    // Tests refuse logins on purpose, many times: no 2 s failure delay (Dovecot still batches
    // failure replies every 0.5 s); the growing per-IP penalty is switched off below.
    << "auth_failure_delay = 0\n"
    << "login_greeting = " << kDovecotGreeting << "\n"
    << "passdb {\n"
    << "  driver = passwd-file\n"
    << "  args = scheme=PLAIN " << users_file_ << "\n"
    << "}\n"
    << oauth2_passdb << "userdb {\n"
    << "  driver = static\n"
    << "  args = uid=" << mail_uid_ << " gid=" << mail_gid_ << " home=" << mail_dir_ << "/%u\n"
    << "}\n"
    << "mail_location = maildir:" << mail_dir_ << "/%u"
    << (options.separator == '/' ? ":LAYOUT=fs" : "") << "\n"
    << "namespace inbox {\n"
    << "  inbox = yes\n"
    << "  separator = " << options.separator << "\n";
  if (!options.namespace_prefix.empty()) c << "  prefix = " << options.namespace_prefix << "\n";
  for (const std::string& line : options.namespace_config) c << "  " << line << "\n";
  // Skipping fsync costs durability in a crash, which is irrelevant for mail that is deleted with
  // the server. The "<" in front of the certificate and key paths makes Dovecot read the values
  // from those files.
  c << "}\n"
    << "mail_fsync = never\n"
    << "mail_max_userip_connections = 100\n"
    << "ssl = yes\n"
    << "ssl_cert = <" << cert_file_ << "\n"
    << "ssl_key = <" << key_file_ << "\n"
    << "ssl_min_protocol = TLSv1.2\n";
  // Written only on request, because the setting replaces the capability list that Dovecot would
  // compose by itself.
  if (!options.imap_capability.empty()) {
    c << "imap_capability = " << options.imap_capability << "\n";
  }
  // Both listeners use the numbers Launch has just chosen, one in plain text and one with TLS from
  // the first byte.
  c << "service imap-login {\n"
    << "  inet_listener imap {\n"
    << "    port = " << imap_port_ << "\n"
    << "  }\n"
    << "  inet_listener imaps {\n"
    << "    port = " << imaps_port_ << "\n"
    << "    ssl = yes\n"
    << "  }\n";
  // Changing the root directory needs root privileges, so an ordinary user has to switch it off
  // for this service and for anvil below.
  if (::geteuid() != 0) c << "  chroot =\n";
  c << "}\n";
  // Mode 0 removes anvil's auth-penalty socket, which disables the penalty.
  c << "service anvil {\n"
    << "  unix_listener anvil-auth-penalty {\n"
    << "    mode = 0\n"
    << "  }\n";
  if (::geteuid() != 0) c << "  chroot =\n";
  c << "}\n";
  c << "protocol imap {\n"
    << "  rawlog_dir = " << rawlog_dir_ << "\n"
    << "}\n";
  // Placed at the end, where a repeated setting overrides the earlier one, so a test can change
  // any top-level default from above.
  for (const std::string& line : options.extra_config) c << line << "\n";
  return WriteFile(config_path_, c.str(), 0644);
}

// The flag tells Start whether another attempt makes sense. It is set only if Dovecot exited and
// its logs blame an occupied port; a timeout or a failure to spawn leaves it false.
base::Status DovecotServer::Launch(const DovecotOptions& options, bool& retry) {
  retry = false;
  auto ports = FreePorts();
  if (!ports) return ports.error();
  imap_port_ = ports->first;
  imaps_port_ = ports->second;
  // The ports have to be in their members by now, since WriteConfig reads them from there.
  if (auto s = WriteConfig(options); !s) return s;

  // Keep the logs of earlier attempts out of this attempt's diagnosis.
  Truncate(log_path_);
  Truncate(stderr_path_);
  // With -F Dovecot stays in the foreground, so the spawned pid is the master itself and can be
  // waited for and signalled.
  auto pid = Spawn(binary_, {"-F", "-c", config_path_}, stderr_path_);
  if (!pid) return pid.error();
  // Stored at once, so that every later way out, the destructor included, finds the process and
  // ends it.
  pid_ = *pid;

  auto deadline = Clock::now() + options.start_limit;
  // Once the TLS side has passed it is not probed again; the remaining rounds only test the plain
  // port.
  bool tls_ready = false;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been reaped and its number may be reused, so it is forgotten before Stop
      // could signal it.
      pid_ = -1;
      std::string logs = ReadOrEmpty(log_path_) + ReadOrEmpty(stderr_path_);
      // Dovecot reports the conflict either in its log or on stderr, depending on how far it got,
      // so both are searched.
      retry = logs.find("Address already in use") != std::string::npos;
      return base::Error{"dovecot exited during start-up (" + DescribeStatus(status) +
                         "); log tail:\n" + LogTail()};
    }
    // TLS first: a verified handshake proves the listener is ours, and Dovecot binds every
    // listener before it starts serving any.
    if (!tls_ready) tls_ready = TlsGreets(imaps_port_, ca_file_);
    if (tls_ready && PlainGreets(imap_port_)) return base::Ok();
    // Checked after the probes, so each call makes at least one complete attempt, and a slow probe
    // can carry it past the limit.
    if (Clock::now() >= deadline) {
      // Stopping first lets the tail below include what Dovecot logged while shutting down.
      Stop();
      return base::Error{"dovecot did not greet on ports " + std::to_string(imap_port_) + " and " +
                         std::to_string(imaps_port_) + " within " +
                         std::to_string(options.start_limit.count()) + " ms; log tail:\n" +
                         LogTail()};
    }
    std::this_thread::sleep_for(10ms);
  }
}

void DovecotServer::Stop() {
  // Makes repeated calls harmless. It is also essential for kill, where 0 addresses the whole
  // process group and -1 every process we may signal.
  if (pid_ <= 0) return;
  // The master alone takes about a second to wind its processes down; told together, they are
  // gone in milliseconds. They are the master's children (it stays in our process group, so an
  // interrupted test run still takes them along).
  std::vector<pid_t> children = ChildrenOf(pid_);
  ::kill(pid_, SIGTERM);
  // The list was taken before the master was signalled: once the master is gone, its children get
  // another parent and could not be found through it.
  for (pid_t child : children) ::kill(child, SIGTERM);
  if (!WaitFor(pid_, 10s)) {
    ::kill(pid_, SIGKILL);
    // Looks the children up again, as ten seconds may have changed the set.
    for (pid_t child : ChildrenOf(pid_)) ::kill(child, SIGKILL);
    WaitFor(pid_, 10s);
  }
  pid_ = -1;
}

// The server is stopped before its directory is deleted, so no Dovecot process is left writing
// into the tree while it is removed.
DovecotServer::~DovecotServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Takes up to the given number of lines from each file, so the result can be twice as long.
// Dovecot may complain on stderr before its log is open, hence both.
std::string DovecotServer::LogTail(size_t lines) const {
  std::string out = Tail(ReadOrEmpty(log_path_), lines);
  std::string err = Tail(ReadOrEmpty(stderr_path_), lines);
  // Adds a line end between the two parts only where the log text does not already end with one.
  if (!err.empty()) out += (out.empty() || out.back() == '\n' ? "" : "\n") + err;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

base::Status DovecotServer::Kick(const std::string& user) {
  std::string doveadm = FindProgram("doveadm", {"/usr/bin", "/usr/local/bin"});
  if (doveadm.empty()) return base::Error{"doveadm not found"};
  std::string out_path = dir_ + "/doveadm.out";
  Truncate(out_path);
  // Passing our configuration points doveadm at this instance's sockets and not at a system-wide
  // Dovecot. The server has to be running.
  auto pid = Spawn(doveadm, {"-c", config_path_, "kick", user}, out_path);
  if (!pid) return pid.error();
  std::optional<int> status = WaitFor(*pid, 20s);
  if (!status) {
    ::kill(*pid, SIGKILL);
    // Collects the killed process, which would otherwise remain as a zombie.
    WaitFor(*pid, 5s);
    return base::Error{"doveadm kick " + user + ": no exit within 20 s"};
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return base::Ok();
  // doveadm's own words go into the error, with the exit status in front of them.
  std::string output = ReadOrEmpty(out_path);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return base::Error{"doveadm kick " + user + ": " + DescribeStatus(*status) + ": " + output};
}

// The first kick must succeed, so a user without a session gives an error straight away. After
// that the kick is repeated every 50 ms until it fails; if it still succeeds at the deadline,
// sessions are evidently left.
base::Status DovecotServer::KickAndWait(const std::string& user, std::chrono::milliseconds limit) {
  if (base::Status kicked = Kick(user); !kicked) return kicked;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A second kick that finds nobody ("no users kicked") says the sessions are gone.
  while (Kick(user)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error{"doveadm kick " + user + ": sessions still there after the kick"};
    }
    std::this_thread::sleep_for(50ms);
  }
  return base::Ok();
}

namespace {

// Dovecot's rawlog starts every line with "<seconds>.<microseconds> " (iostream-rawlog's
// timestamp flag, always on for rawlog_dir).
std::string StripTimestamps(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_start = true;
  size_t i = 0;
  while (i < text.size()) {
    if (line_start) {
      size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      // Digits, a dot, digits and a space are all required: "1700000000.123456 a1 NOOP" becomes
      // "a1 NOOP", whereas a line starting with "12 OK" is kept whole.
      if (j > i && j < text.size() && text[j] == '.') {
        size_t k = j + 1;
        while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
        if (k > j + 1 && k < text.size() && text[k] == ' ') i = k + 1;
      }
      // Cleared whether or not a prefix was found, so one line loses at most one. The jump back to
      // the loop condition checks the bounds again, as the prefix may have ended the text.
      line_start = false;
      continue;
    }
    out += text[i];
    line_start = text[i] == '\n';
    ++i;
  }
  return out;
}

}  // namespace

std::vector<RawlogSession> DovecotServer::Rawlogs() const {
  std::vector<RawlogSession> sessions;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(rawlog_dir_, ec)) {
    std::string file = entry.path().filename().string();
    // The length test comes first because size() - 3 would wrap around for shorter names. Listing
    // only the ".in" files gives one entry per session.
    if (file.size() < 3 || file.compare(file.size() - 3, 3, ".in") != 0) continue;
    RawlogSession s;
    s.name = file.substr(0, file.size() - 3);
    s.client = StripTimestamps(ReadOrEmpty(rawlog_dir_ + "/" + s.name + ".in"));
    // The ".out" file is looked up by the shared name. If it does not exist yet, the server side
    // is simply empty.
    s.server = StripTimestamps(ReadOrEmpty(rawlog_dir_ + "/" + s.name + ".out"));
    sessions.push_back(std::move(s));
  }
  // "<yyyymmdd>-<hhmmss>.<pid>.<n>": the time prefix sorts as text.
  std::sort(sessions.begin(), sessions.end(), [](const RawlogSession& a, const RawlogSession& b) {
    // For "20250303-101500.42.1" the key is "20250303-101500". Sessions of the same second fall
    // back to the full name, which fixes their order but need not be the order in which they
    // began.
    std::string_view ta = std::string_view(a.name).substr(0, a.name.find('.'));
    std::string_view tb = std::string_view(b.name).substr(0, b.name.find('.'));
    return ta != tb ? ta < tb : a.name < b.name;
  });
  return sessions;
}

// Reads all logs afresh each round, because Dovecot appends to them while a session runs. The copy
// returned holds what was logged up to that moment. At least one round is made, even with a limit
// of zero.
std::optional<RawlogSession> DovecotServer::WaitForRawlog(std::string_view client_text,
                                                          std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  while (true) {
    for (RawlogSession& s : Rawlogs()) {
      // Sessions are sorted, so the earliest match is returned. Moving it out is fine because the
      // vector is a temporary of this round; an empty search text matches the first session there
      // is.
      if (s.client.find(client_text) != std::string::npos) return std::move(s);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace testsupport
