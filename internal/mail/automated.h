// Automated mail: whether a message was sent by a machine rather than written to be answered
// (RFC 3834 auto-replies, list and bulk mail, delivery and read reports, no-reply senders), judged
// from a few header fields and the sender's address, never from the body. Pure functions, any
// thread; they never fail: header text that cannot be read counts as no fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mail {

// The header fields the decision reads; a mailbox pass fetches exactly these (and only these) of
// each message so that an automated message's body is never fetched.
inline constexpr std::string_view kAutomatedFields[] = {
    "AUTO-SUBMITTED", "PRECEDENCE", "LIST-ID", "LIST-UNSUBSCRIBE", "RETURN-PATH", "CONTENT-TYPE"};

// The rule that makes the message automated, as a short text for the log, or nullopt for mail
// a person should get an answer to. `header_fields` is a header block (any subset of a message's
// fields, CR LF or LF line ends, possibly empty); `from` the sender as mailbox@host. The rules,
// in the order they are tried (the first that matches is named):
//   "Auto-Submitted: <keyword>"      the field with a keyword other than "no" (any case)
//   "Precedence: <bulk|list|junk>"   any case
//   "List-Id", "List-Unsubscribe"    the field is present
//   "Return-Path: <>"                the null reverse path (blanks inside ignored)
//   "Content-Type: multipart/report" delivery status and read reports (RFC 6522)
//   "sender <name>"                  a local part no-reply, noreply, do-not-reply, mailer-daemon
//                                    or postmaster, in any case and with "-", "_" or "." between
//                                    its words or not; a "+tag" after it is disregarded
// Only the first field of each name counts.
std::optional<std::string> AutomatedReason(std::string_view header_fields, std::string_view from);

}  // namespace mail
