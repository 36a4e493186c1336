// The draft message that SaveDraft appends: an RFC 5322 reply with an HTML body holding the
// generated reply above a quote of the answered message, and MessageLiteral, the reader through
// which the APPEND takes its bytes. composeDraft and formatDraftDate are pure (any thread; they
// never fail); a MessageLiteral owns its bytes and is read by one thread, once, from the start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace imap {

// What the draft is made of; every view must stay valid for the call.
struct DraftInput {
  std::string_view username;    // imap.username: the draft's From
  std::string_view from;        // Email.From: the original sender, shown in the quote
  std::string_view reply_to;    // Email.ReplyTo: where the reply goes; empty means `from`
  std::string_view subject;     // Email.Subject
  std::string_view message_id;  // Email.ID, as the envelope gave it; empty: no threading fields
  std::string_view body;        // Email.Body: the raw message (its References field, its quote)
  std::string_view response;    // the generated reply, an HTML fragment, inserted unchanged
};

// RFC 5322 3.3 date-time in the process's local time zone with a numeric zone and English names:
// "Tue, 05 Mar 2024 14:07:09 +0100".
std::string formatDraftDate(std::chrono::system_clock::time_point t);

// The draft's bytes, lines joined by CR LF, the last without one:
//   From: <username>
//   To: <reply_to, or from when reply_to is empty>
//   Subject: Re: <subject>         ("Re: " only when the subject does not begin with "Re:")
//   In-Reply-To: <message_id>      (left out when message_id is empty)
//   References: <the original's References> <message_id>  (left out when both are empty)
//   MIME-Version: 1.0
//   Content-Type: text/html; charset=UTF-8
//   (empty line, then the response and the quoted block with from, subject, the date of `now`
//   and extractMessageContent(body); from and subject HTML-escaped there)
// CR and LF in the values of From, To and Subject become blanks; in In-Reply-To and References
// they are removed, so that every field stays on its one line. Every line break inside the
// response and the quote (LF, CR or CR LF) is written as CR LF.
std::string composeDraft(const DraftInput& input, std::chrono::system_clock::time_point now);

// The composed message handed to APPEND as a literal.
class MessageLiteral {
 public:
  explicit MessageLiteral(std::string content) : content_(std::move(content)) {}

  // The size of the whole message in bytes, wherever reading stands.
  int64_t Len() const { return static_cast<int64_t>(content_.size()); }

  struct ReadResult {
    std::size_t count = 0;  // bytes copied into the buffer
    bool eof = false;       // the end-of-data indication: nothing is left after these bytes
  };
  // Copies as many of the remaining bytes as `p` has room for. The last bytes come with eof set,
  // and so does every later call (with count 0); an empty buffer gets 0 and no eof while bytes
  // remain.
  ReadResult Read(std::span<char> p);

 private:
  std::string content_;
  int64_t pos_ = 0;  // index of the next byte to hand out
};

}  // namespace imap
