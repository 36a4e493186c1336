// Transport: the byte stream under an IMAP session, plain TCP or implicit TLS (OpenSSL). The only
// code that touches sockets. Owned by the session (one owner); used by one thread at a time (the
// session lock serialises use), except Close, which any thread may call. Every failure is an Error
// whose message says what failed; after the first failure the connection is broken and every
// later Read and Write fails with that same error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace imap {

// A limit of zero or below means none.
// How a transport is set up: its time limits and what its TLS trusts.
struct TransportOptions {
  // Connecting (name resolution excluded), and then the TLS handshake, each bounded by this. The
  // greeting is the session's: it bounds it through SetInactivityLimit.
  std::chrono::milliseconds connect{30000};
  // A read or write during which the peer sends or accepts nothing for this long fails.
  std::chrono::milliseconds inactivity{120000};
  // A PEM file of certificates trusted for TLS besides the system's roots (a private CA); empty:
  // the system's roots alone.
  std::string ca_file;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Reads at least one byte and at most `n` (> 0) into `buf`. Returns 0 at end of stream (also a
  // TLS peer that closes without close_notify, and after Close). Fails after `inactivity` without
  // data ("read tcp <local>-><remote>: i/o timeout") or on a socket/TLS error.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of `bytes` (MSG_NOSIGNAL: a vanished peer is an error, never SIGPIPE). Fails when
  // the peer accepts nothing for `inactivity`, and after Close.
  virtual base::Status Write(std::string_view bytes) = 0;
  // Shuts the connection down (no TLS close_notify: the TLS state belongs to the reading thread);
  // further Reads return end of stream, Writes fail. Idempotent and safe to call from another
  // thread while a Read or Write is blocked (it unblocks it). The socket is released on
  // destruction (which, for a TLS transport never closed, sends close_notify first).
  virtual void Close() = 0;
  // Overrides the inactivity limit for the Reads and Writes that follow (the session bounds the
  // greeting with the connect limit, then uses the normal one; also used to bound LOGOUT at
  // shutdown). Zero or below: none.
  virtual void SetInactivityLimit(std::chrono::milliseconds limit) = 0;
  // Bounds the Reads and Writes that follow by a moment as well, until it is cleared (nullopt):
  // a wait ends with the inactivity error ("i/o timeout") at whichever of the two comes first.
  // The session sets it for a command with a time limit of its own (the folder listing).
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

// Connects to `addr` ("host:port", an IPv6 literal in brackets) by TCP with keep-alive, then for
// `use_tls` runs a TLS client handshake at once (implicit TLS): the system trust store through the
// default verify paths (SSL_CERT_FILE / SSL_CERT_DIR honoured) and the certificates of
// `options.ca_file`, host-name verification against the
// host part, SNI only when the host is not an IP literal. Errors name the failing step, e.g.
// "dial tcp 127.0.0.1:1: connect: Connection refused",
// "dial tcp: address ::1:993: too many colons in address" (an IPv6 literal without brackets) or
// "tls: handshake failed: certificate verify failed (hostname mismatch)" or
// "tls: cannot read CA file /etc/x.pem: no certificate or crl found".
base::Result<std::unique_ptr<Transport>> Dial(const std::string& addr, bool use_tls,
                                              const TransportOptions& limits = {});

// How a session gets its transport: Dial in the service; tests wrap it to watch or break the
// stream.
using Dialer = std::function<base::Result<std::unique_ptr<Transport>>(
    const std::string& addr, bool use_tls, const TransportOptions& limits)>;

}  // namespace imap
