// FetchUnprocessedEmails: the unread messages of the inbox folder.
#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/queue.h"
#include "internal/imap/client.h"
#include "internal/imap/writer.h"

namespace imap {
namespace {

// Records waiting between the fetch task and the consumer; while this many wait, the fetch task
// stops reading, so memory holds at most this many messages beyond those already taken.
constexpr size_t kRecordQueue = 10;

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

  // The fetch task issues the FETCH and streams the records; this task consumes them and does not
  // touch the session until the outcome has arrived.
  base::BoundedQueue<FetchRecord> messages(kRecordQueue);
  base::BoundedQueue<base::Status> done(1);
  std::thread fetch_task([&] {
    base::Status outcome = session->Fetch(set, kItems, [&](FetchRecord&& record) {
      // Unsolicited FETCH responses (flag changes of other messages) are not ours.
      if (!std::binary_search(wanted.begin(), wanted.end(), record.seq)) return;
      messages.Push(std::move(record));
    });
    messages.Close();
    done.Push(std::move(outcome));
  });

  std::vector<Email> emails;
  while (std::optional<FetchRecord> record = messages.Pop()) {
    if (!record->envelope || record->envelope->message_id.empty()) continue;
    // The server names BODY.PEEK[] as BODY[]; Body() finds it either way. A NIL body is there.
    const std::string* found = record->Body(kSection);
    if (found == nullptr) continue;
    std::string body;
    for (auto& [name, bytes] : record->bodies) {
      if (&bytes == found) body = std::move(bytes);
    }
    Envelope& env = *record->envelope;
    Email email;
    email.ID = std::move(env.message_id);
    email.Subject = std::move(env.subject);
    email.From = AddressText(env.from);
    email.Body = std::move(body);
    email.UID = record->uid.value_or(0);
    email.UIDValidity = mbox->uidvalidity;
    email.ReplyTo = AddressText(env.reply_to);
    emails.push_back(std::move(email));
  }
  std::optional<base::Status> outcome = done.Pop();
  // The task has nothing left to do but return; joining costs nothing and keeps the queues alive
  // until it has.
  fetch_task.join();
  if (!outcome || !*outcome) {
    return base::Wrap("fetch failed", outcome ? outcome->error() : base::Error{"no outcome"});
  }
  return emails;
}

}  // namespace imap
