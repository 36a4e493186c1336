// FindAnsweredEmails: the messages that already have a draft, so that a message whose draft was
// stored while its answer was lost (a cut link, a second instance) is never answered twice.
//
// The In-Reply-To field of every draft is read in one FETCH and compared exactly: a HEADER search
// matches substrings (RFC 3501 6.4.4), and a search per message would cost a round trip each. The
// cost grows with the drafts in the folder (some 80 bytes each), not with the batch.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imap/client.h"
#include "internal/mail/draft.h"
#include "internal/mime/header.h"

namespace imap {
namespace {

constexpr char kSection[] = "BODY.PEEK[HEADER.FIELDS (IN-REPLY-TO)]";

// The unfolded value of the first In-Reply-To field of a header block, blanks trimmed; empty when
// there is none.
std::string InReplyTo(std::string_view header_block) {
  base::Result<mime::HeaderBlock> block =
      mime::ReadHeader(header_block, mime::ReadHeaderOptions{.allow_empty = true});
  if (!block) return std::string();
  std::optional<std::string_view> value = block->header.Get("In-Reply-To");
  return value ? std::string(*value) : std::string();
}

}  // namespace

base::Result<std::vector<std::string>> IMAPClient::FindAnsweredEmails(
    const std::vector<Email>& emails) {
  if (base::Status s = ensureConnection(); !s) {
    return base::Wrap("failed to ensure IMAP connection", s.error());
  }
  // Read-only commands: on a connection that broke unchecked they are simply asked again.
  return retriedOnce([this, &emails] { return findAnswered(emails); });
}

base::Result<std::vector<std::string>> IMAPClient::findAnswered(const std::vector<Email>& emails) {
  const std::shared_ptr<Session> session = this->session();
  SelectResult selected;
  std::string folder;
  base::Status opened = onTargetFolder(config_.DraftBox, "draft", [&](const std::string& path) {
    folder = path;
    base::Result<SelectResult> s = session->Select(path);
    if (!s) return base::Status(base::Wrap("failed to select draft box '" + path + "'", s.error()));
    selected = *s;
    return base::Ok();
  });
  if (!opened) return opened.error();
  // RFC 3501 6.3.1: the server lets us look but not change; drafts would be refused, or stored
  // where they cannot be flagged.
  if (selected.read_only) {
    return base::MakeError(base::ErrorKind::kRefused, "draft box '" + folder + "' is read-only");
  }
  if (selected.exists == 0 || emails.empty()) return std::vector<std::string>();

  std::set<std::string> answered;  // In-Reply-To values of the drafts
  base::Status fetched = session->Fetch("1:*", {kSection}, [&](FetchRecord&& r) {
    if (const std::string* header = r.Body(kSection)) {
      std::string value = InReplyTo(*header);
      if (!value.empty()) answered.insert(std::move(value));
    }
  });
  if (!fetched) return base::Wrap("failed to read drafts", fetched.error());

  std::vector<std::string> ids;
  for (const Email& e : emails) {
    if (answered.count(mail::draftInReplyTo(e.ID)) > 0) ids.push_back(e.ID);
  }
  return ids;
}

}  // namespace imap
