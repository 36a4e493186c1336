// Session: one IMAP4rev1 connection (RFC 3501) with its protocol state: the greeting, the
// capabilities, LOGIN, and one command at a time under the session lock, which covers a whole
// exchange (writing the tag ... reading the tagged reply) and may be taken from any thread. The
// Session owns its Transport, ResponseReader and CommandWriter. Untagged responses are handed to
// the caller's callback as they are parsed, on the thread that runs the command; a callback must
// not call back into the Session. Close may be called from any thread at any time.
// Failures are Errors (see Execute for which text means what); a connection whose stream can no
// longer be trusted is closed and every later command fails at once with "imap: connection closed".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/timed_mutex.h"
#include "internal/imap/interpret.h"
#include "internal/imap/parser.h"
#include "internal/imap/protocol.h"
#include "internal/imap/reader.h"
#include "internal/imap/transport.h"
#include "internal/imap/writer.h"

namespace imap {

// Time limits of a session. A limit of zero or below means none. The defaults keep a silent,
// half-open connection from ever hanging the service while leaving a slow server plenty of room.
struct SessionLimits {
  // TCP connect, and then the TLS handshake, each.
  std::chrono::milliseconds connect{30000};
  // From the end of the handshake until the whole greeting has arrived without a pause this long.
  std::chrono::milliseconds greeting{30000};
  // A command fails when the server sends (or accepts) nothing for this long.
  std::chrono::milliseconds command{120000};
  // Shutdown: the longest wait for a command in progress to end...
  std::chrono::milliseconds close_wait{10000};
  // ... and the inactivity limit of the LOGOUT that follows.
  std::chrono::milliseconds logout{5000};
  // The whole LIST through which the folder resolution learns the hierarchy delimiter.
  std::chrono::milliseconds list{30000};
  ReaderLimits reader;
};

// RFC 3501 section 3.
enum class State { kNotAuthenticated, kAuthenticated, kSelected, kLogout };

// Gets every untagged response of a command, in order, while the command runs; it may move data
// (a FETCH body) out of the response.
using UntaggedHandler = std::function<void(Response&)>;

struct SelectResult {
  uint32_t exists = 0;       // the EXISTS count
  uint32_t uidvalidity = 0;  // from [UIDVALIDITY n]; 0 when the server sent none
  bool read_only = false;    // the tagged OK said [READ-ONLY]
};

class Session {
 public:
  // Connects (Dial), reads the greeting and learns the capabilities: from the greeting's
  // [CAPABILITY] code, else by a CAPABILITY command whose failure is ignored (none is sent after a
  // BYE greeting). OK leaves the session not authenticated, PREAUTH authenticated, BYE in the
  // logout state. Errors: the transport's ("dial tcp ...", "tls: handshake failed: ..."),
  // "imap: connection closed" (no greeting), "invalid greeting received from server: NO" (or
  // BAD), "invalid greeting received from server: not a status response".
  // `dial` makes the transport (Dial in the service).
  static base::Result<std::unique_ptr<Session>> Open(const std::string& addr, bool use_tls,
                                                     const SessionLimits& limits = {},
                                                     const Dialer& dial = Dial);

 private:
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  // For Open only (PassKey cannot be made outside the class).
  Session(PassKey, std::unique_ptr<Transport> transport, const SessionLimits& limits);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // LOGIN. Refused without sending anything: "Already logged in" when authenticated,
  // "Login is disabled in current state" when the capabilities hold LOGINDISABLED (RFC 3501
  // 6.2.3), "imap: connection closed" in the logout state. After the tagged OK the capabilities
  // are those of the OK's [CAPABILITY] code or of a CAPABILITY command (servers announce MOVE and
  // others only after login); a failure of that CAPABILITY is ignored.
  base::Status Login(const std::string& user, const std::string& password);

  // AUTHENTICATE `mechanism` (RFC 3501 6.2.2) with the client's first message
  // `initial_response` (raw bytes, sent in base64): on the command line when the server
  // advertises SASL-IR (RFC 4959), else after the server's first continuation. A later
  // continuation is the server's challenge, which for the OAuth2 mechanisms carries its error:
  // it is answered with `error_reply` (base64) so that the tagged reply follows, and a third one
  // cancels the exchange with "*". Refused without sending anything as Login is, and with
  // "server does not offer AUTH=<mechanism>" when the known capabilities lack it. A tagged NO or
  // BAD fails with kind kRefused, the response code, and the server's text followed by
  // " (challenge: <decoded challenge>)" when one came. On success the capabilities are renewed
  // as after LOGIN.
  base::Status Authenticate(std::string_view mechanism, const std::string& initial_response,
                            const std::string& error_reply);

  // Runs one command: `name` SP args CRLF, literals sent as the writer decides (waiting for "+"
  // before each synchronising one; a tagged reply instead ends the command). Returns the tagged
  // response whatever its status (OK, NO or BAD): callers branch on codes such as BADCHARSET or
  // TRYCREATE and turn it into a Status with Check. Untagged BYE moves the session to the logout
  // state (the connection is closed when the exchange ends); untagged CAPABILITY data replaces the
  // capabilities. Errors (after any of them but the first two, the connection is closed):
  // - "imap: connection closed": the connection was already gone (logout state after a BYE,
  //   closed by Close, or broken by an earlier failure); nothing is sent;
  // - the writer's error for an argument it refuses ("imap: raw argument holds a line break or
  //   NUL"); nothing is sent and the connection stays usable;
  // - "imap: connection closed during command execution": the stream ended (the server closed it,
  //   or Close was called from another thread) after the command was sent, before its tagged
  //   status;
  // - the transport's error when writing or reading fails, e.g. after `command` without data:
  //   "read tcp 127.0.0.1:40000->127.0.0.1:143: i/o timeout";
  // - the reader's or parser's error for a response that cannot be read, saying what, e.g.
  //   "imap: malformed response: unterminated list at byte 25 in: * LIST (...";
  // - "imap: unexpected continuation request" / "imap: unexpected tagged response A0007" for a
  //   server that does not follow the protocol.
  base::Result<Response> Execute(std::string_view name, const std::vector<Arg>& args,
                                 const UntaggedHandler& on_untagged = nullptr);
  // Ok for a tagged OK; for NO or BAD an Error with the server's text without its bracketed
  // code (StatusText), or the status word when the server sent no text.
  static base::Status Check(const Response& tagged);
  // Execute, then Check.
  base::Status Run(std::string_view name, const std::vector<Arg>& args,
                   const UntaggedHandler& on_untagged = nullptr);

  // --- Commands. Errors as Execute/Check. Mailbox names are UTF-8 and travel in modified UTF-7.
  base::Status Noop();
  // LOGOUT bounded by `logout`, unless the session is already in the logout state (then nothing
  // is sent); the connection is closed as soon as the server's BYE arrives, and in every case.
  base::Status Logout();
  // SELECT (read-write). Success: the selected state with `mailbox`; failure: no mailbox selected.
  base::Result<SelectResult> Select(const std::string& mailbox);
  // SEARCH CHARSET UTF-8 <criteria>, and once more with CHARSET US-ASCII when the tagged reply
  // carries [BADCHARSET]. The numbers of every untagged SEARCH, in the order sent. A SEARCH answer
  // that is not a list of message numbers fails with the interpreter's error.
  base::Result<std::vector<uint32_t>> Search(const std::vector<Arg>& criteria);
  base::Result<std::vector<uint32_t>> UidSearch(const std::vector<Arg>& criteria);
  // FETCH `set` (a SequenceSet) with the data items, e.g. {"UID", "ENVELOPE", "BODY.PEEK[]"}.
  // Each FETCH response is parsed into a record and handed over as soon as it has been read
  // (reading pauses while the handler blocks); a FETCH response the interpreter cannot read is
  // not handed over.
  using FetchHandler = std::function<void(FetchRecord&&)>;
  base::Status Fetch(const std::string& set, const std::vector<std::string>& items,
                     const FetchHandler& on_record);
  base::Status UidFetch(const std::string& set, const std::vector<std::string>& items,
                        const FetchHandler& on_record);
  // LIST `reference` `pattern` (both always quoted strings when not atoms); each entry handed
  // over as it arrives. An entry the interpreter cannot read is not handed over. With a `limit`
  // above zero the whole command must end within it: past it, the read fails with the
  // transport's timeout error (kind kTimeout) and the connection is closed, as after any
  // timeout.
  // `return_options`, when not empty, are sent as they are after RETURN (RFC 5258), e.g.
  // "(SPECIAL-USE)" (RFC 6154).
  using ListHandler = std::function<void(ListEntry&&)>;
  base::Status List(const std::string& reference, const std::string& pattern,
                    const ListHandler& on_entry,
                    std::chrono::milliseconds limit = std::chrono::milliseconds::zero(),
                    std::string_view return_options = {});
  // NAMESPACE (RFC 2342): the personal namespaces, in the order sent; none when the server has
  // none. An answer that cannot be read fails with the interpreter's error.
  base::Result<std::vector<Namespace>> Namespaces();
  base::Status Create(const std::string& mailbox);
  // APPEND `mailbox` (flags) ["date-time"] {literal}. `internal_date` is written as an RFC 3501
  // date-time in the local time zone; none: the server uses its own clock.
  base::Status Append(const std::string& mailbox, const std::vector<std::string>& flags,
                      std::optional<std::chrono::system_clock::time_point> internal_date,
                      std::string message);
  // STORE `set` `item` (flags), e.g. item "+FLAGS.SILENT", flags {"\\Seen"}.
  base::Status Store(const std::string& set, std::string_view item,
                     const std::vector<std::string>& flags);
  base::Status UidStore(const std::string& set, std::string_view item,
                        const std::vector<std::string>& flags);
  base::Status Copy(const std::string& set, const std::string& mailbox);
  base::Status UidCopy(const std::string& set, const std::string& mailbox);
  base::Status Expunge();
  base::Status UidMove(const std::string& set, const std::string& mailbox);  // RFC 6851
  base::Status UidExpunge(const std::string& set);                           // RFC 4315

  // Closes the connection at once, without LOGOUT; a command in progress on another thread ends
  // with "imap: connection closed during command execution". Any thread; idempotent.
  void Close();
  // For shutdown, from any thread: waits up to `close_wait` for a command in progress to end,
  // then sends LOGOUT bounded by `logout` (nothing in the logout state); if the command does not
  // end in time, closes the connection without LOGOUT. The connection is closed afterwards.
  void Shutdown();

  // Accessors other than state() take the session lock: not from inside a handler.
  State state() const { return state_.load(); }
  std::string selected_mailbox() const;
  std::vector<std::string> capabilities() const;
  bool HasCapability(std::string_view name) const;
  // False once the connection is known to be gone (logout state, closed or broken).
  bool usable() const;
  // Why the connection broke (the error that broke it), when a failure did; nullopt otherwise.
  std::optional<base::Error> broken_by() const;

 private:
  base::Status ReadGreeting();
  // After a tagged OK to LOGIN or AUTHENTICATE: the authenticated state and the capabilities of
  // the OK's code or of a CAPABILITY command. Must hold mu_.
  void SignedInLocked(const Response& ok);
  // The refusals shared by Login and Authenticate, before anything is sent. Must hold mu_.
  base::Status CanSignInLocked() const;
  // Must hold mu_. With `end_at_bye`, an untagged BYE ends the exchange and is returned in place
  // of the tagged reply.
  base::Result<Response> ExecuteLocked(std::string_view name, const std::vector<Arg>& args,
                                       const UntaggedHandler& on_untagged, bool end_at_bye = false);
  // LOGOUT bounded by `logout`, then Close. Must hold mu_.
  base::Status LogoutLocked();
  // Reads and parses the next response; a failure breaks the connection. Must hold mu_.
  base::Result<Response> ReadLocked(bool command_sent);
  // BYE and CAPABILITY bookkeeping, then the handler. Must hold mu_.
  void OnUntagged(Response& r, const UntaggedHandler& on_untagged);
  void SetCapabilitiesLocked(std::vector<std::string> caps);
  // Marks the connection unusable and closes the transport. Must hold mu_.
  base::Error BreakLocked(base::Error error);
  bool UsableLocked() const;
  base::Result<std::vector<uint32_t>> SearchImpl(std::string_view command,
                                                 const std::vector<Arg>& criteria);
  base::Status FetchImpl(std::string_view command, const std::string& set,
                         const std::vector<std::string>& items, const FetchHandler& on_record);
  base::Status StoreImpl(std::string_view command, const std::string& set, std::string_view item,
                         const std::vector<std::string>& flags);

  const SessionLimits limits_;
  // Created once by Open and never replaced, so Close may use it without the lock.
  const std::unique_ptr<Transport> transport_;
  std::atomic<bool> closed_{false};                     // set by Close, from any thread
  std::atomic<State> state_{State::kNotAuthenticated};  // written under mu_ only

  // The session lock: held for each whole command exchange, and guards the fields below.
  mutable base::TimedMutex mu_;
  ResponseReader reader_;
  CommandWriter writer_;
  std::vector<std::string> capabilities_;
  bool capabilities_seen_ = false;        // untagged CAPABILITY data during the current command
  std::string selected_;                  // the selected mailbox (UTF-8), in State::kSelected
  bool broken_ = false;                   // the stream can no longer be trusted
  std::optional<base::Error> broken_by_;  // the failure that set broken_
};

// "dd-Mon-yyyy hh:mm:ss +zzzz" (RFC 3501 date-time, without the quotes) of `t` in the local
// time zone.
std::string FormatDateTime(std::chrono::system_clock::time_point t);

}  // namespace imap
