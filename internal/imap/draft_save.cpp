// SaveDraft: the generated reply stored as an unsent draft in the draft folder.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/imap/client.h"
#include "internal/imap/message_literal.h"
#include "internal/imap/recovery.h"
#include "internal/logger/logger.h"
#include "internal/mail/draft.h"

namespace imap {
namespace {

// The session sends a literal from one buffer, so the bytes are taken through the literal's reader
// first, the way the APPEND contract has it: Len() is announced, and exactly that many bytes must
// come out of Read, the last of them with the end-of-data indication.
base::Result<std::string> TakeLiteral(MessageLiteral& literal) {
  const int64_t announced = literal.Len();
  const auto mismatch = [announced](const std::string& read) {
    return base::Error{"imap: literal length mismatch: announced " + std::to_string(announced) +
                       " bytes, read " + read};
  };
  if (announced < 0) return mismatch("none");
  std::string bytes(static_cast<size_t>(announced), '\0');
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // Every announced byte is in: the literal must have nothing more to give.
      char probe[1];
      const MessageLiteral::ReadResult r = literal.Read(std::span<char>(probe, 1));
      if (r.count != 0 || !r.eof) return mismatch("more");
      return bytes;
    }
    const MessageLiteral::ReadResult r =
        literal.Read(std::span<char>(bytes.data() + got, bytes.size() - got));
    got += r.count;
    if (r.eof && got != bytes.size()) return mismatch(std::to_string(got));
    if (r.eof) return bytes;
    if (r.count == 0) return mismatch(std::to_string(got));  // stuck short of the announcement
  }
}

}  // namespace

base::Status IMAPClient::appendDraft(const std::string& draftFolder,
                                     const mail::DraftInput& input) {
  logger::WithField("draftFolder", draftFolder).Debug("Ensured draft folder path");
  const std::shared_ptr<Session> session = this->session();

  // No SELECT: APPEND works with any mailbox selected, or none (RFC 3501 6.3.11), so the inbox
  // stays selected for the marking after it.
  MessageLiteral literal(mail::composeDraft(input, seams_.now()));
  const std::vector<std::string> flags = {"\\Draft"};

  logger::WithFields({{"draftFolder", draftFolder}, {"flags", flags}})
      .Debug("Attempting to append draft");
  base::Result<std::string> bytes = TakeLiteral(literal);
  // The internal date is the moment of the APPEND, read anew: composing may have taken a while.
  base::Status appended = bytes
                              ? session->Append(draftFolder, flags, seams_.now(), std::move(*bytes))
                              : base::Status(bytes.error());
  if (!appended) {
    return base::Wrap("failed to append draft to '" + draftFolder + "'", appended.error());
  }
  logger::WithField("draftFolder", draftFolder).Debug("Successfully appended draft");
  return base::Ok();
}

base::Status IMAPClient::SaveDraft(const Email& email, const std::string& response) {
  try {
    if (base::Status s = ensureConnection(); !s) {
      return base::Wrap("failed to ensure IMAP connection", s.error());
    }
    const mail::DraftInput input{
        .username = config_.Username,
        .from = email.From,
        .reply_to = email.ReplyTo,
        .subject = email.Subject,
        .message_id = email.ID,
        .body = email.Body,
        .response = response,
    };
    base::Status saved = saveDraftOnce(input);
    if (saved) return saved;
    base::Result<bool> replaced = replacedUncheckedConnection();
    if (!replaced) return base::Wrap("failed to ensure IMAP connection", replaced.error());
    if (!*replaced) return saved;
    // The APPEND may have been stored with only its answer lost: tried again only when the
    // draft folder shows no draft for the message, so that it never gets two.
    base::Result<std::vector<std::string>> answered = findAnswered({email});
    if (!answered) return saved;
    if (!answered->empty()) {
      logger::WithFields({{"messageId", email.ID}, {"draftBox", config_.DraftBox}})
          .Info("Draft already exists for email");
      return base::Ok();
    }
    return saveDraftOnce(input);
  } catch (...) {
    const std::string panic = CurrentFailure();
    logger::WithFields(
        {{"panic", panic}, {"emailSubject", email.Subject}, {"draftBox", config_.DraftBox}})
        .Error("Panic occurred in SaveDraft");
    // A command may have been cut off halfway: nothing more is read from this connection.
    if (const std::shared_ptr<Session> current = session()) current->Close();
    return base::Error{"panic in SaveDraft: " + panic};
  }
}

base::Status IMAPClient::saveDraftOnce(const mail::DraftInput& input) {
  return onTargetFolder(config_.DraftBox, "draft", [&](const std::string& draftFolder) {
    return appendDraft(draftFolder, input);
  });
}

}  // namespace imap
