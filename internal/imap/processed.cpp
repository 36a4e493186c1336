// MarkAsProcessed: the answered message out of the inbox folder into the processed folder, read.
//
// Only that message may be touched. A HEADER search matches substrings (RFC 3501 6.4.4), so an ID
// such as "a@x" also finds "<xa@x>", and a plain EXPUNGE removes whatever a person has flagged
// \Deleted. Hence the message is addressed by the UID recorded at retrieval, or else by an exact
// comparison of envelope message-ids, and from then on by UID only: UIDs do not shift when another
// session's EXPUNGE renumbers the mailbox while we work.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "internal/imap/client.h"
#include "internal/imap/folders.h"
#include "internal/imap/recovery.h"
#include "internal/imap/writer.h"
#include "internal/logger/logger.h"

namespace imap {
namespace {

constexpr char kAddFlags[] = "+FLAGS.SILENT";
constexpr char kRemoveFlags[] = "-FLAGS.SILENT";
constexpr char kSeen[] = "\\Seen";
constexpr char kDeleted[] = "\\Deleted";

std::vector<uint32_t> SortedUnique(std::vector<uint32_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// The UIDs of the messages to move (possibly none).
base::Result<std::vector<uint32_t>> FindMessage(Session& session, const Email& email,
                                                uint32_t uidvalidity) {
  // A UID names the same message only as long as the UIDVALIDITY stays (RFC 3501 2.3.1.1). A
  // message whose body this cycle fetched by that UID is known to be the one; for any other the
  // envelope check guards against a server that reuses UIDs all the same.
  const bool uid_holds =
      email.UID != 0 && email.UIDValidity != 0 && uidvalidity == email.UIDValidity;
  if (uid_holds && email.FetchedByUID) return std::vector<uint32_t>{email.UID};
  if (uid_holds) {
    bool same = false;
    const base::Status checked =
        session.UidFetch(std::to_string(email.UID), {"ENVELOPE"}, [&](FetchRecord&& r) {
          if (r.uid == email.UID && r.envelope && r.envelope->message_id == email.ID) same = true;
        });
    if (checked && same) return std::vector<uint32_t>{email.UID};
    // Gone, replaced, or the check refused: the search decides.
  }

  base::Result<std::vector<uint32_t>> found =
      session.Search({Arg::Raw("HEADER"), Arg::String("Message-Id"), Arg::String(email.ID)});
  if (!found) return base::Wrap("search failed", found.error());
  const std::vector<uint32_t> candidates = SortedUnique(std::move(*found));
  if (candidates.empty()) return std::vector<uint32_t>();

  // The sequence numbers of the search still hold here: no EXPUNGE response may come between a
  // SEARCH and the end of a FETCH (RFC 3501 7.4.1). The FETCH only narrows them down to exact
  // matches and gives their UIDs.
  std::vector<uint32_t> uids;
  const base::Status fetched =
      session.Fetch(SequenceSet(candidates), {"UID", "ENVELOPE"}, [&](FetchRecord&& r) {
        // Unsolicited FETCH responses (flag changes made elsewhere) are not ours.
        if (!std::binary_search(candidates.begin(), candidates.end(), r.seq)) return;
        if (!r.uid || !r.envelope || r.envelope->message_id != email.ID) return;
        uids.push_back(*r.uid);
      });
  if (!fetched) return base::Wrap("search failed", fetched.error());
  return SortedUnique(std::move(uids));
}

// Without UIDPLUS, EXPUNGE removes every message flagged \Deleted, also those a person flagged
// and may still want back (the very reason UID EXPUNGE of RFC 4315 exists). So their flag is
// lifted for the EXPUNGE and put back after it. (A message that someone flags in the moment
// between the search and the EXPUNGE is expunged all the same: without UIDPLUS nothing closes
// that gap.)
base::Status ExpungeOnly(Session& session, const std::vector<uint32_t>& ours) {
  base::Result<std::vector<uint32_t>> deleted = session.UidSearch({Arg::Raw("DELETED")});
  if (!deleted) return deleted.error();
  const std::vector<uint32_t> flagged = SortedUnique(std::move(*deleted));
  std::vector<uint32_t> others;
  std::set_difference(flagged.begin(), flagged.end(), ours.begin(), ours.end(),
                      std::back_inserter(others));
  if (others.empty()) return session.Expunge();

  const std::string set = SequenceSet(others);
  base::Status lifted = session.UidStore(set, kRemoveFlags, {kDeleted});
  base::Status expunged = lifted ? session.Expunge() : lifted;
  // Put back also after a failure: a refused STORE may have been carried out in part.
  base::Status restored = session.UidStore(set, kAddFlags, {kDeleted});
  if (!expunged) return expunged;
  return restored;
}

// How far a move got before it failed: what MarkAsProcessed has to take back.
struct MoveOutcome {
  base::Status status;
  bool seen = false;     // \Seen was set (or its STORE was sent)
  bool deleted = false;  // \Deleted was set (or its STORE was sent)
};

// \Seen first: COPY and MOVE keep the flags (RFC 3501 6.4.7, RFC 6851), so the message
// arrives in the processed folder read, and not deleted since \Deleted comes after the copy.
// A COPY or MOVE refused because the folder is gone runs once more on the path `resolveAgain`
// gives.
using ResolveAgain =
    std::function<base::Result<std::string>(const std::string& stalePath, const base::Error&)>;

// `transfer` (UID COPY or UID MOVE) of `set` to `folder`, once more on a fresh path when the
// folder turned out to be missing.
base::Status Transfer(const std::function<base::Status(const std::string&)>& transfer,
                      const std::string& folder, bool remembered,
                      const ResolveAgain& resolveAgain) {
  base::Status done = transfer(folder);
  if (done || !IsMissingFolder(done.error(), remembered)) return done;
  base::Result<std::string> again = resolveAgain(folder, done.error());
  if (!again) return again.error();
  return transfer(*again);
}

// `remembered`: the folder's path came from the connection's memory (see IsMissingFolder).
MoveOutcome MoveMessages(Session& session, const std::vector<uint32_t>& uids,
                         const std::string& processedFolder, bool remembered,
                         const ResolveAgain& resolveAgain) {
  const std::string set = SequenceSet(uids);
  MoveOutcome out;
  // A STORE whose answer never came may have been carried out: it counts as sent.
  out.seen = true;
  if (base::Status s = session.UidStore(set, kAddFlags, {kSeen}); !s) {
    out.status = base::Wrap("failed to mark message as read", s.error());
    return out;
  }
  // RFC 6851: one step, and the message is never in both folders nor flagged \Deleted.
  if (session.HasCapability("MOVE")) {
    const auto move = [&](const std::string& folder) { return session.UidMove(set, folder); };
    if (base::Status s = Transfer(move, processedFolder, remembered, resolveAgain); !s) {
      out.status = base::Wrap("failed to copy to processed folder", s.error());
    }
    return out;
  }
  const auto copy = [&](const std::string& folder) { return session.UidCopy(set, folder); };
  if (base::Status s = Transfer(copy, processedFolder, remembered, resolveAgain); !s) {
    out.status = base::Wrap("failed to copy to processed folder", s.error());
    return out;
  }
  out.deleted = true;
  if (base::Status s = session.UidStore(set, kAddFlags, {kDeleted}); !s) {
    out.status = base::Wrap("failed to mark message as deleted", s.error());
    return out;
  }
  // RFC 4315: UID EXPUNGE removes just these messages.
  base::Status expunged =
      session.HasCapability("UIDPLUS") ? session.UidExpunge(set) : ExpungeOnly(session, uids);
  if (!expunged) out.status = base::Wrap("failed to expunge message", expunged.error());
  return out;
}

}  // namespace

void IMAPClient::undoMarking(const std::string& ids, const std::vector<uint32_t>& uids,
                             uint32_t uidvalidity, bool deleted) {
  std::vector<std::string> flags = {kSeen};
  if (deleted) flags.push_back(kDeleted);
  const std::string set = SequenceSet(uids);
  base::Status undone = base::Ok();
  if (session()->usable()) {
    undone = session()->UidStore(set, kRemoveFlags, flags);
  } else {
    // The move broke the connection (a cut link, a silent server): undo on a new one, as long as
    // the UIDs still name the same messages. A UID that is gone (the move was carried out after
    // all) is no error of STORE.
    undone = ensureConnection();
    if (undone) {
      base::Result<SelectResult> again = selectInbox();
      if (!again) {
        undone = again.error();
      } else if (again->uidvalidity != uidvalidity) {
        undone = base::Error{"mailbox " + config_.MailboxIn + " changed its UIDVALIDITY"};
      } else {
        undone = session()->UidStore(set, kRemoveFlags, flags);
      }
    }
  }
  if (!undone) {
    logger::WithFields({{"messageId", ids}, {"error", undone.error()}})
        .Warn("Failed to mark email unread again after a failed move");
  }
}

base::Status IMAPClient::MarkAsProcessed(const Email& email) {
  return MarkBatchAsProcessed({email}).front();
}

std::vector<base::Status> IMAPClient::MarkBatchAsProcessed(const std::vector<Email>& emails) {
  if (emails.empty()) return {};
  try {
    if (base::Status s = ensureConnection(); !s) {
      return std::vector<base::Status>(emails.size(),
                                       base::Wrap("failed to ensure IMAP connection", s.error()));
    }
    return markBatch(emails);
  } catch (...) {
    const std::string panic = CurrentFailure();
    logger::WithFields({{"panic", panic},
                        {"emailSubject", emails.front().Subject},
                        {"processedBox", config_.ProcessedBox}})
        .Error("Panic occurred in MarkAsProcessed");
    // A command may have been cut off halfway: nothing more is read from this connection.
    if (const std::shared_ptr<Session> current = session()) current->Close();
    return std::vector<base::Status>(emails.size(),
                                     base::Error{"panic in MarkAsProcessed: " + panic});
  }
}

std::vector<base::Status> IMAPClient::markBatch(const std::vector<Email>& emails) {
  const auto all = [&emails](base::Status s) {
    return std::vector<base::Status>(emails.size(), s);
  };
  if (config_.ProcessedBox.empty()) return all(base::Error{"processed_box not configured"});
  bool remembered = false;
  base::Result<std::string> folder =
      ensureTargetFolder(config_.ProcessedBox, "processed", &remembered);
  if (!folder) return all(folder.error());
  const std::string& processedFolder = *folder;
  logger::WithField("processedFolder", processedFolder).Debug("Ensured processed folder path");

  // The inbox stays selected from the retrieval of the batch; selected anew only when something
  // else was selected meanwhile or the connection was replaced.
  base::Result<uint32_t> uidvalidity = inboxUidValidity();
  if (!uidvalidity) return all(base::Wrap("failed to select source mailbox", uidvalidity.error()));
  const std::shared_ptr<Session> session = this->session();

  // Each message is looked up on its own (most need no command); the writes are shared.
  std::vector<base::Status> out(emails.size(), base::Ok());
  std::vector<bool> found(emails.size(), false);
  std::vector<uint32_t> set;
  std::string ids;
  for (size_t i = 0; i < emails.size(); ++i) {
    base::Result<std::vector<uint32_t>> uids = FindMessage(*session, emails[i], *uidvalidity);
    if (!uids) {
      out[i] = uids.error();
    } else if (uids->empty()) {
      out[i] = base::Error{"email not found"};
    } else {
      found[i] = true;
      set.insert(set.end(), uids->begin(), uids->end());
      ids += (ids.empty() ? "" : ", ") + emails[i].ID;
    }
  }
  if (set.empty()) return out;
  set = SortedUnique(std::move(set));

  const ResolveAgain resolveAgain = [this](const std::string& stalePath,
                                           const base::Error& refusal) {
    return resolveTargetFolderAgain(config_.ProcessedBox, "processed", stalePath, refusal);
  };
  MoveOutcome moved = MoveMessages(*session, set, processedFolder, remembered, resolveAgain);
  if (!moved.status && moved.seen) undoMarking(ids, set, *uidvalidity, moved.deleted);
  for (size_t i = 0; i < emails.size(); ++i) {
    if (found[i]) out[i] = moved.status;
  }
  return out;
}

}  // namespace imap
