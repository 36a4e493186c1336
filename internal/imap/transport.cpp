#include "internal/imap/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace imap {
namespace {

using Clock = std::chrono::steady_clock;

// Error texts in the wording operators know from other network tools' logs.
constexpr char kTimeout[] = "i/o timeout";
constexpr char kUseOfClosed[] = "use of closed network connection";

// Keep-alive probes find a peer that vanished without a FIN (NAT timeout, dead host) while the
// connection sits idle between polling cycles: first probe after 60 s, then 4 probes 15 s apart.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 15;
constexpr int kKeepCount = 4;

// Below this, dividing the connect budget between the addresses of a name would leave too little
// for any one of them (the same floor as Go's dialer).
constexpr std::chrono::milliseconds kMinPerAddress{2000};

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct AddrinfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// --- Addresses ---------------------------------------------------------------------------------

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

base::Error AddrError(std::string_view addr, std::string_view why) {
  return base::MakeError(base::ErrorKind::kInvalidInput,
                         "address " + std::string(addr) + ": " + std::string(why));
}

// Decimal with an optional sign, as a "%d"-formatted port arrives; empty means 0, as in Go's
// resolver. Service names are not looked up: the port always comes from a number.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return 0;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  if (negative && n != 0) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// Host and port split at the last colon, brackets removed, with the checks of Go's
// net.SplitHostPort: a colon in an unbracketed host (an IPv6 literal written without brackets)
// is "too many colons in address", never a guess at where the port starts.
base::Result<HostPort> SplitHostPort(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return AddrError(hostport, "missing port in address");
  std::string_view host;
  size_t open_from = 0;   // where a '[' would be unexpected from
  size_t close_from = 0;  // where a ']' would be unexpected from
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, "missing port in address");
    if (end + 1 != colon) {
      return AddrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                          : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return AddrError(hostport, "too many colons in address");
    }
  }
  if (hostport.find('[', open_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', close_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  const std::string_view port_text = hostport.substr(colon + 1);
  const std::optional<uint16_t> port = ParsePort(port_text);
  if (!port) return AddrError(port_text, "invalid port");
  return HostPort{std::string(host), *port};
}

// "127.0.0.1:993", "[::1]:993".
std::string FormatSockaddr(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + serv;
  return std::string(host) + ":" + serv;
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// The name the certificate must carry and SNI announces: no IPv6 zone (it is local to this host),
// no trailing dot of a fully qualified name (certificates and SNI use the name without it).
std::string TlsName(std::string_view host) {
  if (const size_t pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

bool IsIpLiteral(const std::string& host) {
  in6_addr buf;
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// --- Waiting -----------------------------------------------------------------------------------

enum class WaitResult { kReady, kTimeout, kError };

// Deadline `limit` from now; nullopt for no limit.
std::optional<Clock::time_point> DeadlineAfter(std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return std::nullopt;
  return Clock::now() + limit;
}

// Polls `fd` for `events` until it is ready (an error or hang-up counts as ready: the following
// call reports it) or `deadline` passes. kError leaves errno set.
WaitResult WaitFd(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return WaitResult::kTimeout;
      // Round up, so that a wait never ends a fraction of a millisecond early and spins.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return WaitResult::kReady;
    if (r == 0) continue;  // the deadline check above decides
    if (errno != EINTR) return WaitResult::kError;
  }
}

// --- Connecting --------------------------------------------------------------------------------

void SetSocketOptions(int fd) {
  // Failures here leave a working connection with the platform defaults, so they are not errors.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  // IMAP is command/response with small writes; Nagle plus delayed ACKs would stall each
  // command line that goes out in more than one write (an APPEND literal after its command).
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One address, non-blocking connect bounded by `deadline`.
base::Result<UniqueFd> ConnectOne(const addrinfo& ai, std::optional<Clock::time_point> deadline) {
  const std::string prefix = "dial tcp " + FormatSockaddr(ai.ai_addr, ai.ai_addrlen) + ": ";
  UniqueFd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0)
    return base::MakeError(base::ErrorKind::kIO, prefix + "socket: " + ErrnoText(errno));
  SetSocketOptions(fd.get());
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  // EINTR: the connection attempt goes on asynchronously, exactly as with EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) {
    return base::MakeError(base::ErrorKind::kIO, prefix + "connect: " + ErrnoText(errno));
  }
  switch (WaitFd(fd.get(), POLLOUT, deadline)) {
    case WaitResult::kReady:
      break;
    case WaitResult::kTimeout:
      return base::MakeError(base::ErrorKind::kTimeout, prefix + kTimeout);
    case WaitResult::kError:
      return base::MakeError(base::ErrorKind::kIO, prefix + "poll: " + ErrnoText(errno));
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return base::MakeError(base::ErrorKind::kIO, prefix + "connect: " + ErrnoText(err));
  return fd;
}

struct Connected {
  UniqueFd fd;
  std::string remote;
};

// Tries each address of the host in the resolver's order and reports the first failure, as Go's
// dialer does. The budget is split between the addresses still to try, so that one address that
// swallows SYNs cannot use all of it.
base::Result<Connected> ConnectTcp(const HostPort& hp, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(hp.port);
  addrinfo* raw = nullptr;
  // An empty host means this machine (the loopback address without AI_PASSIVE).
  const int rc =
      getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), service.c_str(), &hints, &raw);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return base::MakeError(base::ErrorKind::kIO, "dial tcp: lookup " + hp.host + ": " + why);
  }
  std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
  size_t remaining = 0;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) ++remaining;

  const std::optional<Clock::time_point> deadline = DeadlineAfter(limit);
  std::optional<base::Error> first_error;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next, --remaining) {
    std::optional<Clock::time_point> this_deadline = deadline;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) break;
      auto share = (*deadline - now) / remaining;
      if (share < kMinPerAddress) {
        share = std::min<Clock::duration>(*deadline - now, kMinPerAddress);
      }
      this_deadline = now + share;
    }
    base::Result<UniqueFd> fd = ConnectOne(*ai, this_deadline);
    if (fd) return Connected{std::move(*fd), FormatSockaddr(ai->ai_addr, ai->ai_addrlen)};
    if (!first_error) first_error = fd.error();
  }
  if (first_error) return *first_error;
  return base::MakeError(base::ErrorKind::kTimeout,
                         "dial tcp " + hp.host + ":" + service + ": " + kTimeout);
}

// --- TLS socket BIO ----------------------------------------------------------------------------

// BIO_s_socket writes with write(2), so a peer that has gone raises SIGPIPE and kills the process.
// This BIO is BIO_s_socket in every respect but writing, which uses send(2) with MSG_NOSIGNAL.
int NoSignalWrite(BIO* bio, const char* data, int len) {
  const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
  ssize_t r;
  do {
    r = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  BIO_clear_retry_flags(bio);
  if (r <= 0 && BIO_sock_should_retry(static_cast<int>(r))) BIO_set_retry_write(bio);
  return static_cast<int>(r);
}

int NoSignalPuts(BIO* bio, const char* text) {
  return NoSignalWrite(bio, text, static_cast<int>(std::strlen(text)));
}

const BIO_METHOD* NoSignalSocketMethod() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* sock = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket, MSG_NOSIGNAL");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_create(m, BIO_meth_get_create(sock));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(sock));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(sock));
    BIO_meth_set_callback_ctrl(m, BIO_meth_get_callback_ctrl(sock));
    BIO_meth_set_read(m, BIO_meth_get_read(sock));
    BIO_meth_set_gets(m, BIO_meth_get_gets(sock));
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_puts(m, NoSignalPuts);
    return m;  // process lifetime
  }();
  return method;
}

// The reason text of the oldest queued OpenSSL error ("certificate verify failed"), without the
// "error:0A000086:SSL routines::" prefix; the queue is cleared.
std::string TakeSslErrorText() {
  const unsigned long e = ERR_get_error();
  std::string text;
  if (e != 0) {
    if (const char* reason = ERR_reason_error_string(e); reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text;
}

bool IsUnexpectedEof() {
  const unsigned long e = ERR_peek_error();
  return e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL &&
         ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// --- The connection ----------------------------------------------------------------------------

class Conn final : public Transport {
 public:
  Conn(Connected c, std::chrono::milliseconds inactivity)
      : fd_(std::move(c.fd)),
        local_(LocalAddress(fd_.get())),
        remote_(std::move(c.remote)),
        inactivity_ms_(inactivity.count()) {}

  ~Conn() override {
    // A courtesy close_notify, only on a healthy connection that no other thread has shut down
    // (after a fatal TLS error OpenSSL forbids it). Non-blocking: a full send buffer skips it.
    if (ssl_ && !broken_ && !closed_.load()) SSL_shutdown(ssl_.get());
  }

  base::Status Handshake(const std::string& host, std::chrono::milliseconds limit,
                         const std::string& ca_file);

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view bytes) override;

  void Close() override {
    if (closed_.exchange(true)) return;
    // Only shutdown(2): a reader may be inside poll on this descriptor in another thread, and the
    // number must not be reused under it. The destructor closes it.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  void SetInactivityLimit(std::chrono::milliseconds limit) override {
    inactivity_ms_.store(limit.count());
  }

  void SetDeadline(std::optional<Clock::time_point> deadline) override {
    deadline_ticks_.store(deadline ? deadline->time_since_epoch().count() : kNoDeadline);
  }

 private:
  static constexpr Clock::rep kNoDeadline = INT64_MIN;

  // The end of the wait that starts now: the inactivity limit, or the deadline if sooner.
  std::optional<Clock::time_point> InactivityDeadline() const {
    std::optional<Clock::time_point> end =
        DeadlineAfter(std::chrono::milliseconds(inactivity_ms_.load()));
    const Clock::rep ticks = deadline_ticks_.load();
    if (ticks != kNoDeadline) {
      const Clock::time_point deadline{Clock::duration(ticks)};
      if (!end || deadline < *end) end = deadline;
    }
    return end;
  }

  // "read tcp 127.0.0.1:40000->127.0.0.1:993: i/o timeout"; the connection is broken from now on.
  base::Error Fail(std::string_view op, std::string_view detail,
                   base::ErrorKind kind = base::ErrorKind::kIO) {
    broken_ = base::MakeError(
        kind, std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + std::string(detail));
    return *broken_;
  }

  // Waits for readiness within the inactivity limit; the error names the operation `op`.
  base::Status Wait(std::string_view op, short events) {
    switch (WaitFd(fd_.get(), events, InactivityDeadline())) {
      case WaitResult::kReady:
        return base::Ok();
      case WaitResult::kTimeout:
        return Fail(op, kTimeout, base::ErrorKind::kTimeout);
      case WaitResult::kError:
        return Fail(op, "poll: " + ErrnoText(errno));
    }
    return base::Ok();
  }

  base::Result<size_t> ReadPlain(char* buf, size_t n);
  base::Result<size_t> ReadTls(char* buf, size_t n);
  base::Status WritePlain(std::string_view bytes);
  base::Status WriteTls(std::string_view bytes);

  UniqueFd fd_;  // closed only by the destructor (see Close)
  const std::string local_;
  const std::string remote_;
  std::atomic<int64_t> inactivity_ms_;
  std::atomic<Clock::rep> deadline_ticks_{kNoDeadline};  // steady clock ticks, or kNoDeadline
  std::atomic<bool> closed_{false};                      // set by Close, from any thread
  // The rest belongs to the thread using the connection.
  std::optional<base::Error> broken_;  // the first failure, returned from then on
  bool eof_ = false;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

base::Status Conn::Handshake(const std::string& host, std::chrono::milliseconds limit,
                             const std::string& ca_file) {
  auto fail = [this](std::string why, base::ErrorKind kind = base::ErrorKind::kIO) {
    broken_ = base::MakeError(kind, "tls: handshake failed: " + std::move(why));
    return *broken_;
  };
  const std::string name = TlsName(host);
  // An empty name would switch host-name verification off altogether.
  if (name.empty()) return fail("no server name to verify the certificate against");

  ERR_clear_error();
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return fail(TakeSslErrorText());
  // Reads SSL_CERT_FILE / SSL_CERT_DIR at this call, falling back to the system store. A failure
  // leaves an empty store, and verification then says so with its own reason.
  SSL_CTX_set_default_verify_paths(ctx_.get());
  ERR_clear_error();
  // Added to the store: a private CA is trusted besides the system's roots, not instead of them.
  if (!ca_file.empty() &&
      SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr) != 1) {
    broken_ = base::MakeError(base::ErrorKind::kInvalidInput,
                              "tls: cannot read CA file " + ca_file + ": " + TakeSslErrorText());
    return *broken_;
  }
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);

  ssl_.reset(SSL_new(ctx_.get()));
  const BIO_METHOD* method = NoSignalSocketMethod();
  BIO* bio = method != nullptr && ssl_ ? BIO_new(method) : nullptr;
  if (bio == nullptr) return fail(TakeSslErrorText());
  BIO_set_fd(bio, fd_.get(), BIO_NOCLOSE);
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns the BIO now

  // For an IP literal SSL_set1_host checks the certificate's IP addresses instead of its names.
  if (SSL_set1_host(ssl_.get(), name.c_str()) != 1) return fail(TakeSslErrorText());
  // RFC 6066 section 3: a literal IPv4 or IPv6 address is not permitted in the server name.
  if (!IsIpLiteral(name) && SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1) {
    return fail(TakeSslErrorText());
  }

  const std::optional<Clock::time_point> deadline = DeadlineAfter(limit);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl_.get());
    const int saved_errno = errno;  // before anything else can change it
    if (r == 1) return base::Ok();
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      switch (WaitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        case WaitResult::kReady:
          continue;
        case WaitResult::kTimeout:
          return fail(kTimeout, base::ErrorKind::kTimeout);
        case WaitResult::kError:
          return fail("poll: " + ErrnoText(errno));
      }
    }
    std::string why = TakeSslErrorText();
    if (why.empty()) {
      why = err == SSL_ERROR_SYSCALL && saved_errno != 0 ? ErrnoText(saved_errno) : "EOF";
    }
    // OpenSSL only says "certificate verify failed"; the verify result says why.
    if (const long v = SSL_get_verify_result(ssl_.get()); v != X509_V_OK) {
      why += " (" + std::string(X509_verify_cert_error_string(v)) + ")";
    }
    return fail(std::move(why));
  }
}

base::Result<size_t> Conn::Read(char* buf, size_t n) {
  if (closed_.load()) return size_t{0};
  if (broken_) return *broken_;
  if (eof_ || n == 0) return size_t{0};
  base::Result<size_t> r = ssl_ ? ReadTls(buf, n) : ReadPlain(buf, n);
  // A failure caused by Close from another thread is the end of the stream it asked for.
  if (!r && closed_.load()) return size_t{0};
  return r;
}

base::Result<size_t> Conn::ReadPlain(char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd_.get(), buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      eof_ = true;
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("read", ErrnoText(errno));
    if (base::Status w = Wait("read", POLLIN); !w) return w.error();
  }
}

base::Result<size_t> Conn::ReadTls(char* buf, size_t n) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    const int r = SSL_read_ex(ssl_.get(), buf, n, &got);
    const int saved_errno = errno;  // before anything else can change it
    if (r == 1) return got;
    const int err = SSL_get_error(ssl_.get(), r);
    switch (err) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:  // a TLS 1.2 renegotiation may need to write
        if (base::Status w = Wait("read", err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) {
          return w.error();
        }
        continue;
      case SSL_ERROR_ZERO_RETURN:
        eof_ = true;
        return size_t{0};
      case SSL_ERROR_SYSCALL:
        if (saved_errno == 0) {
          eof_ = true;
          return size_t{0};
        }
        ERR_clear_error();
        return Fail("read", ErrnoText(saved_errno));
      default:
        // Many servers drop the TCP connection without close_notify after "* BYE"; IMAP frames
        // its own data, so a truncation cannot go unnoticed and this is the end of the stream.
        if (IsUnexpectedEof()) {
          ERR_clear_error();
          eof_ = true;
          return size_t{0};
        }
        return Fail("read", "tls: " + TakeSslErrorText());
    }
  }
}

base::Status Conn::Write(std::string_view bytes) {
  if (closed_.load()) {
    return base::MakeError(base::ErrorKind::kClosed,
                           "write tcp " + local_ + "->" + remote_ + ": " + kUseOfClosed);
  }
  if (broken_) return *broken_;
  if (bytes.empty()) return base::Ok();
  base::Status s = ssl_ ? WriteTls(bytes) : WritePlain(bytes);
  if (!s && closed_.load()) {
    return base::MakeError(base::ErrorKind::kClosed,
                           "write tcp " + local_ + "->" + remote_ + ": " + kUseOfClosed);
  }
  return s;
}

base::Status Conn::WritePlain(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t r = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r >= 0) {
      bytes.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("write", ErrnoText(errno));
    if (base::Status w = Wait("write", POLLOUT); !w) return w;
  }
  return base::Ok();
}

base::Status Conn::WriteTls(std::string_view bytes) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    size_t written = 0;
    // Without SSL_MODE_ENABLE_PARTIAL_WRITE this succeeds only once everything is written; after
    // WANT_* it must be repeated with the same arguments, which the loop does.
    const int r = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
    const int saved_errno = errno;  // before anything else can change it
    if (r == 1) return base::Ok();
    const int err = SSL_get_error(ssl_.get(), r);
    switch (err) {
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_READ:
        if (base::Status w = Wait("write", err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) {
          return w;
        }
        continue;
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        return Fail("write", saved_errno != 0 ? ErrnoText(saved_errno) : "EOF");
      default: {
        std::string why = TakeSslErrorText();
        return Fail("write", "tls: " + (why.empty() ? std::string("connection closed") : why));
      }
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<Transport>> Dial(const std::string& addr, bool use_tls,
                                              const TransportOptions& limits) {
  base::Result<HostPort> hp = SplitHostPort(addr);
  if (!hp) return base::Wrap("dial tcp", hp.error());
  base::Result<Connected> connected = ConnectTcp(*hp, limits.connect);
  if (!connected) return connected.error();
  auto conn = std::make_unique<Conn>(std::move(*connected), limits.inactivity);
  if (use_tls) {
    if (base::Status s = conn->Handshake(hp->host, limits.connect, limits.ca_file); !s)
      return s.error();
  }
  return std::unique_ptr<Transport>(std::move(conn));
}

}  // namespace imap
