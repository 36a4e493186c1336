/*
 * Runs an IMAP connection one command at a time, under mu_. A command is built by writer_, written
 * to transport_ and answered through reader_: untagged responses pass through OnUntagged, which
 * updates the session and then calls the command's handler, until the tagged reply ends the
 * exchange. Handlers run with mu_ held and the reply still unread, so they must not issue
 * commands. I/O and protocol failures go through BreakLocked and end the session for good, while a
 * NO or BAD becomes an error through Check. Close takes no lock, so it can interrupt a blocked
 * command.
 */
#include "internal/imap/session.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/base/progress.h"
#include "internal/imap/sasl.h"

namespace imap {
namespace {

// Both texts go with ErrorKind::kClosed. This one means that nothing was sent; kClosedDuring means
// that the server may or may not have carried out the command.
constexpr char kClosed[] = "imap: connection closed";
constexpr char kClosedDuring[] = "imap: connection closed during command execution";
constexpr char kNotStatus[] = "invalid greeting received from server: not a status response";

// Servers may mix other untagged data into any command's replies, such as EXISTS during a SEARCH,
// so handlers filter by name. UID SEARCH and UID FETCH are answered under the plain names SEARCH
// and FETCH.
bool IsUntaggedData(const Response& r, std::string_view name) {
  return r.kind == Response::Kind::kUntagged && !r.is_status() && r.name == name;
}

// An empty list gives "", which Parenthesised turns into "()", the valid empty flag list of a
// STORE.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// "(a b c)": a flag list or a list of fetch items. The parts are command syntax of this program.
std::string Parenthesised(const std::vector<std::string>& items) { return "(" + Join(items) + ")"; }

}  // namespace

// reader_ is built from *transport_, so transport_ must be declared before reader_ in the class:
// members are initialised in declaration order, not in the order written here.
Session::Session(PassKey, std::unique_ptr<Transport> transport, const SessionLimits& limits)
    : limits_(limits), transport_(std::move(transport)), reader_(*transport_, limits.reader) {}

Session::~Session() = default;

// Success does not promise a usable session: a BYE greeting also returns Ok from ReadGreeting,
// with state_ at kLogout, and the first command then fails with kClosed.
base::Result<std::unique_ptr<Session>> Session::Open(const std::string& addr, bool use_tls,
                                                     const SessionLimits& limits,
                                                     const Dialer& dial) {
  base::Result<std::unique_ptr<Transport>> transport = dial(
      addr, use_tls,
      TransportOptions{.connect = limits.connect, .inactivity = limits.command, .ca_file = {}});
  if (!transport) return transport.error();
  auto session = std::make_unique<Session>(PassKey(), std::move(*transport), limits);
  if (base::Status s = session->ReadGreeting(); !s) return s.error();
  return session;
}

base::Status Session::ReadGreeting() {
  std::unique_lock lock(mu_);
  // The greeting has its own time limit. The command limit is put back only after a successful
  // read, since a failed one closes the transport.
  transport_->SetInactivityLimit(limits_.greeting);
  // Reads the reader directly instead of through ReadLocked, which would return the parser's own
  // error for a malformed greeting.
  base::Result<std::string> raw = reader_.ReadResponse();
  if (!raw) return BreakLocked(raw.error());
  transport_->SetInactivityLimit(limits_.command);

  // RFC 3501 7.1: the greeting is an untagged OK, PREAUTH or BYE. Anything that cannot be read as
  // an untagged status response is reported as such, whatever the parser would have said.
  base::Result<Response> greeting = ParseResponse(*raw);
  if (!greeting || greeting->kind != Response::Kind::kUntagged || !greeting->is_status()) {
    return BreakLocked(base::MakeError(base::ErrorKind::kProtocol, kNotStatus));
  }
  switch (greeting->status) {
    case Status::kOk:
      state_ = State::kNotAuthenticated;
      break;
    case Status::kPreauth:
      state_ = State::kAuthenticated;
      break;
    case Status::kBye:
      state_ = State::kLogout;
      break;
    // An untagged NO or BAD is a status response too, but no valid greeting.
    default:
      return BreakLocked(base::MakeError(base::ErrorKind::kRefused,
                                         std::string("invalid greeting received from server: ")
                                             .append(StatusWord(greeting->status))));
  }
  // A greeting may carry the capability list in its response code, which saves a round trip.
  // Otherwise the CAPABILITY command stores its answer through OnUntagged. Its own failure is not
  // returned: if the connection broke, the next command reports it.
  if (std::optional<std::vector<std::string>> caps = CapabilitiesOf(*greeting)) {
    SetCapabilitiesLocked(std::move(*caps));
  } else if (UsableLocked()) {
    // Without the capabilities the literal mode and LOGINDISABLED are unknown; a server that
    // cannot answer leaves them empty, which is the safe reading of both.
    (void)ExecuteLocked("CAPABILITY", {}, nullptr);
  }
  // After a BYE greeting the server is about to close the connection.
  if (state_ == State::kLogout) transport_->Close();
  return base::Ok();
}

// The state is tested before usability, so a session that broke after signing in still answers
// "Already logged in"; one that ended with a BYE or LOGOUT answers kClosed.
base::Status Session::CanSignInLocked() const {
  if (state_ == State::kAuthenticated || state_ == State::kSelected) {
    return base::MakeError(base::ErrorKind::kInvalidInput, "Already logged in");
  }
  if (!UsableLocked()) return base::MakeError(base::ErrorKind::kClosed, kClosed);
  return base::Ok();
}

// Expects the tagged OK of a command that reset capabilities_seen_ when it started. The new
// capabilities come from the OK's own code, or from an untagged CAPABILITY that OnUntagged stored
// during the command, or else from a fresh request.
void Session::SignedInLocked(const Response& ok) {
  if (state_ == State::kLogout) return;  // a BYE came with the OK
  state_ = State::kAuthenticated;
  selected_.clear();
  // The capabilities before login are void now (RFC 3501 6.2.3); servers add MOVE, UIDPLUS and
  // others only after it.
  if (std::optional<std::vector<std::string>> caps = CapabilitiesOf(ok)) {
    SetCapabilitiesLocked(std::move(*caps));
  } else if (!capabilities_seen_) {
    // Emptied before asking, so that a failed request leaves no list rather than the void one from
    // before login.
    SetCapabilitiesLocked({});
    (void)ExecuteLocked("CAPABILITY", {}, nullptr);
  }
}

// Returns Ok once the server has accepted the login, even if the CAPABILITY request that
// SignedInLocked may add fails.
base::Status Session::Login(const std::string& user, const std::string& password) {
  std::unique_lock lock(mu_);
  if (base::Status can = CanSignInLocked(); !can) return can;
  // RFC 3501 6.2.3: the client MUST NOT send LOGIN when LOGINDISABLED is advertised.
  if (imap::HasCapability(capabilities_, "LOGINDISABLED")) {
    return base::MakeError(base::ErrorKind::kRefused, "Login is disabled in current state");
  }
  base::Result<Response> r =
      ExecuteLocked("LOGIN", {Arg::String(user), Arg::String(password)}, nullptr);
  if (!r) return r.error();
  if (base::Status s = Check(*r); !s) return s;
  SignedInLocked(*r);
  return base::Ok();
}

// Has its own read loop because a "+" here carries a challenge that needs an answer, while
// ExecuteLocked takes it only as leave to send a literal. initial_response and error_reply are raw
// bytes; they are encoded here.
base::Status Session::Authenticate(std::string_view mechanism, const std::string& initial_response,
                                   const std::string& error_reply) {
  std::unique_lock lock(mu_);
  if (base::Status can = CanSignInLocked(); !can) return can;
  const std::string offer = "AUTH=" + std::string(mechanism);
  // An empty list means that the capabilities are unknown, not that the mechanism is missing, so
  // the server is left to decide.
  if (!capabilities_.empty() && !imap::HasCapability(capabilities_, offer)) {
    return base::MakeError(base::ErrorKind::kInvalidInput, "server does not offer " + offer);
  }
  // RFC 4959: the initial response on the command line; "=" would stand for an empty one.
  const std::string encoded = EncodeBase64(initial_response);
  const bool sasl_ir = imap::HasCapability(capabilities_, "SASL-IR");
  std::vector<Arg> args = {Arg::Raw(std::string(mechanism))};
  if (sasl_ir) args.push_back(Arg::Raw(encoded.empty() ? "=" : encoded));
  base::Result<Command> command = writer_.Build("AUTHENTICATE", args);
  if (!command) return command.error();
  // This command does not pass through ExecuteLocked, so it resets the flag itself; a value left
  // from an earlier command would make SignedInLocked keep the old capabilities.
  capabilities_seen_ = false;

  // A failed write after Close from another thread is reported as a closed connection, not as
  // whatever error the transport gave.
  const auto write = [&](const std::string& bytes) -> base::Status {
    if (base::Status w = transport_->Write(bytes); !w) {
      return BreakLocked(closed_.load() ? base::MakeError(base::ErrorKind::kClosed, kClosedDuring)
                                        : w.error());
    }
    return base::Ok();
  };
  if (base::Status w = write(command->Bytes()); !w) return w;

  bool response_sent = sasl_ir;
  int challenges = 0;
  std::string challenge;
  for (;;) {
    base::Result<Response> r = ReadLocked(/*command_sent=*/true);
    if (!r) return r.error();
    if (r->kind == Response::Kind::kUntagged) {
      // A BYE only sets state_ here; the loop reads on until the tagged reply or the end of the
      // stream.
      OnUntagged(*r, nullptr);
      continue;
    }
    // Without SASL-IR the first "+" asks for the initial response, the second brings the error
    // challenge and a third is cancelled. With SASL-IR the response has already gone out, so the
    // first "+" is the challenge and the second is cancelled.
    if (r->kind == Response::Kind::kContinuation) {
      std::string line;
      if (!response_sent) {
        line = encoded;
        response_sent = true;
      } else if (++challenges == 1) {
        // RFC 7628 3.2.2: the server's error, which the client must answer before the tagged NO.
        challenge = ChallengeText(r->text);
        // An empty error_reply encodes to "", so a bare CRLF is sent. That line is still needed:
        // the server waits for it before its tagged reply.
        line = EncodeBase64(error_reply);
      } else {
        line = "*";  // RFC 3501 6.2.2: the client cancels; the server answers BAD
      }
      if (base::Status w = write(line + "\r\n"); !w) return w;
      continue;
    }
    // Only one command is in flight, so a foreign tag means that the two sides are out of step.
    if (r->tag != command->tag) {
      return BreakLocked(base::MakeError(base::ErrorKind::kProtocol,
                                         "imap: unexpected tagged response " + r->tag));
    }
    // Closed before the result is checked, so that a BYE ends the connection after an OK and a
    // refusal alike; SignedInLocked then leaves the state at kLogout.
    if (state_ == State::kLogout) transport_->Close();
    if (base::Status s = Check(*r); !s) {
      base::Error e = s.error();
      if (!challenge.empty()) e.message += " (challenge: " + challenge + ")";
      return e;
    }
    SignedInLocked(*r);
    return base::Ok();
  }
}

// Returns the tagged reply whatever its status; an error means that there was no reply at all.
// Callers that need only success or failure use Run.
base::Result<Response> Session::Execute(std::string_view name, const std::vector<Arg>& args,
                                        const UntaggedHandler& on_untagged) {
  std::unique_lock lock(mu_);
  return ExecuteLocked(name, args, on_untagged);
}

// The message is the server's text, or the bare status word when it sent none. The response code's
// name travels separately, so callers can tell refusals apart without parsing the text.
base::Status Session::Check(const Response& tagged) {
  if (tagged.status == Status::kOk) return base::Ok();
  std::string text = StatusText(tagged);
  if (text.empty()) text = StatusWord(tagged.status);
  return base::Error{std::move(text), base::ErrorKind::kRefused,
                     tagged.code ? tagged.code->name : std::string()};
}

base::Status Session::Run(std::string_view name, const std::vector<Arg>& args,
                          const UntaggedHandler& on_untagged) {
  base::Result<Response> r = Execute(name, args, on_untagged);
  if (!r) return r.error();
  return Check(*r);
}

// Sends one command and returns its tagged reply, or with end_at_bye the untagged BYE if that
// comes first. The caller must hold mu_ for the whole exchange, as responses are matched to
// commands by their order on the stream.
base::Result<Response> Session::ExecuteLocked(std::string_view name, const std::vector<Arg>& args,
                                              const UntaggedHandler& on_untagged, bool end_at_bye) {
  if (!UsableLocked()) return base::MakeError(base::ErrorKind::kClosed, kClosed);
  base::Result<Command> command = writer_.Build(name, args);
  // Nothing has been sent yet, so a command that cannot be built leaves the session usable.
  if (!command) return command.error();
  capabilities_seen_ = false;

  // Reads up to the tagged reply, or (until_continuation) up to the server's "+".
  const auto read_until = [&](bool until_continuation) -> base::Result<std::optional<Response>> {
    for (;;) {
      base::Result<Response> r = ReadLocked(/*command_sent=*/true);
      if (!r) return r.error();
      switch (r->kind) {
        case Response::Kind::kContinuation:
          if (until_continuation) return std::optional<Response>();
          // No literal is waiting here, so a "+" shows that client and server disagree about what
          // was sent.
          return BreakLocked(
              base::MakeError(base::ErrorKind::kProtocol, "imap: unexpected continuation request"));
        case Response::Kind::kTagged:
          if (r->tag != command->tag) {
            return BreakLocked(base::MakeError(base::ErrorKind::kProtocol,
                                               "imap: unexpected tagged response " + r->tag));
          }
          return std::optional<Response>(std::move(*r));
        case Response::Kind::kUntagged:
          // Untagged responses are handled while waiting for a "+" as well, since a server may
          // send them at any time.
          OnUntagged(*r, on_untagged);
          if (end_at_bye && r->status == Status::kBye) {
            return std::optional<Response>(std::move(*r));
          }
          break;
      }
    }
  };

  std::optional<Response> tagged;
  // A segment that waits ends where a literal is announced. For a 5-byte synchronising literal,
  // the bytes up to "{5}" and CRLF go out first, and the next segment, starting with the five
  // bytes, only after the "+".
  for (const Segment& segment : command->segments) {
    if (base::Status w = transport_->Write(segment.bytes); !w) {
      return BreakLocked(closed_.load() ? base::MakeError(base::ErrorKind::kClosed, kClosedDuring)
                                        : w.error());
    }
    if (!segment.wait_for_continuation) continue;
    // A synchronising literal: RFC 3501 7.5. A tagged NO or BAD instead of "+" ends the command
    // and the rest is not sent.
    base::Result<std::optional<Response>> r = read_until(/*until_continuation=*/true);
    if (!r) return r.error();
    if (r->has_value()) {
      tagged = std::move(**r);
      break;
    }
  }
  if (!tagged) {
    // With until_continuation false the lambda never returns an empty optional, so the double
    // dereference below is valid.
    base::Result<std::optional<Response>> r = read_until(/*until_continuation=*/false);
    if (!r) return r.error();
    tagged = std::move(**r);
  }
  // The server said BYE during the command (LOGOUT, or it is shutting down): it closes the
  // connection next, and so do we.
  if (state_ == State::kLogout) transport_->Close();
  return std::move(*tagged);
}

// Reads and parses one response. Each failure has already passed through BreakLocked when it is
// returned, so callers just hand it on.
base::Result<Response> Session::ReadLocked(bool command_sent) {
  base::Result<std::string> raw = reader_.ReadResponse();
  base::RecordProgress();  // for the service watchdog: the server is still talking
  if (!raw) {
    // The end of the stream (also after Close from another thread), once a command was sent.
    if (command_sent && raw.error().IsClosed()) {
      return BreakLocked(base::MakeError(base::ErrorKind::kClosed, kClosedDuring));
    }
    return BreakLocked(raw.error());
  }
  base::Result<Response> r = ParseResponse(*raw);
  // After a response that cannot be read the stream position is unknown: nothing that follows
  // can be trusted.
  if (!r) return BreakLocked(r.error());
  return r;
}

// The session's own bookkeeping comes first because a handler may move the contents out of r, as
// the one in FetchImpl does. The transport stays open after a BYE: the tagged reply may still
// follow, and the command loops close it afterwards.
void Session::OnUntagged(Response& r, const UntaggedHandler& on_untagged) {
  if (r.status == Status::kBye) {
    state_ = State::kLogout;
    selected_.clear();
  }
  if (std::optional<std::vector<std::string>> caps = CapabilitiesOf(r)) {
    SetCapabilitiesLocked(std::move(*caps));
    capabilities_seen_ = true;
  }
  if (on_untagged) on_untagged(r);
}

// The list and the writer's literal mode must change together, or commands would be framed in a
// way the server did not offer. Assign capabilities_ only through here.
void Session::SetCapabilitiesLocked(std::vector<std::string> caps) {
  capabilities_ = std::move(caps);
  writer_.SetLiteralMode(LiteralModeFor(capabilities_));
}

// Keeps the first error as the cause in broken_by_, since later ones tend to be its consequences,
// but returns the error it was given so that callers can write "return BreakLocked(...)". state_
// stays as it was; UsableLocked looks at broken_ instead.
base::Error Session::BreakLocked(base::Error error) {
  if (!broken_) broken_by_ = error;
  broken_ = true;
  transport_->Close();
  return error;
}

// Three separate endings: Close was called, perhaps by another thread without mu_; an exchange
// failed; or the server said BYE or LOGOUT was run.
bool Session::UsableLocked() const {
  return !closed_.load() && !broken_ && state_.load() != State::kLogout;
}

// --- Commands ----------------------------------------------------------------------------------

base::Status Session::Noop() { return Run("NOOP", {}); }

// Waits for a running command for as long as it takes; Shutdown is the variant that can give up
// waiting.
base::Status Session::Logout() {
  std::unique_lock lock(mu_);
  return LogoutLocked();
}

// Closes the connection on every path. On a session that is already unusable it sends nothing and
// returns Ok, so a second call does no harm.
base::Status Session::LogoutLocked() {
  base::Status result = base::Ok();
  if (UsableLocked()) {
    // Never set back, because the connection is closed below whatever happens.
    transport_->SetInactivityLimit(limits_.logout);
    // RFC 3501 6.1.3: the server sends BYE before the tagged OK; the BYE is all we wait for.
    base::Result<Response> r = ExecuteLocked("LOGOUT", {}, nullptr, /*end_at_bye=*/true);
    if (!r) {
      // A BYE is tested before Check, which would turn any status but OK into an error. A tagged
      // reply without a BYE is judged as usual.
      result = r.error();
    } else if (r->status != Status::kBye) {
      result = Check(*r);
    }
    state_ = State::kLogout;
    selected_.clear();
  }
  Close();
  return result;
}

// If the command cannot be built, nothing is sent and the earlier selection stands.
base::Result<SelectResult> Session::Select(const std::string& mailbox) {
  std::unique_lock lock(mu_);
  SelectResult result;
  base::Result<Response> r =
      ExecuteLocked("SELECT", {Arg::Mailbox(mailbox)}, [&result](Response& u) {
        // Not filtered with IsUntaggedData: UIDVALIDITY arrives in the code of an untagged OK,
        // which that helper rejects. If a value is repeated, the last one counts.
        if (std::optional<uint32_t> n = ExistsCount(u)) result.exists = *n;
        if (std::optional<uint32_t> v = UidValidity(u)) result.uidvalidity = *v;
      });
  if (!r) return r.error();
  // A BYE during the command has ended the session, whatever the tagged reply says.
  const bool ended = state_ == State::kLogout;
  // RFC 3501 6.3.1: a failed SELECT leaves no mailbox selected.
  if (base::Status s = Check(*r); !s) {
    // Setting the state unconditionally would overwrite the kLogout left by a BYE and make the
    // ended session look usable.
    if (!ended) state_ = State::kAuthenticated;
    selected_.clear();
    return s.error();
  }
  if (!ended) {
    state_ = State::kSelected;
    selected_ = mailbox;
  }
  // A tagged OK without this code counts as read-write.
  result.read_only = r->code && r->code->name == "READ-ONLY";
  return result;
}

base::Result<std::vector<uint32_t>> Session::SearchImpl(std::string_view command,
                                                        const std::vector<Arg>& criteria) {
  // RFC 3501 6.4.4: a server that does not know the charset answers NO [BADCHARSET]; criteria in
  // US-ASCII mean the same to every server.
  for (const char* charset : {"UTF-8", "US-ASCII"}) {
    // CHARSET must come before the criteria. The argument list and the results are new in each
    // round, so nothing from a refused attempt reaches the second.
    std::vector<Arg> args = {Arg::Raw("CHARSET"), Arg::Raw(charset)};
    args.insert(args.end(), criteria.begin(), criteria.end());
    std::vector<uint32_t> numbers;
    std::optional<base::Error> unreadable;
    base::Result<Response> r = Execute(command, args, [&](Response& u) {
      // A server may split its answer: "SEARCH 2 5" and "SEARCH 9" together give 2, 5, 9, in the
      // order received. A SEARCH without numbers is a valid empty result.
      if (!IsUntaggedData(u, "SEARCH")) return;
      base::Result<std::vector<uint32_t>> n = SearchNumbers(u);
      if (!n) {
        // Reading goes on to the tagged reply so that the stream stays in step. The first parse
        // error is returned only after an OK, in place of a partial list; a refusal takes
        // precedence.
        if (!unreadable) unreadable = n.error();
        return;
      }
      numbers.insert(numbers.end(), n->begin(), n->end());
    });
    if (!r) return r.error();
    if (r->status == Status::kOk) {
      if (unreadable) return *unreadable;
      return numbers;
    }
    // Only BADCHARSET in the first round leads to another try. Check yields an error here because
    // the status is known not to be OK.
    if (std::string_view(charset) != "UTF-8" || !IsBadCharset(*r)) return Check(*r).error();
  }
  return base::MakeError(base::ErrorKind::kRefused,
                         "imap: charset refused");  // not reached: the second round always returns
}

base::Result<std::vector<uint32_t>> Session::Search(const std::vector<Arg>& criteria) {
  return SearchImpl("SEARCH", criteria);
}

base::Result<std::vector<uint32_t>> Session::UidSearch(const std::vector<Arg>& criteria) {
  return SearchImpl("UID SEARCH", criteria);
}

// Hands over records one by one as they arrive, so a large fetch is not collected here. set and
// items go out as command syntax and must already be valid.
base::Status Session::FetchImpl(std::string_view command, const std::string& set,
                                const std::vector<std::string>& items,
                                const FetchHandler& on_record) {
  return Run(command, {Arg::Raw(set), Arg::Raw(Parenthesised(items))}, [&](Response& u) {
    if (!IsUntaggedData(u, "FETCH")) return;
    // The body literals are moved, not copied, into the record.
    base::Result<FetchRecord> record = ParseFetch(std::move(u));
    // A record that cannot be parsed is skipped without failing the command, so a caller must
    // notice for itself that a message is absent. Servers may also send FETCH data nobody asked
    // for, such as flag changes.
    if (record && on_record) on_record(std::move(*record));
  });
}

base::Status Session::Fetch(const std::string& set, const std::vector<std::string>& items,
                            const FetchHandler& on_record) {
  return FetchImpl("FETCH", set, items, on_record);
}

base::Status Session::UidFetch(const std::string& set, const std::vector<std::string>& items,
                               const FetchHandler& on_record) {
  return FetchImpl("UID FETCH", set, items, on_record);
}

// Takes mu_ itself instead of using Run, so that the deadline starts only once the session is free
// and covers no other command.
base::Status Session::List(const std::string& reference, const std::string& pattern,
                           const ListHandler& on_entry, std::chrono::milliseconds limit,
                           std::string_view return_options) {
  std::unique_lock lock(mu_);
  // Cleared on every way out, so that no later command inherits the deadline.
  struct Deadline {
    // Declared after the lock and so destroyed before it: the deadline is gone before another
    // thread can start a command.
    Transport& transport;
    ~Deadline() { transport.SetDeadline(std::nullopt); }
  } deadline{*transport_};
  // The deadline bounds the whole command, even if the server keeps sending; the inactivity limit
  // alone would not. Zero or a negative limit sets none.
  if (limit > std::chrono::milliseconds::zero()) {
    transport_->SetDeadline(std::chrono::steady_clock::now() + limit);
  }
  std::vector<Arg> args = {Arg::Mailbox(reference), Arg::Mailbox(pattern)};
  // return_options is sent as it stands, so it must bring its own parentheses.
  if (!return_options.empty()) {
    args.push_back(Arg::Raw("RETURN"));
    args.push_back(Arg::Raw(std::string(return_options)));
  }
  base::Result<Response> r = ExecuteLocked("LIST", args, [&](Response& u) {
    if (!IsUntaggedData(u, "LIST")) return;
    base::Result<ListEntry> entry = ParseListEntry(u);
    if (entry && on_entry) on_entry(std::move(*entry));
  });
  if (!r) return r.error();
  return Check(*r);
}

base::Result<std::vector<Namespace>> Session::Namespaces() {
  // Two levels: no outer value means that no NAMESPACE data came, while an inner error means that
  // it came but could not be read. Only the first such response counts.
  std::optional<base::Result<std::vector<Namespace>>> personal;
  base::Status ran = Run("NAMESPACE", {}, [&personal](Response& u) {
    if (!personal && IsUntaggedData(u, "NAMESPACE")) personal = PersonalNamespaces(u);
  });
  if (!ran) return ran.error();
  if (!personal) {
    return base::MakeError(base::ErrorKind::kProtocol, "imap: NAMESPACE answered without data");
  }
  return std::move(*personal);
}

base::Status Session::Create(const std::string& mailbox) {
  return Run("CREATE", {Arg::Mailbox(mailbox)});
}

// The order of the arguments is fixed by the command's grammar: mailbox, optional flags, optional
// date, message. Without a date the server uses the time of arrival.
base::Status Session::Append(const std::string& mailbox, const std::vector<std::string>& flags,
                             std::optional<std::chrono::system_clock::time_point> internal_date,
                             std::string message) {
  std::vector<Arg> args = {Arg::Mailbox(mailbox)};
  if (!flags.empty()) args.push_back(Arg::Raw(Parenthesised(flags)));
  // date-time is always a quoted string (RFC 3501 section 9), never an atom or a literal.
  if (internal_date) args.push_back(Arg::Raw("\"" + FormatDateTime(*internal_date) + "\""));
  // If the literal is a synchronising one, a server that refuses the mailbox or the size does so
  // before the message is sent.
  args.push_back(Arg::Literal(std::move(message)));
  return Run("APPEND", args);
}

// No handler is passed, so the FETCH responses with the new flags that a STORE may cause are
// dropped.
base::Status Session::StoreImpl(std::string_view command, const std::string& set,
                                std::string_view item, const std::vector<std::string>& flags) {
  return Run(command, {Arg::Raw(set), Arg::Raw(std::string(item)), Arg::Raw(Parenthesised(flags))});
}

base::Status Session::Store(const std::string& set, std::string_view item,
                            const std::vector<std::string>& flags) {
  return StoreImpl("STORE", set, item, flags);
}

base::Status Session::UidStore(const std::string& set, std::string_view item,
                               const std::vector<std::string>& flags) {
  return StoreImpl("UID STORE", set, item, flags);
}

base::Status Session::Copy(const std::string& set, const std::string& mailbox) {
  return Run("COPY", {Arg::Raw(set), Arg::Mailbox(mailbox)});
}

base::Status Session::UidCopy(const std::string& set, const std::string& mailbox) {
  return Run("UID COPY", {Arg::Raw(set), Arg::Mailbox(mailbox)});
}

// Removes every message marked \Deleted in the selected mailbox, including those marked by other
// clients; UidExpunge limits this to a set.
base::Status Session::Expunge() { return Run("EXPUNGE", {}); }

// MOVE is an extension, and its capability is not checked here. A server without it refuses the
// command, which reaches the caller as kRefused.
base::Status Session::UidMove(const std::string& set, const std::string& mailbox) {
  return Run("UID MOVE", {Arg::Raw(set), Arg::Mailbox(mailbox)});
}

// Needs UIDPLUS, which is likewise not checked here. Messages in the set that are not marked
// \Deleted stay.
base::Status Session::UidExpunge(const std::string& set) {
  return Run("UID EXPUNGE", {Arg::Raw(set)});
}

// --- Ending ------------------------------------------------------------------------------------

void Session::Close() {
  // Set before the transport is closed, so that a thread whose write fails because of it already
  // sees the flag and reports a closed connection. mu_ is not taken, as the command to be
  // interrupted holds it.
  closed_ = true;
  transport_->Close();
}

void Session::Shutdown() {
  std::unique_lock lock(mu_, std::defer_lock);
  // A close_wait of zero or less means waiting without limit: the comma expression locks and then
  // yields true.
  const bool locked = limits_.close_wait > std::chrono::milliseconds::zero()
                          ? lock.try_lock_for(limits_.close_wait)
                          : (lock.lock(), true);
  if (!locked) {
    // A command is still running (a long FETCH, a silent server): LOGOUT cannot be interleaved
    // with it, so the connection just ends; the command fails on its own thread.
    Close();
    return;
  }
  (void)LogoutLocked();
}

// --- Accessors ---------------------------------------------------------------------------------

std::string Session::selected_mailbox() const {
  // Like the other accessors that take mu_, this waits until a running command has finished, and
  // must not be called from a handler.
  std::unique_lock lock(mu_);
  return selected_;
}

std::vector<std::string> Session::capabilities() const {
  std::unique_lock lock(mu_);
  return capabilities_;
}

bool Session::HasCapability(std::string_view name) const {
  std::unique_lock lock(mu_);
  return imap::HasCapability(capabilities_, name);
}

bool Session::usable() const {
  std::unique_lock lock(mu_);
  return UsableLocked();
}

std::optional<base::Error> Session::broken_by() const {
  // Empty until an exchange fails; Close on an idle session does not set it.
  std::unique_lock lock(mu_);
  return broken_by_;
}

// Writes the time in the local zone with its offset, without the quotes that Append adds.
std::string FormatDateTime(std::chrono::system_clock::time_point t) {
  // A fixed table, because IMAP wants English month names whatever the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // Fills the caller's struct, unlike localtime, whose shared buffer another thread could
  // overwrite.
  localtime_r(&secs, &tm);
  const long offset_minutes = tm.tm_gmtoff / 60;
  // The sign is printed separately, since integer division would lose it for offsets under an
  // hour: -1800 seconds is -30 minutes, whose hour part is 0, and comes out as "-0030". Likewise
  // -12600 gives "-0330".
  const long abs_minutes = std::labs(offset_minutes);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset_minutes < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
  return buf;
}

}  // namespace imap
