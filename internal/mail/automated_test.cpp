#include "internal/mail/automated.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mail {
namespace {

struct Case {
  std::string name;
  std::string fields;  // header fields as the envelope pass fetches them
  std::string from;
  std::optional<std::string> want;  // the rule named, nullopt for mail a person wrote
};

TEST(AutomatedReasonTest, HeaderSetsThatAreAndAreNotAutomated) {
  const std::vector<Case> cases = {
      // A person's mail, in the forms it usually takes.
      {"no fields at all", "", "alice@example.com", std::nullopt},
      {"only the blank line that ends the fetched fields", "\r\n", "alice@example.com",
       std::nullopt},
      {"plain text", "Content-Type: text/plain; charset=utf-8\r\n\r\n", "alice@example.com",
       std::nullopt},
      {"a normal bounce address", "Return-Path: <alice@example.com>\r\n\r\n", "alice@example.com",
       std::nullopt},
      {"Auto-Submitted: no says a person sent it",
       "Auto-Submitted: No (sent by hand)\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n",
       "alice@example.com", std::nullopt},
      {"an empty Auto-Submitted names no keyword", "Auto-Submitted:\r\n\r\n", "alice@example.com",
       std::nullopt},
      {"first-class precedence", "Precedence: first-class\r\n\r\n", "alice@example.com",
       std::nullopt},
      {"report as a word elsewhere in the type", "Content-Type: text/plain; report-type=x\r\n",
       "alice@example.com", std::nullopt},
      {"sender names that only resemble no-reply", "", "noreplyhere@example.com", std::nullopt},
      {"postmaster as the domain, not the sender", "", "alice@postmaster.example.com",
       std::nullopt},
      {"reply as a word of the name", "", "reply-team@example.com", std::nullopt},
      {"no sender", "", "", std::nullopt},

      // RFC 3834 keywords, any case, parameters and comments after them.
      {"auto-replied", "Auto-Submitted: auto-replied\r\n\r\n", "alice@example.com",
       "Auto-Submitted: auto-replied"},
      {"auto-generated with a parameter", "auto-submitted: Auto-Generated; owner-email=x@y\n\n",
       "alice@example.com", "Auto-Submitted: auto-generated"},
      {"auto-notified folded onto a second line", "Auto-Submitted:\r\n auto-notified\r\n\r\n",
       "alice@example.com", "Auto-Submitted: auto-notified"},
      {"precedence bulk", "Precedence: bulk\r\n\r\n", "news@example.com", "Precedence: bulk"},
      {"precedence list in capitals", "PRECEDENCE: LIST\r\n\r\n", "alice@example.com",
       "Precedence: list"},
      {"precedence junk", "Precedence: junk\r\n\r\n", "alice@example.com", "Precedence: junk"},
      // A person's reply to a list message carries List-Id too: the rule cannot tell it apart.
      {"a list member's reply", "List-Id: Users <users.lists.example.org>\r\n\r\n",
       "alice@example.com", "List-Id"},
      {"a newsletter", "List-Unsubscribe: <mailto:leave@example.com>\r\n\r\n", "news@example.com",
       "List-Unsubscribe"},
      {"null reverse path", "Return-Path: <>\r\n\r\n", "alice@example.com", "Return-Path: <>"},
      {"null reverse path with blanks", "Return-Path: < >\r\n\r\n", "alice@example.com",
       "Return-Path: <>"},
      {"delivery status report",
       "Content-Type: Multipart/Report; report-type=delivery-status;\r\n boundary=\"b\"\r\n\r\n",
       "alice@example.com", "Content-Type: multipart/report"},
      {"read report without parameters", "Content-Type: multipart/report\r\n\r\n",
       "alice@example.com", "Content-Type: multipart/report"},

      // Senders that never read replies, with the usual separators and case.
      {"no-reply", "", "no-reply@example.com", "sender no-reply"},
      {"noreply", "", "NoReply@example.com", "sender NoReply"},
      {"no_reply", "", "no_reply@example.com", "sender no_reply"},
      {"no.reply", "", "no.reply@example.com", "sender no.reply"},
      {"do-not-reply", "", "do-not-reply@example.com", "sender do-not-reply"},
      {"donotreply", "", "DoNotReply@example.com", "sender DoNotReply"},
      {"do_not_reply", "", "do_not_reply@example.com", "sender do_not_reply"},
      {"mailer-daemon", "", "MAILER-DAEMON@mx.example.com", "sender MAILER-DAEMON"},
      {"mailer_daemon", "", "mailer_daemon@mx.example.com", "sender mailer_daemon"},
      {"postmaster", "", "Postmaster@example.com", "sender Postmaster"},
      {"no-reply with a tag", "", "no-reply+orders@example.com", "sender no-reply+orders"},

      // The first rule that matches is the one named; only the first field of a name counts.
      {"several rules", "Precedence: bulk\r\nAuto-Submitted: auto-generated\r\nList-Id: x\r\n\r\n",
       "noreply@example.com", "Auto-Submitted: auto-generated"},
      {"first of two Auto-Submitted fields",
       "Auto-Submitted: no\r\nAuto-Submitted: auto-replied\r\n", "alice@example.com", std::nullopt},
      // Fields that cannot be read as a header leave the sender rule.
      {"unreadable fields", " continuation first\r\n\r\n", "noreply@example.com", "sender noreply"},
      {"unreadable fields, a person", " continuation first\r\nList-Id: x\r\n", "alice@example.com",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutomatedReason(c.fields, c.from), c.want);
  }
}

}  // namespace
}  // namespace mail
