// The draft message that SaveDraft appends: an RFC 5322 reply with an HTML body holding the
// generated reply above a quote of the answered message. Pure functions, any thread; they never
// fail. The IMAP side hands the bytes to APPEND through imap::MessageLiteral.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mail {

// What the draft is made of; every view must stay valid for the call.
struct DraftInput {
  std::string_view username;    // imap.username: the draft's From
  std::string_view from;        // Email.From: the original sender, shown in the quote
  std::string_view reply_to;    // Email.ReplyTo: where the reply goes; empty means `from`
  std::string_view subject;     // Email.Subject
  std::string_view message_id;  // Email.ID, as the envelope gave it; empty: no threading fields
  std::string_view body;        // Email.Body: the raw message (its References field, its quote)
  std::string_view response;    // the generated reply, an HTML fragment (see composeDraft)
};

// RFC 5322 3.3 date-time in the process's local time zone with a numeric zone and English names:
// "Tue, 05 Mar 2024 14:07:09 +0100".
std::string formatDraftDate(std::chrono::system_clock::time_point t);

// The In-Reply-To value that composeDraft writes for a message whose envelope message-id is
// `message_id`: the value a lookup compares, exactly, with the field of a stored draft.
std::string draftInReplyTo(std::string_view message_id);

// The draft's bytes, lines joined by CR LF, the last without one:
//   From: <username>
//   To: <reply_to, or from when reply_to is empty>
//   Subject: Re: <subject>         ("Re: " only when the subject does not begin with "Re:")
//   In-Reply-To: <message_id>      (left out when message_id is empty)
//   References: <the original's References> <message_id>  (left out when both are empty; the
//               words of the original's field that are not printable ASCII are left out)
//   Date: <now, as formatDraftDate writes it>
//   MIME-Version: 1.0
//   Content-Type: text/html; charset=UTF-8
//   Content-Transfer-Encoding: quoted-printable   (only when the body is not 7bit, see below)
//   (empty line, then the body: the response and the quoted block with from, subject, the date of
//   `now` and extractMessageContent(body); from and subject HTML-escaped there)
// CR and LF in the values of From, To and Subject become blanks; in In-Reply-To and References
// they are removed, so that every field stays one field. Every header line is ASCII and at most
// 78 characters where the value can be folded (mime/field_writer.h): a Subject that holds
// anything but printable ASCII and blanks (or "=?") is written as UTF-8 B encoded-words, one per
// line; an ASCII one is folded at blanks. In From and To a display name before "<addr>" is
// encoded the same way; the address itself, In-Reply-To and References are folded at blanks only
// and never encoded (an encoded-word is not allowed there). Unfolding the header and decoding its
// words gives back each value exactly.
// The response is first rid of control characters (NUL and the other C0 controls except tab, CR
// and LF, DEL, and the C1 controls U+0080-009F), then written back through html::SafeHtml, which
// keeps only an allow-list of markup (no scripts, styles, forms, images, event handlers or links
// other than http, https and mailto; html/safe_html.h). Every line break inside the response and
// the quote (LF, CR or CR LF) is written as CR LF. A body that holds a byte above 0x7E, a control
// character other than tab, or a line over 998 octets is written quoted-printable
// (mime::EncodeQuotedPrintable: lines within 76, its CR LF the hard breaks), so that the message is
// 7bit and no line passes 998 octets; any other body is written as it is, without a
// Content-Transfer-Encoding field. Decoded, the body is the same HTML either way. Values holding
// raw 8-bit bytes that are not UTF-8 (a Subject sent in Latin-1 without RFC 2047 words) are read by
// the charset policy (charset_policy.h), in the header and in the quoted block alike, so that the
// draft is valid UTF-8 whenever the response is.
std::string composeDraft(const DraftInput& input, std::chrono::system_clock::time_point now);

}  // namespace mail
