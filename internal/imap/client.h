// IMAPClient: the one IMAP connection of the service together with the IMAPConfig it was opened
// with, and the mailbox operations on it (one source file each: connection.cpp, retrieval.cpp,
// folders.cpp, draft_save.cpp, processed.cpp). Made by New, owned by the entry point for the whole
// run. The operations are called by one task at a time (the processing task) and run every
// command on that task; they take no lock of their own, each command takes the session lock.
// Close alone may be called from another thread at any time (shutdown). Every failure is returned
// as an Error with the operation's fixed text around the lower one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/base/result.h"
#include "internal/imap/folders.h"
#include "internal/imap/session.h"
#include "internal/mail/draft.h"
#include "internal/oauth/token_source.h"

namespace imap {

// One unread message of the inbox folder, from one FETCH response.
struct Email {
  std::string ID;       // the envelope's message-id as sent (normally with <>); never empty
  std::string Subject;  // the envelope's subject, RFC 2047 words decoded (UTF-8, ISO-8859-1, ASCII)
  std::string From;     // the first usable from address as mailbox@host; empty without one
  std::string Body;     // BODY[]: the whole raw message, byte for byte
  uint32_t UID = 0;     // the message's UID; 0 when the server sent none
  uint32_t UIDValidity = 0;  // the mailbox's UIDVALIDITY at the SELECT; 0 when none was sent
  std::string ReplyTo;       // the first usable envelope reply-to address as mailbox@host
  uint64_t Size = 0;         // RFC822.SIZE: the message's size on the server, in bytes
  // The header fields that tell automated mail (mail::kAutomatedFields) as the server sent them,
  // each field with its line break, then the empty line; empty when the message has none of them.
  std::string HeaderFields;
  // Body was fetched by UID under UIDValidity (FetchBodies): the UID is known to name this very
  // message, so marking needs no envelope check while the UIDVALIDITY stays.
  bool FetchedByUID = false;
};

// A connection that has carried no command for longer than this is checked with a NOOP before the
// next operation; one in use more recently is taken as it is.
inline constexpr std::chrono::seconds kIdleCheckAfter{60};

// Where an IMAPClient meets the world besides its configuration: the transport and the wall
// clock. The defaults are the real ones; tests put in a transport that records or breaks the
// stream, or a fixed clock.
struct ClientSeams {
  Dialer dial = Dial;
  // The moment a draft is composed and APPENDed (read anew for each).
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // The steady clock that measures how long the connection has been idle (kIdleCheckAfter).
  std::function<std::chrono::steady_clock::time_point()> steady_now =
      std::chrono::steady_clock::now;
};

class IMAPClient {
 public:
  // Connects to "Server:Port" (TLS when UseTLS), reads the greeting and signs in as imap.auth
  // says (signIn). Errors: "failed to connect to IMAP server: %v" (TCP, TLS or greeting),
  // "failed to login: %v" (an unusable imap.auth, a token the endpoint would not give, refused by
  // the server or the client layer, or the connection broke while signing in).
  static base::Result<std::unique_ptr<IMAPClient>> New(const config::IMAPConfig& cfg,
                                                       const SessionLimits& limits = {},
                                                       ClientSeams seams = {});

  // Logs out for shutdown: waits up to `close_wait` for a command in progress, then LOGOUT
  // (nothing after a BYE); without the lock in time the connection is just closed. Always
  // succeeds. Any thread. The client stays usable afterwards only through a reconnect.
  base::Status Close();

  // Every message of MailboxIn without \Seen, fetched with PEEK (no flag changes), in the order of
  // the server's FETCH responses. Errors: "failed to ensure IMAP connection: %v",
  // "mailbox_in not configured", "failed to select mailbox %s: %v", "search failed: %v",
  // "fetch failed: %v" (no records then, even if some had arrived).
  base::Result<std::vector<Email>> FetchUnprocessedEmails();

  // The first half of FetchUnprocessedEmails: every unread message of MailboxIn with its UID,
  // size, envelope and HeaderFields, Body left empty, in the order of the server's answers;
  // messages without a message-id are passed over. Errors as FetchUnprocessedEmails.
  base::Result<std::vector<Email>> ListUnprocessedEmails();
  // The second half: the raw messages of `batch` (from ListUnprocessedEmails of the same
  // mailbox), fetched by UID with PEEK into their Body. A message no longer there (moved or
  // expunged meanwhile) is taken out of `batch`. Selects MailboxIn. Errors:
  // "failed to ensure IMAP connection: %v", "failed to select mailbox %s: %v",
  // "mailbox %s changed its UIDVALIDITY" (the UIDs of `batch` name other messages now),
  // "fetch failed: %v" (`batch` is then unchanged).
  base::Status FetchBodies(std::vector<Email>& batch);

  // --- drafts.cpp
  // The message-ids of `emails` that a draft in DraftBox already answers: its In-Reply-To,
  // compared exactly with the value SaveDraft writes for the message. Resolves and selects the
  // draft folder, so it also tells whether drafts can be stored at all. Errors:
  // "failed to ensure IMAP connection: %v", "failed to ensure draft folder: %s, error: %v",
  // "failed to select draft box '%s': %v", "draft box '%s' is read-only",
  // "failed to read drafts: %v".
  base::Result<std::vector<std::string>> FindAnsweredEmails(const std::vector<Email>& emails);

  // --- draft_save.cpp
  // Appends `response` as a draft reply to `email` to DraftBox, flagged \Draft (not \Seen). No
  // SELECT: APPEND needs none, so whatever mailbox is selected (the inbox) stays selected. When
  // the APPEND finds the connection broken (after a skipped idle check), the connection is
  // replaced, the draft folder searched for a draft of `email` (a lost answer may hide a stored
  // draft) and, when there is none, the APPEND tried once more. Errors: "failed to ensure IMAP
  // connection: %v", "failed to ensure draft folder: %s, error: %v" (the configured name), "failed
  // to select draft box '%s': %v", "failed to append draft to '%s': %v" (the resolved path), "panic
  // in SaveDraft: %v" (an unexpected failure, logged; the connection is closed).
  base::Status SaveDraft(const Email& email, const std::string& response);

  // --- folders.cpp
  // Where the draft or processed folder `folderName` (as configured) is on the server, and
  // whether it exists, without creating it or selecting anything: checkFolderOn (folders.h) on the
  // current connection. For `-check`; the connection is used as it is, with no reconnect.
  base::Result<FolderCheck> CheckTargetFolder(const std::string& folderName);

  // --- processed.cpp
  // Moves `email` from MailboxIn to ProcessedBox, marked read and not deleted there. The message is
  // the one with email.UID while the UIDVALIDITY is email.UIDValidity and its envelope message-id
  // is email.ID; else every message whose envelope message-id equals email.ID exactly. No other
  // message is moved, flagged or expunged (UID MOVE, else UID EXPUNGE, else an EXPUNGE around
  // which other \Deleted flags are lifted). Leaves MailboxIn selected. Errors:
  // "failed to ensure IMAP connection: %v", "processed_box not configured",
  // "failed to ensure processed folder: %s, error: %v", "failed to select source mailbox: %v",
  // "search failed: %v", "email not found", "failed to mark message as read: %v",
  // "failed to copy to processed folder: %v" (also a failed MOVE),
  // "failed to mark message as deleted: %v", "failed to expunge message: %v",
  // "panic in MarkAsProcessed: %v" (an unexpected failure, logged; the connection is closed).
  // When the copy, move or expunge fails after \Seen was set, \Seen (and a \Deleted of ours) is
  // removed again before the error returns, on a new connection if the old one broke, so that
  // the message is met again in the next cycle; a failure of that is logged as a warning.
  base::Status MarkAsProcessed(const Email& email);
  // MarkAsProcessed for several messages at once, with the same rules: each message is found as
  // there (by UID without an envelope check when email.FetchedByUID and the UIDVALIDITY is
  // unchanged), then one UID STORE of \Seen and one UID MOVE (or the fallbacks) for the UID set
  // of all that were found. MailboxIn is selected only when it is not still selected on this
  // connection. Returns one status per message of `emails`, in order: the error of the message's
  // own lookup ("email not found", "search failed: %v"), else that of the common steps. When the
  // move of the set fails after \Seen was set, \Seen is removed from the whole set again.
  std::vector<base::Status> MarkBatchAsProcessed(const std::vector<Email>& emails);

 private:
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  // For New only.
  IMAPClient(PassKey, const config::IMAPConfig& cfg, const SessionLimits& limits, ClientSeams seams,
             std::unique_ptr<oauth::TokenSource> tokens, std::shared_ptr<Session> session);
  IMAPClient(const IMAPClient&) = delete;
  IMAPClient& operator=(const IMAPClient&) = delete;

 private:
  // --- connection.cpp
  // A NOOP on the current connection when it has been idle for more than kIdleCheckAfter (or the
  // seams' clock cannot tell); on any failure one reconnect, whose result is returned. A
  // connection already known to be broken is replaced without a NOOP. A replaced connection is
  // logged: a warning with the reason it broke, then the reconnect. Sets checked_ to whether the
  // connection the operation runs on was just checked or opened.
  base::Status ensureConnection();
  // After an operation failed: true when its connection broke although it had not been checked
  // (the idle check was skipped), in which case the connection has been replaced (logged as in
  // ensureConnection) and the operation may be tried once more; false when that is not the case.
  // Error: the reconnect failed (as ensureConnection's), to be returned as the operation's
  // "failed to ensure IMAP connection: %v".
  base::Result<bool> replacedUncheckedConnection();
  // Runs `op`, and once more after replacedUncheckedConnection says the connection was replaced.
  template <typename Op>
  auto retriedOnce(const Op& op) -> decltype(op()) {
    auto done = op();
    if (done) return done;
    base::Result<bool> replaced = replacedUncheckedConnection();
    if (!replaced) return base::Wrap("failed to ensure IMAP connection", replaced.error());
    return *replaced ? op() : done;
  }
  // The connection carried a command now: restarts the idle span.
  void touch() { last_used_ = seams_.steady_now(); }
  // Opens and logs in a new connection; on success the old one is closed without LOGOUT and
  // replaced, on failure it stays. Errors as New.
  base::Status reconnect();
  // The steps New and reconnect share. `tokens` is null for password sign-in.
  static base::Result<std::shared_ptr<Session>> openConnection(const config::IMAPConfig& cfg,
                                                               const SessionLimits& limits,
                                                               const Dialer& dial,
                                                               oauth::TokenSource* tokens);
  // --- sign_in.cpp
  // LOGIN with the password when `tokens` is null; else AUTHENTICATE (XOAUTH2 or OAUTHBEARER,
  // as imap.auth says) with the access token of `tokens`. When the server refuses that token,
  // it is dropped, a new one is fetched and AUTHENTICATE is tried once more on the same
  // connection (while it is still usable). Errors: the session's or the token source's.
  static base::Status signIn(Session& session, const config::IMAPConfig& cfg,
                             oauth::TokenSource* tokens);
  // The connection that operations issue their commands on, as it is at this moment. Never null.
  std::shared_ptr<Session> session() const {
    std::lock_guard lock(client_mu_);
    return client_;
  }

  // --- drafts.cpp
  // FindAnsweredEmails once the connection is ensured.
  base::Result<std::vector<std::string>> findAnswered(const std::vector<Email>& emails);

  // --- draft_save.cpp
  // APPEND of the draft composed from `input` to the resolved `draftFolder`.
  base::Status appendDraft(const std::string& draftFolder, const mail::DraftInput& input);
  // SaveDraft once the connection is ensured.
  base::Status saveDraftOnce(const mail::DraftInput& input);

  // --- retrieval.cpp
  // ListUnprocessedEmails and FetchBodies once the connection is ensured.
  base::Result<std::vector<Email>> listUnprocessed();
  base::Status fetchBodies(std::vector<Email>& batch);
  // SELECT of MailboxIn, remembered as selected with its UIDVALIDITY on this connection.
  base::Result<SelectResult> selectInbox();
  // The UIDVALIDITY of MailboxIn: the remembered one while MailboxIn is still selected on the
  // same connection, else from a new selectInbox.
  base::Result<uint32_t> inboxUidValidity();

  // --- processed.cpp
  // After a move of `uids` failed with \Seen set: removes \Seen (and \Deleted with `deleted`)
  // again, reconnecting first if the connection broke; a failure is logged, not returned.
  // `ids` names the messages in the warning.
  void undoMarking(const std::string& ids, const std::vector<uint32_t>& uids, uint32_t uidvalidity,
                   bool deleted);
  // MarkBatchAsProcessed once the connection is ensured.
  std::vector<base::Status> markBatch(const std::vector<Email>& emails);

  // --- folders.cpp
  // The current connection, with folders_ started afresh when it is another than the one the
  // memory was learnt on.
  std::shared_ptr<Session> sessionWithFolderMemory();
  // ensureFolder (folders.h) on the current connection, with the memory of that connection.
  // `remembered` as for ensureFolderOn.
  base::Result<std::string> ensureFolder(const std::string& folderName, bool* remembered = nullptr);
  // ensureFolder for the draft or processed folder (`role` "draft" or "processed"), its error
  // as "failed to ensure <role> folder: <folderName>, error: %v".
  base::Result<std::string> ensureTargetFolder(const std::string& folderName, std::string_view role,
                                               bool* remembered = nullptr);
  // After the server refused a command on `stalePath` because that folder does not exist
  // (IsMissingFolder): logs it, forgets the path and resolves `folderName` again.
  base::Result<std::string> resolveTargetFolderAgain(const std::string& folderName,
                                                     std::string_view role,
                                                     const std::string& stalePath,
                                                     const base::Error& refusal);
  // Runs `op` with the path of a target folder; when `op` fails because the folder does not
  // exist, resolves it again and runs `op` once more. The errors of the resolution or of `op`.
  base::Status onTargetFolder(const std::string& folderName, std::string_view role,
                              const std::function<base::Status(const std::string& path)>& op);

  const config::IMAPConfig config_;
  const SessionLimits limits_;
  const ClientSeams seams_;
  // The OAuth2 access token (null for password sign-in); used only where connections are opened,
  // on the processing task.
  const std::unique_ptr<oauth::TokenSource> tokens_;
  // Replaced only by reconnect (processing task); read by every operation and by Close, which the
  // main thread may call meanwhile: hence under a lock, and shared so that Close can finish with
  // the session it took even while reconnect replaces it.
  // (A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's inner
  // lock with relaxed order after a load, which ThreadSanitizer rightly cannot order against a
  // later exchange.)
  mutable std::mutex client_mu_;
  std::shared_ptr<Session> client_;  // guarded by client_mu_
  // What folder resolution learnt on the connection folders_session_ names (processing task
  // only); started afresh when client_ holds another connection.
  FolderMemory folders_;
  std::weak_ptr<Session> folders_session_;
  // When the last operation used the connection, and whether the current operation's connection
  // was checked (NOOP) or opened by its ensureConnection (processing task only).
  std::chrono::steady_clock::time_point last_used_;
  bool checked_ = false;
  // MailboxIn as last selected by selectInbox, on the connection inbox_session_ names.
  std::weak_ptr<Session> inbox_session_;
  uint32_t inbox_uidvalidity_ = 0;
};

}  // namespace imap
