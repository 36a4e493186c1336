// FetchUnprocessedEmails: the unread messages of the inbox folder.
#include <algorithm>
#include <utility>

#include "internal/imap/client.h"
#include "internal/imap/writer.h"

namespace imap {
namespace {

// The whole message, with PEEK so that \Seen is not set (RFC 3501 6.4.5); UID so that the
// mailbox writes can address the message without another search.
const std::vector<std::string> kItems = {"UID", "ENVELOPE", "BODY.PEEK[]"};
constexpr char kSection[] = "BODY.PEEK[]";

std::string AddressText(const std::vector<Address>& list) {
  if (list.empty()) return {};
  return list.front().mailbox + "@" + list.front().host;
}

}  // namespace

base::Result<std::vector<Email>> IMAPClient::FetchUnprocessedEmails() {
  if (base::Status s = ensureConnection(); !s) {
    return base::Wrap("failed to ensure IMAP connection", s.error());
  }
  if (config_.MailboxIn.empty()) return base::Error{"mailbox_in not configured"};
  const std::shared_ptr<Session> session = this->session();

  base::Result<SelectResult> mbox = session->Select(config_.MailboxIn);
  if (!mbox) return base::Wrap("failed to select mailbox " + config_.MailboxIn, mbox.error());
  if (mbox->exists == 0) return std::vector<Email>();

  base::Result<std::vector<uint32_t>> found = session->Search({Arg::Raw("UNSEEN")});
  if (!found) return base::Wrap("search failed", found.error());
  if (found->empty()) return std::vector<Email>();
  std::vector<uint32_t> wanted = std::move(*found);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const std::string set = SequenceSet(wanted);

  // Each record becomes an Email as soon as it has been read, on this task: the raw message is
  // moved, never copied, from the response into the list.
  std::vector<Email> emails;
  base::Status fetched = session->Fetch(set, kItems, [&](FetchRecord&& record) {
    // Unsolicited FETCH responses (flag changes of other messages) are not ours.
    if (!std::binary_search(wanted.begin(), wanted.end(), record.seq)) return;
    if (!record.envelope || record.envelope->message_id.empty()) return;
    // The server names BODY.PEEK[] as BODY[]; Body() finds it either way. A NIL body is there.
    std::string* body = record.Body(kSection);
    if (body == nullptr) return;
    Envelope& env = *record.envelope;
    Email email;
    email.ID = std::move(env.message_id);
    email.Subject = std::move(env.subject);
    email.From = AddressText(env.from);
    email.Body = std::move(*body);
    email.UID = record.uid.value_or(0);
    email.UIDValidity = mbox->uidvalidity;
    email.ReplyTo = AddressText(env.reply_to);
    emails.push_back(std::move(email));
  });
  // A FETCH that failed part way returns nothing: what arrived is met again next cycle.
  if (!fetched) return base::Wrap("fetch failed", fetched.error());
  return emails;
}

}  // namespace imap
