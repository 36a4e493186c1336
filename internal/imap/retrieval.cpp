// FetchUnprocessedEmails: the unread messages of the inbox folder, in two passes: what each message
// is (UID, size, envelope) for all of them, then the raw messages of a batch at a time, so that
// memory is bounded by what a batch holds and not by the backlog.
#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/imap/client.h"
#include "internal/imap/writer.h"
#include "internal/mail/automated.h"

namespace imap {
namespace {

// The few header fields that tell automated mail, with PEEK: an automated message is passed over
// on them alone, and its body is never fetched.
std::string HeaderFieldsSection() {
  std::string section = "BODY.PEEK[HEADER.FIELDS (";
  bool first = true;
  for (std::string_view name : mail::kAutomatedFields) {
    if (!first) section += ' ';
    section += name;
    first = false;
  }
  return section + ")]";
}

// What a message is, without its bytes; UID so that the bodies and the mailbox writes can address
// the message without another search.
const std::vector<std::string>& ListItems() {
  static const std::vector<std::string> items = {"UID", "RFC822.SIZE", "ENVELOPE",
                                                 HeaderFieldsSection()};
  return items;
}

// The header fields of a listing's record. Servers name the section back as it was asked for
// (BODY[HEADER.FIELDS (...)], which Body() matches in any case and without .PEEK); one that
// writes the field list otherwise (quoted names, another order or spacing) is still understood,
// as the record holds no other header section.
std::string* HeaderFieldsOf(FetchRecord& r) {
  static const std::string section = HeaderFieldsSection();
  if (std::string* fields = r.Body(section)) return fields;
  for (auto& [name, value] : r.bodies) {
    if (base::StartsWithIgnoreCase(name, "BODY[HEADER.FIELDS ") ||
        base::StartsWithIgnoreCase(name, "BODY[HEADER.FIELDS(")) {
      return &value;
    }
  }
  return nullptr;
}
// The whole message, with PEEK so that \Seen is not set (RFC 3501 6.4.5).
const std::vector<std::string> kBodyItems = {"UID", "BODY.PEEK[]"};
constexpr char kSection[] = "BODY.PEEK[]";

std::string AddressText(const std::vector<Address>& list) {
  if (list.empty()) return {};
  return list.front().mailbox + "@" + list.front().host;
}

// The bodies of `batch` by UID, on a session that has MailboxIn selected under the batch's
// UIDVALIDITY. Each raw message is moved, never copied, from the response into its record.
base::Status FetchBodiesOn(Session& session, std::vector<Email>& batch) {
  std::vector<uint32_t> uids;
  uids.reserve(batch.size());
  for (const Email& e : batch) uids.push_back(e.UID);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());

  std::map<uint32_t, std::string> bodies;
  base::Status fetched = session.UidFetch(SequenceSet(uids), kBodyItems, [&](FetchRecord&& r) {
    if (!r.uid || !std::binary_search(uids.begin(), uids.end(), *r.uid)) return;
    // The server names BODY.PEEK[] as BODY[]; Body() finds it either way. A NIL body is there.
    if (std::string* body = r.Body(kSection)) bodies[*r.uid] = std::move(*body);
  });
  if (!fetched) return base::Wrap("fetch failed", fetched.error());
  std::erase_if(batch, [&bodies](Email& e) {
    auto it = bodies.find(e.UID);
    if (it == bodies.end()) return true;
    e.Body = std::move(it->second);
    e.FetchedByUID = true;
    return false;
  });
  return base::Ok();
}

}  // namespace

base::Result<std::vector<Email>> IMAPClient::FetchUnprocessedEmails() {
  base::Result<std::vector<Email>> emails = ListUnprocessedEmails();
  if (!emails || emails->empty()) return emails;
  // MailboxIn is still selected by the listing.
  if (base::Status s = FetchBodiesOn(*session(), *emails); !s) return s.error();
  return emails;
}

base::Result<std::vector<Email>> IMAPClient::ListUnprocessedEmails() {
  if (base::Status s = ensureConnection(); !s) {
    return base::Wrap("failed to ensure IMAP connection", s.error());
  }
  if (config_.MailboxIn.empty()) return base::Error{"mailbox_in not configured"};
  // Read-only commands: on a connection that broke unchecked they are simply asked again.
  return retriedOnce([this] { return listUnprocessed(); });
}

base::Result<std::vector<Email>> IMAPClient::listUnprocessed() {
  const std::shared_ptr<Session> session = this->session();
  base::Result<SelectResult> mbox = selectInbox();
  if (!mbox) return base::Wrap("failed to select mailbox " + config_.MailboxIn, mbox.error());
  if (mbox->exists == 0) return std::vector<Email>();

  base::Result<std::vector<uint32_t>> found = session->Search({Arg::Raw("UNSEEN")});
  if (!found) return base::Wrap("search failed", found.error());
  if (found->empty()) return std::vector<Email>();
  std::vector<uint32_t> wanted = std::move(*found);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  std::vector<Email> emails;
  base::Status fetched = session->Fetch(SequenceSet(wanted), ListItems(), [&](FetchRecord&& r) {
    // Unsolicited FETCH responses (flag changes of other messages) are not ours.
    if (!std::binary_search(wanted.begin(), wanted.end(), r.seq)) return;
    // Without a message-id nothing could find the message again; without a UID its body cannot
    // be fetched by the second pass.
    if (!r.envelope || r.envelope->message_id.empty() || !r.uid) return;
    Envelope& env = *r.envelope;
    Email email;
    email.ID = std::move(env.message_id);
    email.Subject = std::move(env.subject);
    email.From = AddressText(env.from);
    email.UID = *r.uid;
    email.UIDValidity = mbox->uidvalidity;
    email.ReplyTo = AddressText(env.reply_to);
    email.Size = r.size.value_or(0);
    if (std::string* fields = HeaderFieldsOf(r)) email.HeaderFields = std::move(*fields);
    emails.push_back(std::move(email));
  });
  // A FETCH that failed part way returns nothing: what arrived is met again next cycle.
  if (!fetched) return base::Wrap("fetch failed", fetched.error());
  return emails;
}

base::Status IMAPClient::FetchBodies(std::vector<Email>& batch) {
  if (batch.empty()) return base::Ok();
  if (base::Status s = ensureConnection(); !s) {
    return base::Wrap("failed to ensure IMAP connection", s.error());
  }
  return retriedOnce([this, &batch] { return fetchBodies(batch); });
}

base::Status IMAPClient::fetchBodies(std::vector<Email>& batch) {
  // Selected again: the draft lookup before it has selected the draft folder. The inbox then
  // stays selected for the rest of the batch (APPEND needs no selection).
  base::Result<SelectResult> mbox = selectInbox();
  if (!mbox) return base::Wrap("failed to select mailbox " + config_.MailboxIn, mbox.error());
  // RFC 3501 2.3.1.1: under another UIDVALIDITY the same numbers name other messages.
  if (mbox->uidvalidity != batch.front().UIDValidity) {
    return base::Error{"mailbox " + config_.MailboxIn + " changed its UIDVALIDITY"};
  }
  // FetchBodiesOn leaves `batch` unchanged when it fails: a second try starts from the same.
  return FetchBodiesOn(*session(), batch);
}

base::Result<SelectResult> IMAPClient::selectInbox() {
  const std::shared_ptr<Session> current = session();
  inbox_session_.reset();
  base::Result<SelectResult> mbox = current->Select(config_.MailboxIn);
  if (!mbox) return mbox;
  inbox_session_ = current;
  inbox_uidvalidity_ = mbox->uidvalidity;
  return mbox;
}

base::Result<uint32_t> IMAPClient::inboxUidValidity() {
  const std::shared_ptr<Session> current = session();
  if (current && inbox_session_.lock() == current &&
      current->selected_mailbox() == config_.MailboxIn) {
    return inbox_uidvalidity_;
  }
  base::Result<SelectResult> mbox = selectInbox();
  if (!mbox) return mbox.error();
  return mbox->uidvalidity;
}

}  // namespace imap
