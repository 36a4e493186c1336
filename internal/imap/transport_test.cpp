#include "internal/imap/transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loopback.h"

namespace imap {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- Certificates made at test time ------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct Credential {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
};

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null, else a server certificate for `san` ("DNS:localhost,IP:127.0.0.1").
Credential MakeCredential(const std::string& common_name, const Credential* issuer,
                          const char* san = nullptr) {
  static long serial = 1;
  Credential c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, c.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  if (issuer == nullptr) {
    AddExtension(x, x, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(x, x, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, issuer_cert, NID_key_usage, "critical,digitalSignature");
    AddExtension(x, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExtension(x, issuer_cert, NID_subject_alt_name, san);
  }
  X509_sign(x, issuer != nullptr ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

void WritePem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  PEM_write_X509(f, cert);
  std::fclose(f);
}

SslCtxPtr ServerContext(const Credential& c) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), c.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), c.key.get());
  return ctx;
}

// --- A one-connection loopback peer ------------------------------------------------------------

// The server side of one accepted connection, plain or TLS.
class ServerConn {
 public:
  ServerConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  int fd() const { return fd_; }

  // Reads until `n` bytes came or the stream ended.
  std::string Read(size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      const size_t want = std::min(sizeof buf, n - out.size());
      const int r = ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(want))
                                    : static_cast<int>(::recv(fd_, buf, want, 0));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

  // False when the client has gone.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      const int r = ssl_ != nullptr
                        ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                        : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (r <= 0) return false;
      data.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }

  // Blocks until the client has closed its end, reading and dropping whatever it sends.
  void WaitForClientClose() {
    char buf[4096];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

  // Sends a FIN: the client reads end of stream.
  void HangUp() { ::shutdown(fd_, SHUT_WR); }

  // A TLS close_notify before the TCP close (the polite end of a TLS stream).
  void SendCloseNotify() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_;
};

class Peer {
 public:
  using Body = std::function<void(ServerConn&)>;

  // Listens on the loopback address of `family`; a TLS peer when `tls` is set. Null when the
  // address is not available (no IPv6 loopback in this sandbox).
  static std::unique_ptr<Peer> Start(Body body, SSL_CTX* tls = nullptr, int family = AF_INET) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return nullptr;
    }
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const int port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return std::unique_ptr<Peer>(new Peer(fd, port, std::move(body), tls));
  }

  ~Peer() { Join(); }

  int port() const { return port_; }

  // The client's port as the peer saw it; blocks until a connection was accepted.
  int client_port() { return client_port_.get(); }

  // Waits for the peer to finish; what it recorded is readable afterwards. When no client came
  // (the test failed before connecting), the accept is given up.
  void Join() {
    if (!thread_.joinable()) return;
    if (client_port_.wait_for(10s) != std::future_status::ready) ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  // After Join: the server name the client sent (nullopt: none), and whether the handshake worked.
  const std::optional<std::string>& sni() const { return sni_; }
  bool handshake_ok() const { return handshake_ok_; }

 private:
  Peer(int fd, int port, Body body, SSL_CTX* tls) : listen_fd_(fd), port_(port), tls_(tls) {
    std::shared_future<int> f = client_port_promise_.get_future().share();
    client_port_ = f;
    thread_ = std::thread([this, body = std::move(body)] { Run(body); });
  }

  void Run(const Body& body) {
    // OpenSSL's own socket BIO on this side writes with write(2): a client that has gone would
    // raise SIGPIPE here. Blocked for this thread only, so the test thread keeps the default
    // action and a SIGPIPE caused by the transport would still end the test process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      client_port_promise_.set_value(-1);
      return;
    }
    client_port_promise_.set_value(ss.ss_family == AF_INET6
                                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
    std::unique_ptr<SSL, SslFree> ssl;
    if (tls_ != nullptr) {
      ssl.reset(SSL_new(tls_));
      SSL_set_fd(ssl.get(), fd);
      handshake_ok_ = SSL_accept(ssl.get()) == 1;
      if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) sni_ = name;
      ERR_clear_error();
    }
    if (tls_ == nullptr || handshake_ok_) {
      ServerConn conn(fd, ssl.get());
      body(conn);
    }
    ssl.reset();
    ::close(fd);
  }

  int listen_fd_;
  int port_;
  SSL_CTX* tls_;
  std::promise<int> client_port_promise_;
  std::shared_future<int> client_port_;
  std::thread thread_;
  std::optional<std::string> sni_;  // written by the peer thread, read after Join
  bool handshake_ok_ = false;
};

// Reads from `t` until end of stream, failing the test on an error.
std::string ReadToEnd(Transport& t, size_t chunk = 4096) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    base::Result<size_t> r = t.Read(buf.data(), buf.size());
    if (!r) {
      ADD_FAILURE() << "read: " << r.error().message;
      return out;
    }
    if (*r == 0) return out;
    out.append(buf.data(), *r);
  }
}

std::string Repeat(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// --- Address handling --------------------------------------------------------------------------

TEST(DialTest, MalformedAddressesFailBeforeAnyConnection) {
  struct Case {
    std::string addr;
    std::string error;
  };
  const Case cases[] = {
      // IPv6 literals must carry brackets; no guess is made at where the port starts.
      {"::1:993", "dial tcp: address ::1:993: too many colons in address"},
      {"::1", "dial tcp: address ::1: too many colons in address"},
      {"fe80::1%eth0:993", "dial tcp: address fe80::1%eth0:993: too many colons in address"},
      {"[::1]:993:1", "dial tcp: address [::1]:993:1: too many colons in address"},
      {"localhost", "dial tcp: address localhost: missing port in address"},
      {"", "dial tcp: address : missing port in address"},
      {"[::1]", "dial tcp: address [::1]: missing port in address"},
      {"[::1]x:993", "dial tcp: address [::1]x:993: missing port in address"},
      {"[::1:993", "dial tcp: address [::1:993: missing ']' in address"},
      {"a[b:993", "dial tcp: address a[b:993: unexpected '[' in address"},
      {"a]b:993", "dial tcp: address a]b:993: unexpected ']' in address"},
      {"[a[b]:993", "dial tcp: address [a[b]:993: unexpected '[' in address"},
      {"[::1]]:993", "dial tcp: address [::1]]:993: missing port in address"},
      {"[a]b]:993", "dial tcp: address [a]b]:993: missing port in address"},
      {"127.0.0.1:65536", "dial tcp: address 65536: invalid port"},
      {"127.0.0.1:-1", "dial tcp: address -1: invalid port"},
      {"127.0.0.1:99999999999999999999", "dial tcp: address 99999999999999999999: invalid port"},
      {"127.0.0.1:imap", "dial tcp: address imap: invalid port"},
      {"127.0.0.1:9 3", "dial tcp: address 9 3: invalid port"},
  };
  for (const Case& c : cases) {
    for (bool tls : {false, true}) {
      base::Result<std::unique_ptr<Transport>> t = Dial(c.addr, tls);
      ASSERT_FALSE(t.has_value()) << c.addr;
      EXPECT_EQ(t.error().message, c.error) << c.addr << " tls=" << tls;
    }
  }
}

TEST(DialTest, RefusedConnectionNamesTheAddress) {
  const int port = testsupport::UnusedLoopbackPort();
  const struct {
    std::string addr;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port),
       "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused"},
      // Port 0 cannot be connected to; it is not "any port".
      {"127.0.0.1:0", "dial tcp 127.0.0.1:0: connect: Connection refused"},
      {"127.0.0.1:+0", "dial tcp 127.0.0.1:0: connect: Connection refused"},
  };
  for (const auto& c : cases) {
    base::Result<std::unique_ptr<Transport>> t = Dial(c.addr, false);
    ASSERT_FALSE(t.has_value()) << c.addr;
    EXPECT_EQ(t.error().message, c.error);
  }
}

TEST(DialTest, ConnectingIsBoundedByTheConnectLimit) {
  // A listener whose accept queue is full drops further SYNs (unless the kernel is told to reset
  // them), which is how a black-holed server looks from here.
  std::ifstream abort_on_overflow("/proc/sys/net/ipv4/tcp_abort_on_overflow");
  int aborts = 0;
  if (abort_on_overflow >> aborts && aborts != 0) GTEST_SKIP() << "overflowing SYNs are reset";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), len);
  }
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  TransportOptions limits;
  limits.connect = 300ms;
  base::Result<std::unique_ptr<Transport>> t = Dial(addr, false, limits);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "dial tcp " + addr + ": i/o timeout");
}

TEST(DialTest, BracketedIpv6LiteralConnects) {
  std::unique_ptr<Peer> peer =
      Peer::Start([](ServerConn& c) { c.Write(c.Read(6)); }, nullptr, AF_INET6);
  if (!peer) GTEST_SKIP() << "no IPv6 loopback here";
  base::Result<std::unique_ptr<Transport>> t = Dial("[::1]:" + std::to_string(peer->port()), false);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  ASSERT_TRUE((*t)->Write("hello\n").has_value());
  EXPECT_EQ(ReadToEnd(**t), "hello\n");
}

// --- Behaviour shared by plain TCP and TLS -----------------------------------------------------

// A throwaway CA and a server certificate for localhost and 127.0.0.1, made once per run.
struct Pki {
  Pki()
      : dir(std::filesystem::temp_directory_path() /
            ("transport_test." + std::to_string(::getpid()))),
        ca(MakeCredential("Transport Test CA", nullptr)),
        server(MakeCredential("localhost", &ca, "DNS:localhost,IP:127.0.0.1")) {
    std::filesystem::create_directories(dir / "empty");
    WritePem(dir / "ca.pem", ca.cert.get());
  }
  ~Pki() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  Credential ca;
  Credential server;
};

Pki& TestPki() {
  static Pki pki;
  return pki;
}

// Trusts exactly the test CA for as long as it lives (the empty directory keeps the system store
// out); SSL_CTX_set_default_verify_paths reads these at each Dial.
class TrustTestCa {
 public:
  TrustTestCa() {
    Trust("ca.pem");
    setenv("SSL_CERT_DIR", (TestPki().dir / "empty").c_str(), 1);
  }
  ~TrustTestCa() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  // Trusts the CA in `file` under the test directory instead.
  void Trust(const std::string& file) {
    setenv("SSL_CERT_FILE", (TestPki().dir / file).c_str(), 1);
  }
};

class TransportTest : public ::testing::TestWithParam<bool> {
 protected:
  TransportTest() : ctx_(ServerContext(TestPki().server)) {}

  bool tls() const { return GetParam(); }

  std::unique_ptr<Peer> StartPeer(Peer::Body body) {
    return Peer::Start(std::move(body), tls() ? ctx_.get() : nullptr);
  }

  std::unique_ptr<Transport> MustDial(const Peer& peer, const TransportOptions& limits = {}) {
    base::Result<std::unique_ptr<Transport>> t =
        Dial("127.0.0.1:" + std::to_string(peer.port()), tls(), limits);
    if (!t) {
      ADD_FAILURE() << t.error().message;
      return nullptr;
    }
    return std::move(*t);
  }

  TrustTestCa trust_;
  SslCtxPtr ctx_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TransportTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

TEST_P(TransportTest, LargeTransfersBothWays) {
  // Far more than the socket buffers hold, so writes and reads wait for each other, and TLS
  // records split across reads.
  const std::string up = Repeat(3 << 20);
  const std::string down = Repeat((1 << 20) + 17);
  std::string received;
  std::unique_ptr<Peer> peer = StartPeer([&](ServerConn& c) {
    received = c.Read(up.size());
    c.Write(down);
  });
  std::unique_ptr<Transport> t = MustDial(*peer);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->Write(up).has_value());
  EXPECT_EQ(ReadToEnd(*t, 1000), down);
  // End of stream stays end of stream.
  char c;
  base::Result<size_t> again = t->Read(&c, 1);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, 0u);
  t.reset();
  peer->Join();
  EXPECT_TRUE(received == up) << "peer received " << received.size() << " bytes";
}

TEST_P(TransportTest, ReadReturnsWhatHasArrivedWithoutWaitingToFillTheBuffer) {
  std::unique_ptr<Peer> peer = StartPeer([&](ServerConn& c) {
    c.Write("* OK ready\r\n");
    c.WaitForClientClose();
  });
  std::unique_ptr<Transport> t = MustDial(*peer);
  ASSERT_NE(t, nullptr);
  std::string got;
  char buf[4096];
  while (got.size() < 12) {
    base::Result<size_t> r = t->Read(buf, sizeof buf);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_GT(*r, 0u);
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "* OK ready\r\n");
}

TEST_P(TransportTest, SilentPeerTimesOutAndTheConnectionStaysBroken) {
  std::unique_ptr<Peer> peer = StartPeer([](ServerConn& c) { c.WaitForClientClose(); });
  std::unique_ptr<Transport> t = MustDial(*peer);
  ASSERT_NE(t, nullptr);
  t->SetInactivityLimit(200ms);
  const std::string want = "read tcp 127.0.0.1:" + std::to_string(peer->client_port()) +
                           "->127.0.0.1:" + std::to_string(peer->port()) + ": i/o timeout";
  char buf[64];
  base::Result<size_t> r = t->Read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, want);
  // A half-open connection is never trusted again, even with a generous limit.
  t->SetInactivityLimit(120s);
  base::Result<size_t> again = t->Read(buf, sizeof buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, want);
  base::Status w = t->Write("a1 NOOP\r\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, want);
}

// A deadline bounds the reads however steadily the peer keeps sending, and goes when cleared.
TEST_P(TransportTest, DeadlineEndsAStreamThatNeverPauses) {
  std::unique_ptr<Peer> peer = StartPeer([](ServerConn& c) {
    while (c.Write("* LIST () \"/\" x\r\n")) std::this_thread::sleep_for(10ms);
  });
  std::unique_ptr<Transport> t = MustDial(*peer);
  ASSERT_NE(t, nullptr);
  char buf[64];
  // A deadline that has passed, cleared: the reads that follow wait for the peer as usual.
  t->SetDeadline(std::chrono::steady_clock::now());
  t->SetDeadline(std::nullopt);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(t->Read(buf, sizeof buf).has_value()) << i;

  t->SetDeadline(std::chrono::steady_clock::now() + 200ms);
  base::Result<size_t> r = size_t{0};
  while ((r = t->Read(buf, sizeof buf)).has_value()) {
  }
  EXPECT_EQ(r.error(),
            (base::Error{"read tcp 127.0.0.1:" + std::to_string(peer->client_port()) +
                             "->127.0.0.1:" + std::to_string(peer->port()) + ": i/o timeout",
                         base::ErrorKind::kTimeout}));
  t->Close();
}

TEST_P(TransportTest, CloseFromAnotherThreadUnblocksARead) {
  std::unique_ptr<Peer> peer = StartPeer([](ServerConn& c) { c.WaitForClientClose(); });
  std::unique_ptr<Transport> t = MustDial(*peer);
  ASSERT_NE(t, nullptr);
  // The default limit is two minutes; only Close can end this read in time.
  std::future<base::Result<size_t>> read = std::async(std::launch::async, [&] {
    char buf[64];
    return t->Read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(50ms);  // usually lets the read reach poll; either order must work
  t->Close();
  base::Result<size_t> r = read.get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 0u);

  t->Close();  // idempotent
  const std::string closed = "write tcp 127.0.0.1:" + std::to_string(peer->client_port()) +
                             "->127.0.0.1:" + std::to_string(peer->port()) +
                             ": use of closed network connection";
  base::Status w = t->Write("a1 LOGOUT\r\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, closed);
  char c;
  base::Result<size_t> after = t->Read(&c, 1);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(*after, 0u);
}

TEST_P(TransportTest, WritingToAVanishedPeerFailsInsteadOfRaisingSigpipe) {
  // The test is only meaningful while SIGPIPE would kill this process.
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  ASSERT_FALSE(sigismember(&mask, SIGPIPE));

  std::unique_ptr<Peer> peer = StartPeer([](ServerConn&) {});  // closes at once
  std::unique_ptr<Transport> t = MustDial(*peer);
  ASSERT_NE(t, nullptr);
  peer->Join();  // the peer's socket is closed now
  const std::string chunk(64 << 10, 'x');
  std::optional<base::Error> error;
  for (int i = 0; i < 100 && !error; ++i) {
    if (base::Status s = t->Write(chunk); !s) error = s.error();
  }
  ASSERT_TRUE(error.has_value()) << "writes to a closed peer kept succeeding";
  const std::string prefix = "write tcp 127.0.0.1:" + std::to_string(peer->client_port()) +
                             "->127.0.0.1:" + std::to_string(peer->port()) + ": ";
  EXPECT_THAT(error->message, AnyOf(prefix + "Broken pipe", prefix + "Connection reset by peer"));
}

TEST_P(TransportTest, SocketHasKeepAliveAndIsNotInherited) {
  std::unique_ptr<Peer> peer = StartPeer([](ServerConn& c) { c.WaitForClientClose(); });
  std::unique_ptr<Transport> t = MustDial(*peer);
  ASSERT_NE(t, nullptr);
  const int client_port = peer->client_port();
  // Find the transport's socket among this process's descriptors by its two ports.
  int found = -1;
  DIR* d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(local.sin_port) == client_port && ntohs(remote.sin_port) == peer->port()) found = fd;
  }
  closedir(d);
  ASSERT_GE(found, 0);
  int keepalive = 0;
  socklen_t len = sizeof keepalive;
  ASSERT_EQ(getsockopt(found, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
  EXPECT_EQ(keepalive, 1);
  int idle = 0;
  len = sizeof idle;
  ASSERT_EQ(getsockopt(found, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  EXPECT_LT(idle, 7200) << "the kernel's two-hour default would find a dead peer far too late";
  EXPECT_TRUE(fcntl(found, F_GETFD) & FD_CLOEXEC);
}

// --- TLS ---------------------------------------------------------------------------------------

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : ctx_(ServerContext(TestPki().server)) {}

  TrustTestCa trust_;
  SslCtxPtr ctx_;
};

TEST_F(TlsTest, VerifiesTheCertificateAndSendsSniOnlyForNames) {
  Pki& pki = TestPki();
  const Credential other_ca = MakeCredential("Some Other CA", nullptr);
  WritePem(pki.dir / "other-ca.pem", other_ca.cert.get());
  const Credential other_name = MakeCredential("other.example", &pki.ca, "DNS:other.example");
  const Credential names_only = MakeCredential("localhost", &pki.ca, "DNS:localhost");
  struct Case {
    const char* what;
    const Credential* server;
    std::string host;
    std::string trust;  // file in the test directory
    std::string error;  // empty: the handshake succeeds
    std::optional<std::string> sni;
  };
  const Case cases[] = {
      {"name", &pki.server, "localhost", "ca.pem", "", "localhost"},
      // RFC 6066 forbids IP literals in SNI; the certificate's IP address is checked instead.
      {"ip literal", &pki.server, "127.0.0.1", "ca.pem", "", std::nullopt},
      {"untrusted issuer", &pki.server, "localhost", "other-ca.pem",
       "tls: handshake failed: certificate verify failed (unable to get local issuer certificate)",
       "localhost"},
      {"other name", &other_name, "localhost", "ca.pem",
       "tls: handshake failed: certificate verify failed (hostname mismatch)", "localhost"},
      {"ip against names only", &names_only, "127.0.0.1", "ca.pem",
       "tls: handshake failed: certificate verify failed (IP address mismatch)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trust_.Trust(c.trust);
    SslCtxPtr ctx = ServerContext(*c.server);
    std::unique_ptr<Peer> peer = Peer::Start(
        [](ServerConn& s) {
          if (s.Read(6) == "hello\n") s.Write("world\n");
        },
        ctx.get());
    ASSERT_NE(peer, nullptr);
    base::Result<std::unique_ptr<Transport>> t =
        Dial(c.host + ":" + std::to_string(peer->port()), true);
    if (c.error.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().message;
      ASSERT_TRUE((*t)->Write("hello\n").has_value());
      EXPECT_EQ(ReadToEnd(**t), "world\n");
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message, c.error);
    }
    if (t.has_value()) t->reset();
    peer->Join();
    EXPECT_EQ(peer->sni(), c.sni);
    EXPECT_EQ(peer->handshake_ok(), c.error.empty());
  }
}

TEST_F(TlsTest, EndOfStreamWithAndWithoutCloseNotify) {
  // Many IMAP servers drop the TCP connection after "* BYE" without a TLS close_notify.
  for (bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "close_notify" : "bare TCP close");
    std::unique_ptr<Peer> peer = Peer::Start(
        [close_notify](ServerConn& s) {
          s.Write("* BYE bye\r\n");
          if (close_notify) s.SendCloseNotify();
        },
        ctx_.get());
    base::Result<std::unique_ptr<Transport>> t =
        Dial("localhost:" + std::to_string(peer->port()), true);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(ReadToEnd(**t), "* BYE bye\r\n");
  }
}

TEST_F(TlsTest, HandshakeFailures) {
  struct Case {
    const char* what;
    Peer::Body body;
    std::string error;
  };
  const Case cases[] = {
      // Implicit TLS against a clear-text IMAP port.
      {"clear-text server",
       [](ServerConn& s) {
         s.Write("* OK IMAP4rev1 ready\r\n");
         s.WaitForClientClose();
       },
       "tls: handshake failed: wrong version number"},
      {"silent server", [](ServerConn& s) { s.WaitForClientClose(); },
       "tls: handshake failed: i/o timeout"},
      {"server that hangs up",
       [](ServerConn& s) {
         s.HangUp();
         s.WaitForClientClose();
       },
       "tls: handshake failed: unexpected eof while reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Peer> peer = Peer::Start(c.body);  // a plain TCP peer
    TransportOptions limits;
    limits.connect = 300ms;
    base::Result<std::unique_ptr<Transport>> t =
        Dial("localhost:" + std::to_string(peer->port()), true, limits);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message, c.error);
  }
}

}  // namespace
}  // namespace imap
