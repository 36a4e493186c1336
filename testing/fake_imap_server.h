// FakeImapServer: a scripted IMAP server on 127.0.0.1 for tests of the client's reactions to
// replies a real server rarely gives. Each accepted connection plays the next script, a list of
// steps; the server serves one connection at a time on its own thread and hands a connection whose
// script has ended (or gone silent) aside before accepting the next, so a client may open a new
// connection before closing the old one. The first departure from the scripts (a client line that
// does not match, a client that closes too early, a line after the end of a script, a connection
// beyond the scripts) is recorded in failure() and ends that connection; later connections are
// closed at once. Accessors may be called from any thread; destruction stops the thread and closes
// every socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/result.h"

namespace testsupport {

// One step of a script. Client lines are compared without their CRLF. A client line that ends
// with a literal announcement ("{n}" or "{n+}") is one item; the literal's n bytes together with
// the rest of the line up to CRLF are the next item. For "{n}" the script sends the continuation
// ("+ ...") itself with a kSend step between the two.
struct FakeStep {
  enum Action {
    kExpect,      // a tagged line: its first word stands for any tag (remembered as $TAG), the
                  // rest must match exactly
    kExpectRaw,   // a line (or literal item) that must match exactly, no tag
    kExpectGlob,  // like kExpect, but "*" in the rest matches any run of bytes
    kSend,        // server bytes, sent as they are after replacing "$TAG" with the last tag
    kSendBytes,   // `size` bytes of FakeImapServer::Payload, no substitution
    kSendSlowly,  // like kSend, one line at a time with `pause` before each: a slow server; a
                  // client that gives up meanwhile ends the script here (no failure)
    kClose,       // close the connection; the script ends here
    kSilent,      // answer nothing more, the script ends here; the socket stays open until the
                  // server is destroyed
  };
  Action action;
  std::string text;
  std::size_t size = 0;
  std::chrono::milliseconds pause{0};

  static FakeStep Expect(std::string line) { return {kExpect, std::move(line)}; }
  static FakeStep ExpectRaw(std::string line) { return {kExpectRaw, std::move(line)}; }
  static FakeStep ExpectGlob(std::string line) { return {kExpectGlob, std::move(line)}; }
  static FakeStep Send(std::string bytes) { return {kSend, std::move(bytes)}; }
  static FakeStep SendBytes(std::size_t n) { return {kSendBytes, "", n}; }
  static FakeStep SendSlowly(std::string lines, std::chrono::milliseconds pause) {
    return {kSendSlowly, std::move(lines), 0, pause};
  }
  static FakeStep Close() { return {kClose, ""}; }
  static FakeStep Silent() { return {kSilent, ""}; }
};

using FakeScript = std::vector<FakeStep>;

class FakeImapServer {
 public:
  // Listens on 127.0.0.1, a free port; connection i (from 0) plays scripts[i].
  static base::Result<std::unique_ptr<FakeImapServer>> Start(std::vector<FakeScript> scripts);

  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;
  ~FakeImapServer();

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }

  // Every client item received so far, on all connections, in order.
  std::vector<std::string> received() const;
  // Empty while everything went as scripted; else the first departure, e.g.
  // "connection 1, step 3: expected \"<TAG> LOGIN alice secret\", got \"a2 LOGIN alice x\"".
  std::string failure() const;
  // True when every script has run to its end (a Silent step counts as an end) without failure.
  bool done() const;
  // Waits until done() or a failure; returns done(). For the server thread to catch up with a
  // client that has already had its last reply.
  bool WaitUntilDone(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  int connections() const;  // accepted so far

  // The bytes kSendBytes sends: lines of 62 printable bytes and CRLF, cut at `n`.
  static std::string Payload(std::size_t n);

 private:
  struct Connection;
  enum class Outcome { kWaiting, kClose, kSilent, kEnded };
  FakeImapServer() = default;
  void Run();
  Outcome Play(Connection& c);
  bool CheckParked(Connection& c);
  bool SendAll(int fd, std::string_view bytes);
  void Fail(const std::string& message);
  void Note(std::string item);

  std::vector<FakeScript> scripts_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // signalled on every change below
  std::vector<std::string> received_;        // guarded by mu_
  std::string failure_;                      // guarded by mu_
  std::size_t finished_ = 0;                 // scripts run to their end; guarded by mu_
  int accepted_ = 0;                         // guarded by mu_
};

}  // namespace testsupport
