// FaultProxy: a TCP relay on 127.0.0.1 that stands between an IMAP client and a server (a
// Dovecot's plain port) and breaks the link on cue, for tests of how the client lives through a
// lost answer, a cut or a frozen connection. Every accepted connection is joined to a fresh
// connection to the target and the bytes go through unchanged in both directions, until an armed
// fault fires at a client command. The proxy owns its sockets and one relay thread; the
// destructor stops the thread and closes every socket, frozen ones included. Every public member
// may be called from any thread. Start fails when the listening socket cannot be set up.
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
#include "testing/loopback.h"

namespace testsupport {

// What happens to a connection at the command a fault names.
enum class FaultAction {
  // Closes both sides. Where: `Fault::cut`.
  kCut,
  // Stops forwarding in both directions before the command reaches the server, and keeps both
  // sockets open, until ThawAll or the proxy's end.
  kFreeze,
  // Forwards the command; swallows the server's tagged response to it and everything the server
  // sends after it on that connection. The connection stays open and the client hears nothing
  // more: the server did the command, the client never learns so.
  kDropAnswer,
};

// Where a kCut closes the connection.
enum class CutPoint {
  kBeforeCommand,  // nothing of the command reaches the server
  // The whole command (its literals included) reaches the server; then `Fault::answer_bytes`
  // bytes of what the server sends next reach the client, and both sides close. With 0 the
  // connection closes as soon as the command is out, whether or not the server has run it.
  kAfterCommand,
  // The command and the server's answer up to its tagged response go through; the tagged response
  // is swallowed and both sides close: the server has done the command, the client learns nothing.
  kAtTaggedAnswer,
};

// One fault, made by Cut, Freeze or DropAnswer and narrowed with At and WhereLineHolds:
//   proxy->Arm(Fault::Cut("UID FETCH", CutPoint::kAfterCommand,
//   100).WhereLineHolds("BODY.PEEK[]"));
struct Fault {
  static Fault Cut(std::string command, CutPoint where = CutPoint::kBeforeCommand,
                   size_t answer_bytes = 0);
  static Fault Freeze(std::string command);
  static Fault DropAnswer(std::string command);
  // Fires at this occurrence instead of the first.
  Fault& At(int n) {
    occurrence = n;
    return *this;
  }
  // Counts only command lines that hold `text`.
  Fault& WhereLineHolds(std::string text) {
    line_contains = std::move(text);
    return *this;
  }

  FaultAction action = FaultAction::kCut;
  // The command word(s) after the tag, compared word by word and case-insensitively with the
  // start of the command: "APPEND", "UID STORE" (which "STORE" does not match), "NOOP".
  std::string command;
  // When not empty, only command lines that hold this text (case-insensitively) count, e.g.
  // "BODY.PEEK[]" to tell a body fetch from another UID FETCH. The first line of the command is
  // searched, up to its first literal.
  std::string line_contains;
  // The fault fires at this occurrence of a matching command, counted over all connections from
  // the moment it is armed, 1-based; once only.
  int occurrence = 1;
  CutPoint cut = CutPoint::kBeforeCommand;  // kCut only
  size_t answer_bytes = 0;                  // kCut at kAfterCommand only
};

// A command as the client sent it.
struct ProxiedCommand {
  int connection = 0;  // 1-based, in the order the proxy accepted the connections
  std::string tag;
  std::string name;  // the command word upper-cased, with the next word after UID: "UID FETCH"
  std::string line;  // the first line without CRLF, up to and with its first literal's "{n}"
};

class FaultProxy {
 public:
  // Listens on a free port of 127.0.0.1 and relays every connection to `host`:`port` (an IPv4 or
  // IPv6 literal). A connection whose target connection fails is closed at once.
  static base::Result<std::unique_ptr<FaultProxy>> Start(const std::string& host, int port);

  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;
  ~FaultProxy();

  int port() const { return port_; }

  // Adds a fault; several may be armed at once, each counted on its own. When two fire at the same
  // command, the one armed first acts and the other is spent.
  void Arm(const Fault& fault);

  // Freezes every open connection now (as kFreeze does): the next command on it hangs.
  void FreezeAll();
  // From now on freezes a connection as soon as its client has sent nothing for `idle`; zero
  // turns this off. Connections frozen so far stay frozen.
  void FreezeWhenIdle(std::chrono::milliseconds idle);
  // Resumes every frozen connection, with the bytes held back by the freeze.
  void ThawAll();

  // Every command seen so far, in arrival order; lines that are not commands (a literal's bytes,
  // the DONE of IDLE, the answers to AUTHENTICATE) are not.
  std::vector<ProxiedCommand> commands() const;
  size_t connections() const;       // accepted so far
  size_t open_connections() const;  // accepted and not yet closed (frozen ones included)
  size_t frozen() const;            // open and frozen now
  size_t fired() const;             // faults that have acted or been spent
  size_t swallowed() const;         // server bytes kept from clients by kDropAnswer or a cut

  // Wait until `count` commands named `name` (as in ProxiedCommand::name) have been seen, until
  // `count` faults have fired, until `count` connections are frozen, or until `count` server bytes
  // have been swallowed; false after `limit`.
  bool WaitForCommand(std::string_view name, size_t count, std::chrono::milliseconds limit) const;
  bool WaitForFired(size_t count, std::chrono::milliseconds limit) const;
  bool WaitForFrozen(size_t count, std::chrono::milliseconds limit) const;
  bool WaitForSwallowed(size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Armed {
    Fault fault;
    std::vector<std::string> words;  // `fault.command` split and upper-cased
    int seen = 0;
    bool spent = false;
  };
  struct Connection;

  FaultProxy() = default;
  void Run();
  // Wakes the relay thread so that it looks at the shared state again.
  void Wake() const;
  void Accept();
  // Moves what the client sent to the server's queue, watching for commands.
  void RelayClientBytes(Connection& c);
  // Moves what the server sent to the client's queue, watching for tagged responses.
  void RelayServerBytes(Connection& c);
  // Records the command that starts with `line` and applies the fault that fires at it, if any.
  // Returns false when the line must not be forwarded (the connection was cut before it).
  bool OnCommand(Connection& c, std::string_view line);
  void ForwardToClient(Connection& c, std::string_view bytes);
  // Stops reading on both sides; the connection closes once what is queued has been written.
  void BeginClose(Connection& c);
  template <typename Pred>
  bool WaitUntil(Pred done, std::chrono::milliseconds limit) const;

  int port_ = 0;
  std::string target_host_;
  int target_port_ = 0;
  ScopedFd listener_;
  ScopedFd wake_;  // an eventfd: written to wake the relay thread out of poll

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // notified whenever a counter or a list grows
  // Guarded by mu_:
  bool stop_ = false;
  std::vector<Armed> faults_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<ProxiedCommand> commands_;
  std::chrono::milliseconds idle_limit_{0};
  size_t accepted_ = 0;
  size_t fired_ = 0;
  size_t swallowed_ = 0;

  std::thread thread_;  // last: started once everything above is in place
};

}  // namespace testsupport
