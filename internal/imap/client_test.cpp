// IMAPClient: New, ensureConnection/reconnect, Close and FetchUnprocessedEmails, against the
// scripted fake server (what a real server will not do) and against a throwaway Dovecot (what
// real servers do). Errors are compared whole.
#include "internal/imap/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/imap/tap_test_support.h"
#include "testing/dovecot.h"
#include "testing/dovecot_fixture.h"
#include "testing/fake_imap_fixtures.h"
#include "testing/fake_imap_server.h"
#include "testing/imap_wire.h"
#include "testing/scoped_env.h"

namespace imap {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::DovecotOptions;
using testsupport::DovecotServer;
using testsupport::ExpectScriptsPlayed;
using testsupport::FakeImapServer;
using testsupport::FakeScript;
using testsupport::MustStartDovecot;
using testsupport::ScopedEnv;
using testsupport::Script;
using testsupport::Serve;
using testsupport::WireClient;
using S = testsupport::FakeStep;
using namespace std::chrono_literals;

// ---- Fake server ------------------------------------------------------------------------------

config::IMAPConfig FakeConfig(const FakeImapServer& f, const std::string& mailbox = "INBOX") {
  config::IMAPConfig cfg;
  cfg.Server = f.host();
  cfg.Port = f.port();
  cfg.Username = "alice";
  cfg.Password = "secret";
  cfg.MailboxIn = mailbox;
  return cfg;
}

const std::vector<S> kLogin = testsupport::GreetingAndLogin();
const std::vector<S> kNoop = {S::Expect("A NOOP"), S::Send("$TAG OK\r\n")};

std::unique_ptr<IMAPClient> MustNew(const config::IMAPConfig& cfg,
                                    const SessionLimits& limits = {}) {
  auto client = IMAPClient::New(cfg, limits, {.steady_now = IdleSteadyClock()});
  EXPECT_TRUE(client) << client.error().message;
  return client ? std::move(*client) : nullptr;
}

TEST(NewTest, Greetings) {
  struct Case {
    std::string name;
    FakeScript script;
    std::string error;  // empty: New succeeds
  };
  const std::string not_status =
      "failed to connect to IMAP server: invalid greeting received from server: not a status "
      "response";
  const std::vector<Case> cases = {
      {"OK with CAPABILITY code", Script({kLogin}), ""},
      {"OK without a code: CAPABILITY first",
       {S::Send("* OK hello\r\n"), S::Expect("A CAPABILITY"),
        S::Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n$TAG OK\r\n"),
        S::Expect("A LOGIN alice secret"), S::Send("$TAG OK [CAPABILITY IMAP4rev1] in\r\n")},
       ""},
      {"PREAUTH",
       {S::Send("* PREAUTH [CAPABILITY IMAP4rev1] welcome back\r\n")},
       "failed to login: Already logged in"},
      {"BYE",
       {S::Send("* BYE Too many connections from your address\r\n"), S::Close()},
       "failed to login: imap: connection closed"},
      {"NO",
       {S::Send("* NO Service unavailable\r\n")},
       "failed to connect to IMAP server: invalid greeting received from server: NO"},
      {"BAD",
       {S::Send("* BAD [ALERT] confused\r\n")},
       "failed to connect to IMAP server: invalid greeting received from server: BAD"},
      {"garbage", {S::Send("HELLO THERE\r\n")}, not_status},
      {"SMTP banner", {S::Send("220 mail.example.org ESMTP\r\n")}, not_status},
      {"data response", {S::Send("* 3 EXISTS\r\n")}, not_status},
      {"continuation", {S::Send("+ go ahead\r\n")}, not_status},
      {"tagged", {S::Send("A0001 OK hi\r\n")}, not_status},
      {"closed without a greeting",
       {S::Close()},
       "failed to connect to IMAP server: imap: connection closed"},
      {"LOGIN refused",
       {S::Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::Expect("A LOGIN alice secret"),
        S::Send("$TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
       "failed to login: Authentication failed."},
      {"dropped during LOGIN",
       {S::Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::Expect("A LOGIN alice secret"),
        S::Close()},
       "failed to login: imap: connection closed during command execution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({c.script});
    auto client = IMAPClient::New(FakeConfig(*fake));
    if (c.error.empty()) {
      EXPECT_TRUE(client) << client.error().message;
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message, c.error);
    }
    // The script ends where the client must stop: a LOGIN after PREAUTH or BYE would show.
    ExpectScriptsPlayed(*fake);
  }
}

TEST(NewTest, LoginDisabledNeverSendsThePassword) {
  const std::vector<FakeScript> scripts = {
      {S::Send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] plain text not allowed\r\n")},
      {S::Send("* OK ready\r\n"), S::Expect("A CAPABILITY"),
       S::Send("* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n$TAG OK\r\n")},
  };
  for (const FakeScript& script : scripts) {
    auto fake = Serve({script});
    auto client = IMAPClient::New(FakeConfig(*fake));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message, "failed to login: Login is disabled in current state");
    ExpectScriptsPlayed(*fake);
    EXPECT_THAT(fake->received(), Each(Not(HasSubstr("secret"))));
    EXPECT_THAT(fake->received(), Each(Not(HasSubstr("STARTTLS"))));
  }
}

TEST(NewTest, AddressIsServerColonPort) {
  struct Case {
    std::string server;
    int64_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"::1", 143,
       "failed to connect to IMAP server: dial tcp: address ::1:143: too many colons "
       "in address"},
      {"127.0.0.1", -1, "failed to connect to IMAP server: dial tcp: address -1: invalid port"},
  };
  for (const Case& c : cases) {
    config::IMAPConfig cfg;
    cfg.Server = c.server;
    cfg.Port = c.port;
    auto client = IMAPClient::New(cfg);
    ASSERT_FALSE(client) << c.server;
    EXPECT_EQ(client.error().message, c.error);
  }
}

// An ENVELOPE list: date, subject, from, sender, reply-to, to, cc, bcc, in-reply-to, message-id.
std::string Envelope(const std::string& subject, const std::string& from,
                     const std::string& message_id, const std::string& reply_to = "") {
  return "(\"Mon, 1 Jan 2024 10:00:00 +0000\" " + subject + " " + from + " " + from + " " +
         (reply_to.empty() ? from : reply_to) + " ((NIL NIL \"me\" \"example.net\")) NIL NIL NIL " +
         message_id + ")";
}

std::string Literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// What the first pass asks for: UID, size, envelope and the fields that tell automated mail.
const std::string kListItems =
    "(UID RFC822.SIZE ENVELOPE BODY.PEEK[HEADER.FIELDS (AUTO-SUBMITTED PRECEDENCE LIST-ID "
    "LIST-UNSUBSCRIBE RETURN-PATH CONTENT-TYPE)])";

// The first pass's answer for one message: its UID, size and envelope.
std::string FetchLine(int seq, int uid, const std::string& envelope) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
         std::to_string(100 + uid) + " ENVELOPE " + envelope + ")\r\n";
}
// The second pass's answer for one message: its raw bytes.
std::string BodyLine(int seq, int uid, const std::string& body) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[] " + body +
         ")\r\n";
}
// The second pass: the bodies of `uids`, answered with `answer` (the tagged OK added).
std::vector<S> Bodies(const std::string& uids, const std::string& answer) {
  return {S::Expect("A UID FETCH " + uids + " (UID BODY.PEEK[])"),
          S::Send(answer + "$TAG OK Fetch completed.\r\n")};
}

// Up to the FETCH of `set`: login, NOOP, SELECT with `exists` and UIDVALIDITY 77, the SEARCH.
FakeScript UpToFetch(int exists, const std::string& search_answer, const std::string& set) {
  return Script(
      {kLogin,
       kNoop,
       {S::Expect("A SELECT INBOX"),
        S::Send("* " + std::to_string(exists) +
                " EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n$TAG OK [READ-WRITE] done\r\n"),
        S::Expect("A SEARCH CHARSET UTF-8 UNSEEN"), S::Send(search_answer + "$TAG OK done\r\n"),
        S::Expect("A FETCH " + set + " " + kListItems)}});
}

TEST(FetchUnprocessedEmailsTest, PassesOverUnusableRecords) {
  const std::string from = "((\"Ann\" NIL \"ann\" \"example.org\"))";
  // Group syntax: start and end markers have a NIL host or mailbox and are skipped.
  const std::string group =
      "((NIL NIL \"team\" NIL)(NIL NIL \"grace\" \"example.org\")(NIL NIL NIL NIL))";
  std::string reply =
      FetchLine(2, 12, Envelope("\"First\"", from, "\"<a@x>\"", "((NIL NIL \"help\" \"x.org\"))")) +
      FetchLine(3, 13, Envelope("\"no id\"", from, "NIL")) +
      FetchLine(4, 14, Envelope("\"empty id\"", from, "\"\"")) +
      "* 5 FETCH (FLAGS (\\Seen))\r\n" +  // a flag update: no envelope
      FetchLine(9, 19, Envelope("\"not asked for\"", from, "\"<z@x>\"")) +
      "* 6 FETCH (UID 16 ENVELOPE (\"d\" \"nine fields\" NIL NIL NIL NIL NIL NIL NIL))\r\n" +
      FetchLine(7, 17, Envelope(Literal("Literal subject"), group, "\"<b@x>\"")) +
      "* 8 FETCH (ENVELOPE " + Envelope("NIL", "NIL", "\"<no-uid@x>\"") + ")\r\n" +
      FetchLine(6, 18, Envelope("NIL", "NIL", "\"<c@x>\"")) +
      FetchLine(10, 20,
                Envelope("\"=?utf-8?q?caf=C3=A9?= =?utf-8?q?_au_lait?=\"", "NIL", "\"<d@x>\""));
  // 18 answers without its body, 21 was not asked for.
  const std::string bodies = BodyLine(2, 12, Literal("A\r\n")) + BodyLine(7, 17, "NIL") +
                             "* 6 FETCH (UID 18 FLAGS ())\r\n" + BodyLine(11, 21, "\"not ours\"") +
                             BodyLine(10, 20, "\"quoted body\"");
  auto fake = Serve({Script({UpToFetch(10, "* SEARCH 10 2 3 4 5 6 7 8\r\n", "2:8,10"),
                             {S::Send(reply + "$TAG OK Fetch completed.\r\n")},
                             Bodies("12,17:18,20", bodies)})});
  auto client = MustNew(FakeConfig(*fake));
  ASSERT_TRUE(client);
  auto emails = client->FetchUnprocessedEmails();
  ASSERT_TRUE(emails) << emails.error().message;
  ASSERT_EQ(emails->size(), 3u);
  const Email& a = (*emails)[0];
  EXPECT_EQ(a.ID, "<a@x>");
  EXPECT_EQ(a.Subject, "First");
  EXPECT_EQ(a.From, "ann@example.org");
  EXPECT_EQ(a.Body, "A\r\n");
  EXPECT_EQ(a.UID, 12u);
  EXPECT_EQ(a.UIDValidity, 77u);
  EXPECT_EQ(a.ReplyTo, "help@x.org");
  EXPECT_EQ(a.Size, 112u);
  const Email& b = (*emails)[1];
  EXPECT_EQ(b.ID, "<b@x>");
  EXPECT_EQ(b.Subject, "Literal subject");
  EXPECT_EQ(b.From, "grace@example.org");
  EXPECT_EQ(b.Body, "");  // NIL counts as an empty body
  EXPECT_EQ(b.UID, 17u);
  const Email& d = (*emails)[2];
  EXPECT_EQ(d.ID, "<d@x>");
  EXPECT_EQ(d.Subject, "caf\xc3\xa9 au lait");
  EXPECT_EQ(d.From, "");
  EXPECT_EQ(d.ReplyTo, "");
  EXPECT_EQ(d.Body, "quoted body");
  ExpectScriptsPlayed(*fake);
}

// The header fields come back under the section's name as asked, in another case, with the
// field names quoted or reordered (servers differ), or not at all; each form is understood.
TEST(FetchUnprocessedEmailsTest, HeaderFieldsUnderEveryNameTheServerGives) {
  const std::string fields = "List-Id: <users.example.org>\r\n\r\n";
  struct Case {
    std::string name;
    std::string item;  // what follows the envelope in the FETCH response
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as asked",
       " BODY[HEADER.FIELDS (AUTO-SUBMITTED PRECEDENCE LIST-ID LIST-UNSUBSCRIBE RETURN-PATH "
       "CONTENT-TYPE)] " +
           Literal(fields),
       fields},
      {"lower case",
       " body[header.fields (auto-submitted precedence list-id list-unsubscribe "
       "return-path content-type)] " +
           Literal(fields),
       fields},
      {"quoted names in another order",
       " BODY[HEADER.FIELDS (\"LIST-ID\" \"AUTO-SUBMITTED\")] " + Literal(fields), fields},
      {"no blank before the list", " BODY[HEADER.FIELDS(LIST-ID)] " + Literal(fields), fields},
      {"none of the fields", " BODY[HEADER.FIELDS (LIST-ID)] {2}\r\n\r\n", "\r\n"},
      {"NIL", " BODY[HEADER.FIELDS (LIST-ID)] NIL", ""},
      {"not sent", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = "* 2 FETCH (UID 5 RFC822.SIZE 10 ENVELOPE " +
                              Envelope("\"s\"", "NIL", "\"<m@x>\"") + c.item + ")\r\n";
    auto fake = Serve({Script(
        {UpToFetch(2, "* SEARCH 2\r\n", "2"), {S::Send(reply + "$TAG OK Fetch completed.\r\n")}})});
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    auto emails = client->ListUnprocessedEmails();
    ASSERT_TRUE(emails) << emails.error().message;
    ASSERT_EQ(emails->size(), 1u);
    EXPECT_EQ((*emails)[0].HeaderFields, c.want);
    EXPECT_EQ((*emails)[0].Body, "");
    ExpectScriptsPlayed(*fake);
  }
}

TEST(FetchUnprocessedEmailsTest, SearchCharsetRetry) {
  struct Case {
    std::string name;
    std::vector<S> search;  // after SELECT
    std::string error;      // empty: one message fetched
  };
  const std::string fetch =
      FetchLine(2, 5, Envelope("\"s\"", "NIL", "\"<m@x>\"")) + "$TAG OK done\r\n";
  const std::vector<Case> cases = {
      {"BADCHARSET, then US-ASCII",
       {S::Expect("A SEARCH CHARSET UTF-8 UNSEEN"),
        S::Send("$TAG NO [BADCHARSET (US-ASCII)] Unsupported charset\r\n"),
        S::Expect("A SEARCH CHARSET US-ASCII UNSEEN"), S::Send("* SEARCH 2\r\n$TAG OK done\r\n"),
        S::Expect("A FETCH 2 " + kListItems), S::Send(fetch),
        Bodies("5", BodyLine(2, 5, Literal("x")))[0], Bodies("5", BodyLine(2, 5, Literal("x")))[1]},
       ""},
      {"BADCHARSET twice",
       {S::Expect("A SEARCH CHARSET UTF-8 UNSEEN"), S::Send("$TAG NO [BADCHARSET] nope\r\n"),
        S::Expect("A SEARCH CHARSET US-ASCII UNSEEN"),
        S::Send("$TAG NO [BADCHARSET] still nope\r\n")},
       "search failed: still nope"},
      {"another refusal: no retry",
       {S::Expect("A SEARCH CHARSET UTF-8 UNSEEN"),
        S::Send("$TAG BAD Error in IMAP command SEARCH\r\n")},
       "search failed: Error in IMAP command SEARCH"},
      {"connection lost",
       {S::Expect("A SEARCH CHARSET UTF-8 UNSEEN"), S::Close()},
       "search failed: imap: connection closed during command execution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({Script(
        {kLogin,
         kNoop,
         {S::Expect("A SELECT INBOX"), S::Send("* 2 EXISTS\r\n$TAG OK [READ-WRITE] done\r\n")},
         c.search})});
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    auto emails = client->FetchUnprocessedEmails();
    if (c.error.empty()) {
      ASSERT_TRUE(emails) << emails.error().message;
      ASSERT_EQ(emails->size(), 1u);
      EXPECT_EQ((*emails)[0].ID, "<m@x>");
    } else {
      ASSERT_FALSE(emails);
      EXPECT_EQ(emails.error().message, c.error);
    }
    ExpectScriptsPlayed(*fake);
  }
}

TEST(FetchUnprocessedEmailsTest, FailedFetchReturnsNoRecords) {
  const std::string two = FetchLine(1, 1, Envelope("\"a\"", "NIL", "\"<1@x>\"")) +
                          FetchLine(2, 2, Envelope("\"b\"", "NIL", "\"<2@x>\""));
  const std::string three =
      two + FetchLine(3, 3, Envelope("\"c\"", "NIL", "\"<3@x>\"")) + "$TAG OK done\r\n";
  struct Case {
    std::string name;
    std::vector<S> after_fetch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dropped after two records",
       {S::Send(two), S::Close()},
       "fetch failed: imap: connection closed during command execution"},
      {"dropped inside a literal",
       {S::Send(two + "* 3 FETCH (UID 3 ENVELOPE " +
                Envelope("{1000}\r\npartial", "NIL", "\"<3@x>\"")),
        S::Close()},
       "fetch failed: imap: connection closed during command execution"},
      {"bodies: dropped after one",
       {S::Send(three), S::Expect("A UID FETCH 1:3 (UID BODY.PEEK[])"),
        S::Send(BodyLine(1, 1, "{1}\r\na")), S::Close()},
       "fetch failed: imap: connection closed during command execution"},
      {"bodies: refused",
       {S::Send(three), S::Expect("A UID FETCH 1:3 (UID BODY.PEEK[])"),
        S::Send("$TAG NO [LIMIT] Too much\r\n")},
       "fetch failed: Too much"},
      {"refused after two records",
       {S::Send(two + "$TAG NO [SERVERBUG] Internal error occurred.\r\n")},
       "fetch failed: Internal error occurred."},
      {"malformed third response",
       {S::Send(two + "* 3 FETCH (UID 3 BODY[] \"unterminated)\r\n")},
       "fetch failed: imap: malformed response: unterminated quoted string at byte 38 in: * 3 "
       "FETCH (UID 3 BODY[] \"unterminated)\\r\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({Script({UpToFetch(3, "* SEARCH 1 2 3\r\n", "1:3"), c.after_fetch})});
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    auto emails = client->FetchUnprocessedEmails();
    ASSERT_FALSE(emails);
    EXPECT_EQ(emails.error().message, c.error);
    ExpectScriptsPlayed(*fake);
  }
}

TEST(FetchUnprocessedEmailsTest, FiftyMegabyteLiteralArrivesWhole) {
  constexpr size_t kSize = 50u << 20;
  auto fake = Serve({Script(
      {UpToFetch(1, "* SEARCH 1\r\n", "1"),
       {S::Send(FetchLine(1, 3, Envelope("\"big\"", "NIL", "\"<big@x>\"")) + "$TAG OK done\r\n"),
        S::Expect("A UID FETCH 3 (UID BODY.PEEK[])"),
        S::Send("* 1 FETCH (UID 3 BODY[] {" + std::to_string(kSize) + "}\r\n"), S::SendBytes(kSize),
        S::Send(")\r\n$TAG OK done\r\n")}})});
  auto client = MustNew(FakeConfig(*fake));
  ASSERT_TRUE(client);
  auto emails = client->FetchUnprocessedEmails();
  ASSERT_TRUE(emails) << emails.error().message;
  ASSERT_EQ(emails->size(), 1u);
  ASSERT_EQ((*emails)[0].Body.size(), kSize);
  EXPECT_TRUE((*emails)[0].Body == FakeImapServer::Payload(kSize));  // no 50 MB diff on failure
  ExpectScriptsPlayed(*fake);
}

TEST(FetchUnprocessedEmailsTest, StopsEarlyWithoutMessages) {
  struct Case {
    std::string name;
    std::vector<S> after_noop;  // the script ends there: a further command is a departure
  };
  const std::vector<Case> cases = {
      {"empty folder: no SEARCH",
       {S::Expect("A SELECT INBOX"), S::Send("* 0 EXISTS\r\n$TAG OK [READ-WRITE] done\r\n")}},
      {"all read: no FETCH",
       {S::Expect("A SELECT INBOX"), S::Send("* 4 EXISTS\r\n$TAG OK [READ-WRITE] done\r\n"),
        S::Expect("A SEARCH CHARSET UTF-8 UNSEEN"), S::Send("* SEARCH\r\n$TAG OK done\r\n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({Script({kLogin, kNoop, c.after_noop})});
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    auto emails = client->FetchUnprocessedEmails();
    ASSERT_TRUE(emails) << emails.error().message;
    EXPECT_THAT(*emails, IsEmpty());
    ExpectScriptsPlayed(*fake);
  }
}

TEST(FetchUnprocessedEmailsTest, OrderOfChecks) {
  struct Case {
    std::string name;
    std::vector<FakeScript> scripts;
    std::string mailbox;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mailbox_in empty: after the NOOP, no SELECT",
       {Script({kLogin, kNoop})},
       "",
       "mailbox_in not configured"},
      {"a failed connection wins over an empty mailbox_in",
       {Script({kLogin, {S::Expect("A NOOP"), S::Close()}}),
        {S::Send("* NO [UNAVAILABLE] Maintenance\r\n")}},
       "",
       "failed to ensure IMAP connection: failed to connect to IMAP server: invalid greeting "
       "received from server: NO"},
      {"SELECT refused",
       {Script({kLogin,
                kNoop,
                {S::Expect("A SELECT Archive/2024"),
                 S::Send("$TAG NO [NONEXISTENT] Mailbox doesn't exist: Archive/2024\r\n")}})},
       "Archive/2024",
       "failed to select mailbox Archive/2024: Mailbox doesn't exist: Archive/2024"},
      {"NOOP refused, new connection refuses the login",
       {Script({kLogin, {S::Expect("A NOOP"), S::Send("$TAG BAD not now\r\n")}}),
        Script(
            {{S::Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::Expect("A LOGIN alice secret"),
              S::Send("$TAG NO [UNAVAILABLE] Temporary authentication failure\r\n")}})},
       "INBOX",
       "failed to ensure IMAP connection: failed to login: Temporary authentication failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve(c.scripts);
    auto client = MustNew(FakeConfig(*fake, c.mailbox));
    ASSERT_TRUE(client);
    auto emails = client->FetchUnprocessedEmails();
    ASSERT_FALSE(emails);
    EXPECT_EQ(emails.error().message, c.error);
    ExpectScriptsPlayed(*fake);
  }
}

// After a failure that breaks the connection, the next operation's NOOP fails without being sent
// and a fresh connection is opened and logged in; a failed re-opening leaves the old one, and the
// operation after it tries again.
TEST(FetchUnprocessedEmailsTest, BrokenConnectionIsReopenedByTheNextOperation) {
  SessionLimits limits;
  limits.command = 300ms;
  struct Case {
    std::string name;
    std::vector<S> select_answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"silent server", {S::Silent()}, ""},
      {"unbalanced list",
       {S::Send("* FLAGS (\\Seen \\Deleted\r\n")},
       "failed to select mailbox INBOX: imap: malformed response: unterminated list at byte 23 "
       "in: * FLAGS (\\\\Seen \\\\Deleted\\r\\n"},
      {"status word missing",
       {S::Send("A0003\r\n")},
       "failed to select mailbox INBOX: imap: malformed response: expected a space after the tag "
       "at byte 5 in: A0003\\r\\n"},
      {"bad literal size",
       {S::Send("* 1 FETCH (BODY[] {12x}\r\n")},
       "failed to select mailbox INBOX: imap: malformed response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<S> first = {S::Expect("A SELECT INBOX")};
    first.insert(first.end(), c.select_answer.begin(), c.select_answer.end());
    auto fake = Serve({
        Script({kLogin, kNoop, first}),
        // The first re-opening fails: the server refuses the login.
        {S::Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::Expect("A LOGIN alice secret"),
         S::Send("$TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
        Script({kLogin, {S::Expect("A SELECT INBOX"), S::Send("* 0 EXISTS\r\n$TAG OK done\r\n")}}),
    });
    auto client = MustNew(FakeConfig(*fake), limits);
    ASSERT_TRUE(client);
    auto broken = client->FetchUnprocessedEmails();
    ASSERT_FALSE(broken);
    if (c.error.empty()) {
      EXPECT_THAT(broken.error().message, StartsWith("failed to select mailbox INBOX: read tcp "));
      EXPECT_THAT(broken.error().message, HasSubstr(": i/o timeout"));
    } else {
      EXPECT_THAT(broken.error().message, StartsWith(c.error));
    }
    auto refused = client->FetchUnprocessedEmails();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "failed to ensure IMAP connection: failed to login: Authentication failed.");
    auto again = client->FetchUnprocessedEmails();
    EXPECT_TRUE(again) << again.error().message;
    ExpectScriptsPlayed(*fake);
    EXPECT_EQ(fake->connections(), 3);
  }
}

TEST(CloseTest, LogsOut) {
  auto fake = Serve({Script(
      {kLogin,
       {S::Expect("A LOGOUT"), S::Send("* BYE Logging out\r\n$TAG OK Logout completed.\r\n")}})});
  auto client = MustNew(FakeConfig(*fake));
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Close());
  ExpectScriptsPlayed(*fake);
}

// A BYE that comes with the NOOP's tagged OK ends that connection: the operation goes on with a
// new one, and Close logs that one out.
TEST(FetchUnprocessedEmailsTest, ByeDuringTheNoopLeadsToANewConnection) {
  auto fake = Serve({
      Script({kLogin,
              {S::Expect("A NOOP"),
               S::Send("* BYE Disconnected for inactivity.\r\n$TAG OK NOOP completed.\r\n")}}),
      Script({kLogin,
              {S::Expect("A SELECT INBOX"), S::Send("* 0 EXISTS\r\n$TAG OK done\r\n"),
               S::Expect("A LOGOUT"), S::Send("* BYE bye\r\n$TAG OK done\r\n")}}),
  });
  auto client = MustNew(FakeConfig(*fake));
  ASSERT_TRUE(client);
  auto emails = client->FetchUnprocessedEmails();
  ASSERT_TRUE(emails) << emails.error().message;
  EXPECT_THAT(*emails, IsEmpty());
  EXPECT_TRUE(client->Close());
  ExpectScriptsPlayed(*fake);
}

TEST(CloseTest, DoesNotWaitLongForACommandInProgress) {
  SessionLimits limits;
  limits.close_wait = 100ms;
  auto fake = Serve({Script({kLogin, {S::Expect("A NOOP"), S::Silent()}})});
  auto client = MustNew(FakeConfig(*fake), limits);
  ASSERT_TRUE(client);
  std::optional<base::Result<std::vector<Email>>> emails;
  std::thread processing([&] { emails = client->FetchUnprocessedEmails(); });
  ASSERT_TRUE(fake->WaitUntilDone()) << fake->failure();  // the NOOP hangs on the silent server
  EXPECT_TRUE(client->Close());
  processing.join();
  // The NOOP ended with the closed connection; the re-opening found no more scripts to play.
  ASSERT_TRUE(emails.has_value());
  EXPECT_FALSE(*emails);
  EXPECT_THAT(fake->received(), Each(Not(HasSubstr("LOGOUT"))));
}

// ---- Dovecot ----------------------------------------------------------------------------------

config::IMAPConfig DovecotConfig(const DovecotServer& d, const std::string& mailbox,
                                 bool tls = false, const std::string& host = "127.0.0.1") {
  config::IMAPConfig cfg;
  cfg.Server = host;
  cfg.Port = tls ? d.imaps_port() : d.imap_port();
  cfg.Username = d.user();
  cfg.Password = d.password();
  cfg.MailboxIn = mailbox;
  cfg.UseTLS = tls;
  return cfg;
}

class DovecotClientTest : public testsupport::DovecotSuite<DovecotClientTest> {
 protected:
  static WireClient Wire() { return testsupport::MustLoginWire(*server_); }
};

TEST_F(DovecotClientTest, LoginPlainAndTls) {
  WireClient wire = Wire();
  ASSERT_TRUE(wire.Create("Both"));
  const std::string message = "Message-ID: <both@test>\r\nSubject: over both\r\n\r\nbody\r\n";
  ASSERT_TRUE(wire.Append("Both", {}, message));
  ScopedEnv trust("SSL_CERT_FILE", server_->ca_file());
  struct Case {
    std::string name;
    bool tls;
    std::string host;
  };
  for (const Case& c : std::vector<Case>{{"plain", false, "127.0.0.1"},
                                         {"TLS by name", true, "localhost"},
                                         {"TLS by address", true, "127.0.0.1"}}) {
    SCOPED_TRACE(c.name);
    auto client = MustNew(DovecotConfig(*server_, "Both", c.tls, c.host));
    ASSERT_TRUE(client);
    auto emails = client->FetchUnprocessedEmails();
    ASSERT_TRUE(emails) << emails.error().message;
    ASSERT_EQ(emails->size(), 1u);
    EXPECT_EQ((*emails)[0].Body, message);
    EXPECT_TRUE(client->Close());
  }
}

TEST_F(DovecotClientTest, UntrustedOrWrongCertificateFailsToConnect) {
  DovecotOptions options;
  options.cert_names = {"DNS:mail.invalid"};
  auto other = MustStartDovecot(options);
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    const DovecotServer* server;
    std::string ca_file;
    std::string host;
    std::string error;
  };
  const std::string prefix =
      "failed to connect to IMAP server: tls: handshake failed: certificate verify failed ";
  const std::vector<Case> cases = {
      {"untrusted CA", server_.get(), "/nonexistent/ca.pem", "localhost",
       prefix + "(unable to get local issuer certificate)"},
      {"another CA", server_.get(), other->ca_file(), "localhost",
       prefix + "(unable to get local issuer certificate)"},
      {"wrong name", other.get(), other->ca_file(), "localhost", prefix + "(hostname mismatch)"},
      {"wrong address", other.get(), other->ca_file(), "127.0.0.1",
       prefix + "(IP address mismatch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust("SSL_CERT_FILE", c.ca_file);
    auto client = IMAPClient::New(DovecotConfig(*c.server, "INBOX", true, c.host));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message, c.error);
  }
}

// imap.tls_ca_file: a private CA trusted for IMAP besides the system's roots (which here hold
// neither test CA), whatever SSL_CERT_FILE says.
TEST_F(DovecotClientTest, PrivateCaFile) {
  DovecotOptions options;
  auto other = MustStartDovecot(options);
  ASSERT_TRUE(other);
  const std::string prefix = "failed to connect to IMAP server: tls: ";
  struct Case {
    std::string name;
    std::string ca_file;
    std::string env_ca;  // SSL_CERT_FILE
    std::string error;   // empty: connects
  };
  const std::vector<Case> cases = {
      {"the server's CA", server_->ca_file(), "/nonexistent/ca.pem", ""},
      {"beside the environment's", server_->ca_file(), other->ca_file(), ""},
      {"another CA", other->ca_file(), "/nonexistent/ca.pem",
       prefix + "handshake failed: certificate verify failed (unable to get local issuer "
                "certificate)"},
      {"missing file", "/nonexistent/private-ca.pem", server_->ca_file(),
       prefix + "cannot read CA file /nonexistent/private-ca.pem: "},
      {"not a certificate", server_->config_path(), server_->ca_file(),
       prefix + "cannot read CA file " + server_->config_path() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust("SSL_CERT_FILE", c.env_ca);
    config::IMAPConfig cfg = DovecotConfig(*server_, "INBOX", true, "localhost");
    cfg.TLSCAFile = c.ca_file;
    auto client = IMAPClient::New(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << client.error().message;
      EXPECT_TRUE((*client)->Close());
    } else {
      ASSERT_FALSE(client);
      EXPECT_THAT(client.error().message, ::testing::StartsWith(c.error));
    }
  }
}

TEST_F(DovecotClientTest, RefusedLogin) {
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {server_->user(), "wrong"}, {"mallory", server_->password()}}) {
    config::IMAPConfig cfg = DovecotConfig(*server_, "INBOX");
    cfg.Username = user;
    cfg.Password = password;
    auto client = IMAPClient::New(cfg);
    ASSERT_FALSE(client) << user;
    EXPECT_EQ(client.error().message, "failed to login: Authentication failed.") << user;
  }
}

std::optional<uint32_t> UidValidityOf(WireClient& wire, const std::string& mailbox) {
  auto status = wire.Command("STATUS " + WireClient::Quote(mailbox) + " (UIDVALIDITY)");
  if (!status || status->untagged.empty()) return std::nullopt;
  const std::string& line = status->untagged.front();
  const size_t at = line.find("UIDVALIDITY ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(line.substr(at + 12)));
}

TEST_F(DovecotClientTest, RetrievesExactlyTheUnreadMessagesAndLeavesThemUnread) {
  struct Message {
    std::string raw;
    std::vector<std::string> flags;
    bool returned;
    std::string id, subject, from, reply_to;
  };
  const std::vector<Message> messages = {
      {"Message-ID: <m1@test>\r\nFrom: Alice Example <alice@example.org>\r\n"
       "Reply-To: Help Desk <help@example.org>\r\nTo: bob@example.net\r\n"
       "Subject: Plain question\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n"
       "line one\r\nline two\r\n",
       {},
       true,
       "<m1@test>",
       "Plain question",
       "alice@example.org",
       "help@example.org"},
      {"Message-ID: <m2@test>\r\nFrom: carol@example.org\r\nSubject: read\r\n\r\nold\r\n",
       {"\\Seen"},
       false,
       "",
       "",
       "",
       ""},
      {"From: dave@example.org\r\nSubject: no id\r\n\r\nanonymous\r\n", {}, false, "", "", "", ""},
      {"Message-ID: <m4@test>\r\nFrom: eve@example.org\r\n"
       "Subject: =?UTF-8?B?w6TDtsO8IEdyw7zDn2U=?=\r\n\r\nutf-8 subject\r\n",
       {"\\Flagged"},
       true,
       "<m4@test>",
       "\xc3\xa4\xc3\xb6\xc3\xbc Gr\xc3\xbc\xc3\x9f"
       "e",
       "eve@example.org",
       "eve@example.org"},
      {"Message-ID: <m5@test>\r\nFrom: \"Frank, Jr.\" <frank@example.org>\r\n"
       "Subject: =?windows-1252?Q?Caf=E9_cr=E8me?=\r\n\r\nwindows-1252 subject\r\n",
       {},
       true,
       "<m5@test>",
       "=?windows-1252?Q?Caf=E9_cr=E8me?=",
       "frank@example.org",
       "frank@example.org"},
      {"Message-ID: <m6@test>\r\nFrom: x@example.org\r\n\r\nread and flagged\r\n",
       {"\\Seen", "\\Flagged"},
       false,
       "",
       "",
       "",
       ""},
      {"Message-ID: <m7@test>\r\nFrom: Team: grace@example.org, heidi@example.org;\r\n"
       "Subject: group\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8gd29ybGQ=\r\n",
       {},
       true,
       "<m7@test>",
       "group",
       "grace@example.org",
       "grace@example.org"},
  };
  const std::string mailbox = "Mixed";
  WireClient wire = Wire();
  ASSERT_TRUE(wire.Create(mailbox));
  std::vector<uint32_t> uids;
  for (const Message& m : messages) {
    auto uid = wire.Append(mailbox, m.flags, m.raw);
    ASSERT_TRUE(uid) << uid.error().message;
    uids.push_back(*uid);
  }
  const std::optional<uint32_t> validity = UidValidityOf(wire, mailbox);
  ASSERT_TRUE(validity.has_value());

  auto client = MustNew(DovecotConfig(*server_, mailbox));
  ASSERT_TRUE(client);
  auto emails = client->FetchUnprocessedEmails();
  ASSERT_TRUE(emails) << emails.error().message;
  std::vector<Email> expected;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (!m.returned) continue;
    expected.push_back(
        Email{m.id, m.subject, m.from, m.raw, uids[i], *validity, m.reply_to, 0, {}});
  }
  ASSERT_EQ(emails->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].ID);
    const Email& got = (*emails)[i];
    EXPECT_EQ(got.ID, expected[i].ID);
    EXPECT_EQ(got.Subject, expected[i].Subject);
    EXPECT_EQ(got.From, expected[i].From);
    EXPECT_EQ(got.Body, expected[i].Body);
    EXPECT_EQ(got.UID, expected[i].UID);
    EXPECT_EQ(got.UIDValidity, expected[i].UIDValidity);
    EXPECT_EQ(got.ReplyTo, expected[i].ReplyTo);
  }

  // Nothing was marked read: every flag is as appended (the message without an ID included).
  auto flags = wire.FetchFlags(mailbox);
  ASSERT_TRUE(flags) << flags.error().message;
  ASSERT_EQ(flags->size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_THAT((*flags)[i].flags, ::testing::UnorderedElementsAreArray(messages[i].flags)) << i;
  }
  // A second cycle finds the same messages.
  auto again = client->FetchUnprocessedEmails();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->size(), expected.size());
}

// Dovecot's rawlog shows every command after LOGIN, so it proves what was not sent.
TEST_F(DovecotClientTest, CommandsOnTheWireForAnEmptyOrReadFolder) {
  struct Case {
    std::string mailbox;
    std::vector<std::string> seen_messages;
    std::string commands;
  };
  const std::vector<Case> cases = {
      {"Empty", {}, "A0002 NOOP\r\nA0003 SELECT Empty\r\nA0004 LOGOUT\r\n"},
      {"AllRead",
       {"Message-ID: <r1@test>\r\n\r\nx\r\n", "Message-ID: <r2@test>\r\n\r\ny\r\n"},
       "A0002 NOOP\r\nA0003 SELECT AllRead\r\nA0004 SEARCH CHARSET UTF-8 UNSEEN\r\n"
       "A0005 LOGOUT\r\n"},
  };
  WireClient wire = Wire();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mailbox);
    ASSERT_TRUE(wire.Create(c.mailbox));
    for (const std::string& m : c.seen_messages) ASSERT_TRUE(wire.Append(c.mailbox, {"\\Seen"}, m));
    auto client = MustNew(DovecotConfig(*server_, c.mailbox));
    ASSERT_TRUE(client);
    auto emails = client->FetchUnprocessedEmails();
    ASSERT_TRUE(emails) << emails.error().message;
    EXPECT_THAT(*emails, IsEmpty());
    EXPECT_TRUE(client->Close());
    const std::string tail = c.commands.substr(c.commands.find("SELECT"));
    auto session = server_->WaitForRawlog(tail, 10s);
    ASSERT_TRUE(session.has_value()) << "no rawlog with " << tail;
    EXPECT_EQ(session->client, c.commands);
  }
}

TEST_F(DovecotClientTest, SessionAppendAndList) {
  auto session = Session::Open(server_->host() + ":" + std::to_string(server_->imap_port()), false);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE((*session)->Login(server_->user(), server_->password()));
  EXPECT_TRUE((*session)->HasCapability("MOVE"));  // announced only after login
  const std::string folder = "Basics/Entw\xc3\xbcrfe";
  ASSERT_TRUE((*session)->Create("Basics"));
  ASSERT_TRUE((*session)->Create(folder));
  base::Status again = (*session)->Create(folder);
  ASSERT_FALSE(again);
  // Dovecot adds its timing to the text: "Mailbox already exists (0.001 + 0.000 secs)."
  EXPECT_THAT(again.error().message, StartsWith("Mailbox already exists"));

  std::vector<ListEntry> entries;
  ASSERT_TRUE((*session)->List("", "*", [&](ListEntry&& e) { entries.push_back(std::move(e)); }));
  bool found = false;
  for (const ListEntry& e : entries) {
    EXPECT_EQ(e.delimiter, "/") << e.name;
    if (e.name == folder) {
      found = true;
      EXPECT_EQ(e.raw_name, "Basics/Entw&APw-rfe");
    }
  }
  EXPECT_TRUE(found);

  const std::string message =
      "Subject: draft\r\nMessage-ID: <draft@test>\r\n\r\n" + std::string(6000, 'd') + "\r\n";
  ASSERT_TRUE((*session)->Append(folder, {"\\Draft"}, std::chrono::system_clock::now(), message));
  WireClient wire = Wire();
  auto flags = wire.FetchFlags("Basics/Entw&APw-rfe");
  ASSERT_TRUE(flags) << flags.error().message;
  ASSERT_EQ(flags->size(), 1u);
  EXPECT_THAT((*flags)[0].flags, ElementsAre("\\Draft"));
  auto raw = wire.FetchRaw("Basics/Entw&APw-rfe", (*flags)[0].uid);
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(*raw, message);
}

TEST(DovecotOwnInstanceTest, SynchronisingLiteralsWithoutLiteralPlus) {
  REQUIRE_DOVECOT();
  DovecotOptions options;
  options.imap_capability = "IMAP4rev1 UIDPLUS";
  auto server = MustStartDovecot(options);
  ASSERT_TRUE(server);
  auto session = Session::Open(server->host() + ":" + std::to_string(server->imap_port()), false);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE((*session)->Login(server->user(), server->password()));
  EXPECT_FALSE((*session)->HasCapability("LITERAL+"));
  const std::string message = "Subject: sync\r\n\r\nwaited for the continuation\r\n";
  ASSERT_TRUE((*session)->Append("INBOX", {}, std::nullopt, message));
  (*session)->Shutdown();
  auto log = server->WaitForRawlog("LOGOUT", 10s);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->client, "A0002 APPEND INBOX {" + std::to_string(message.size()) + "}\r\n" +
                             message + "\r\nA0003 LOGOUT\r\n");
}

TEST(DovecotOwnInstanceTest, KickedConnectionIsReopenedByTheNextOperation) {
  REQUIRE_DOVECOT();
  auto server = MustStartDovecot();
  ASSERT_TRUE(server);
  {
    auto wire = WireClient::Connect(server->host(), server->imap_port());
    ASSERT_TRUE(wire);
    ASSERT_TRUE(wire->Login(server->user(), server->password()));
    ASSERT_TRUE(wire->Append("INBOX", {}, "Message-ID: <kick@test>\r\n\r\nstill here\r\n"));
    ASSERT_TRUE(wire->Logout());
  }
  auto client = MustNew(DovecotConfig(*server, "INBOX"));
  ASSERT_TRUE(client);
  ASSERT_TRUE(server->Kick(server->user()));
  // Kicking is asynchronous: wait until Dovecot has no session of the user left.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !server->Kick(server->user());
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(gone);

  auto emails = client->FetchUnprocessedEmails();
  ASSERT_TRUE(emails) << emails.error().message;
  ASSERT_EQ(emails->size(), 1u);
  EXPECT_EQ((*emails)[0].ID, "<kick@test>");
  // On the new connection SELECT follows LOGIN directly (A0002); the NOOP was the old one's.
  EXPECT_TRUE(client->Close());
  auto log = server->WaitForRawlog("A0002 SELECT INBOX", 10s);
  EXPECT_TRUE(log.has_value());
}

}  // namespace
}  // namespace imap
