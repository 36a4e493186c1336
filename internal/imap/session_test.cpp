// Session against the scripted fake server: capabilities and literal modes, argument quoting on
// the wire, protocol errors, time limits, BYE, LOGOUT and shutdown. Server bytes are compared
// exactly as the fake received them.
#include "internal/imap/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_imap_fixtures.h"
#include "testing/fake_imap_server.h"
#include "testing/scoped_env.h"

namespace imap {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ExpectScriptsPlayed;
using testsupport::FakeImapServer;
using testsupport::FakeScript;
using testsupport::Script;
using testsupport::Serve;
using S = testsupport::FakeStep;
using namespace std::chrono_literals;

// Session::Open takes the address as one "host:port" string. The port is read from the running
// fake, so a test needs no fixed port number.
std::string Addr(const FakeImapServer& f) { return f.host() + ":" + std::to_string(f.port()); }

// A greeting with [CAPABILITY IMAP4rev1 <caps>] and a LOGIN whose OK carries the same list.
FakeScript LoggedIn(const std::string& caps = "") {
  // The blank goes in only when there is something to add, so an empty `caps` yields exactly
  // "IMAP4rev1" with no trailing space inside the bracketed code.
  const std::string list = caps.empty() ? "IMAP4rev1" : "IMAP4rev1 " + caps;
  return testsupport::GreetingAndLogin({.greeting_capabilities = list, .login_capabilities = list});
}

// Opens a plain-text connection (no TLS). A failure is recorded with EXPECT, which does not stop
// the test, and null is returned, so a caller has to check the pointer before using it. The error
// is read only when the expectation fails, because gtest evaluates the streamed part only then.
std::unique_ptr<Session> MustOpen(const FakeImapServer& f, const SessionLimits& limits = {}) {
  auto s = Session::Open(Addr(f), false, limits);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// Opens and then logs in with the credentials that the scripts expect. Null comes back only when
// the open failed: after a refused login the session is still returned and the failure is only
// recorded, so a caller's ASSERT_TRUE on the pointer does not prove that the login worked.
std::unique_ptr<Session> MustLogin(const FakeImapServer& f, const SessionLimits& limits = {}) {
  auto s = MustOpen(f, limits);
  if (!s) return nullptr;
  base::Status login = s->Login("alice", "secret");
  EXPECT_TRUE(login) << login.error().message;
  return s;
}

// Covers the places a capability list can come from: a code in the greeting or in the tagged OK,
// untagged data during LOGIN, or a separate CAPABILITY command when none of these gave one. Names
// are stored in upper case, so "IMAP4rev1" from the server is expected as "IMAP4REV1".
TEST(SessionTest, CapabilitiesFromGreetingCommandAndLogin) {
  struct Case {
    std::string name;
    FakeScript script;
    State state_after_open;
    std::vector<std::string> caps_after_open;  // upper-cased, in the server's order
    std::vector<std::string> caps_after_login;
  };
  // In the scripts "A" stands for whatever tag the session chose and $TAG puts that tag into the
  // reply. The real line on the wire is, for example, "A0001 LOGIN alice secret".
  const std::vector<Case> cases = {
      {"code in greeting and in the OK",
       LoggedIn("LITERAL+"),
       State::kNotAuthenticated,
       {"IMAP4REV1", "LITERAL+"},
       {"IMAP4REV1", "LITERAL+"}},
      {"no code anywhere: CAPABILITY after the greeting and after LOGIN",
       {S::Send("* OK ready\r\n"), S::Expect("A CAPABILITY"),
        S::Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n$TAG OK done\r\n"),
        S::Expect("A LOGIN alice secret"), S::Send("$TAG OK in\r\n"), S::Expect("A CAPABILITY"),
        S::Send("* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n$TAG OK done\r\n")},
       State::kNotAuthenticated,
       {"IMAP4REV1", "AUTH=PLAIN"},
       {"IMAP4REV1", "MOVE", "UIDPLUS"}},
      {"untagged CAPABILITY during LOGIN: no command",
       {S::Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::Expect("A LOGIN alice secret"),
        S::Send("* CAPABILITY IMAP4rev1 MOVE\r\n$TAG OK in\r\n")},
       State::kNotAuthenticated,
       {"IMAP4REV1"},
       {"IMAP4REV1", "MOVE"}},
      {"a refused CAPABILITY is ignored; the old list is forgotten after login",
       {S::Send("* OK ready\r\n"), S::Expect("A CAPABILITY"), S::Send("$TAG BAD no\r\n"),
        S::Expect("A LOGIN alice secret"), S::Send("$TAG OK in\r\n"), S::Expect("A CAPABILITY"),
        S::Send("$TAG NO not now\r\n")},
       State::kNotAuthenticated,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({c.script});
    auto session = MustOpen(*fake);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->state(), c.state_after_open);
    EXPECT_EQ(session->capabilities(), c.caps_after_open);
    // Any CAPABILITY command that follows the login runs inside this call. It must succeed in the
    // last case too, where the server answers that command with NO.
    ASSERT_TRUE(session->Login("alice", "secret"));
    EXPECT_EQ(session->state(), State::kAuthenticated);
    EXPECT_EQ(session->capabilities(), c.caps_after_login);
    // This also proves what was not sent: in the cases whose lists arrive in a code or as untagged
    // data, an extra CAPABILITY command would not match the script.
    ExpectScriptsPlayed(*fake);
  }
}

// The literal form depends on the capabilities and the size. With LITERAL+, or LITERAL- and at
// most 4096 bytes, the size is written as {n+} and the data follows at once. Otherwise it is {n},
// and the data has to wait for the server's "+".
TEST(SessionTest, LiteralModeFollowsTheCapabilitiesAfterLogin) {
  // 21 bytes: 11 for the header text, 2 for its line end, 2 for the blank line, 4 for the body and
  // 2 for the last line end. The expected announcement is therefore {21+} or {21}.
  const std::string small = "Subject: hi\r\n\r\nbody\r\n";
  // 5000 bytes lie above the 4096-byte limit of LITERAL-, so the same capability that lets the
  // small message go at once makes this one wait.
  const std::string big(5000, 'x');
  const std::string n_small = std::to_string(small.size());
  struct Case {
    std::string name;
    std::string caps_after_login;
    std::string message;
    std::vector<S> steps;
  };
  const std::vector<Case> cases = {
      {"LITERAL+: no wait",
       "LITERAL+",
       small,
       {S::Expect("A APPEND Drafts (\\Draft) {" + n_small + "+}"), S::ExpectRaw(small),
        S::Send("$TAG OK saved\r\n")}},
      {"LITERAL- up to 4096 bytes: no wait",
       "LITERAL-",
       small,
       {S::Expect("A APPEND Drafts (\\Draft) {" + n_small + "+}"), S::ExpectRaw(small),
        S::Send("$TAG OK saved\r\n")}},
      {"LITERAL- above 4096 bytes: synchronising",
       "LITERAL-",
       big,
       {S::Expect("A APPEND Drafts (\\Draft) {5000}"), S::Send("+ go\r\n"), S::ExpectRaw(big),
        S::Send("$TAG OK saved\r\n")}},
      {"neither: synchronising, untagged data before the + is passed on",
       "",
       small,
       {S::Expect("A APPEND Drafts (\\Draft) {" + n_small + "}"),
        S::Send("* 4 EXISTS\r\n+ go ahead\r\n"), S::ExpectRaw(small),
        S::Send("$TAG OK saved\r\n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The greeting announces nothing; only the list after LOGIN counts.
    FakeScript script = {
        S::Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::Expect("A LOGIN alice secret"),
        S::Send("$TAG OK [CAPABILITY IMAP4rev1 " + c.caps_after_login + "] in\r\n")};
    auto fake = Serve({Script({script, c.steps})});
    auto session = MustLogin(*fake);
    ASSERT_TRUE(session);
    // Without a date the command line has no date-time between the flags and the literal, as the
    // expected lines show.
    base::Status append = session->Append("Drafts", {"\\Draft"}, std::nullopt, c.message);
    EXPECT_TRUE(append) << append.error().message;
    ExpectScriptsPlayed(*fake);
  }
}

// Without LITERAL+ the three bytes are announced as {3} and held back. A tagged reply in place of
// the "+" is the final answer to the command. If the session sent the literal after it, the server
// would read "abc" as the start of a new command.
TEST(SessionTest, RefusalInsteadOfContinuationEndsTheCommand) {
  auto fake = Serve({Script({LoggedIn(),
                             {
                                 S::Expect("A APPEND Drafts {3}"),
                                 S::Send("$TAG NO [OVERQUOTA] Quota exceeded\r\n"),
                                 S::Expect("A NOOP"),
                                 S::Send("$TAG OK\r\n"),
                             }})});
  auto session = MustLogin(*fake);
  ASSERT_TRUE(session);
  // An empty flag list leaves out the parentheses altogether: the line is "APPEND Drafts {3}", not
  // "APPEND Drafts () {3}".
  base::Status append = session->Append("Drafts", {}, std::nullopt, "abc");
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().message, "Quota exceeded");
  // The literal was not sent, and the stream is still in step.
  EXPECT_TRUE(session->Noop());
  EXPECT_TRUE(session->usable());
  ExpectScriptsPlayed(*fake);
}

// The writer picks the plainest form that can carry the value: an atom when no character is
// special, a quoted string when blanks, quotes, backslashes or braces occur, and a literal for
// line breaks and 8-bit bytes. Whatever the text holds, the server has to read it back as a single
// argument.
TEST(SessionTest, OutsideTextTravelsAsOneQuotedStringOrLiteral) {
  struct Case {
    std::string name;
    std::string value;  // a Message-ID as a message might carry it
    std::vector<S> steps;
  };
  // Literal sizes count bytes, not characters. "<x@y>" is 5, CR LF 2 and the rest 18, which gives
  // {25}. The 8-bit value has 8 characters, two of them taking two bytes each in UTF-8, which
  // gives {10}.
  const std::vector<Case> cases = {
      {"atom",
       "<plain@example.org>",
       {S::Expect("A SEARCH CHARSET UTF-8 HEADER Message-Id <plain@example.org>")}},
      {"quotes, backslashes, parentheses and blanks",
       "<a\"b\\c (d)@x> e",
       {S::Expect("A SEARCH CHARSET UTF-8 HEADER Message-Id \"<a\\\"b\\\\c (d)@x> e\"")}},
      {"a braced size at the end cannot pose as a literal",
       "{5}",
       {S::Expect("A SEARCH CHARSET UTF-8 HEADER Message-Id \"{5}\"")}},
      {"NIL goes quoted", "NIL", {S::Expect("A SEARCH CHARSET UTF-8 HEADER Message-Id \"NIL\"")}},
      {"CR LF and a smuggled command: a literal",
       "<x@y>\r\nA0099 DELETE INBOX",
       {S::Expect("A SEARCH CHARSET UTF-8 HEADER Message-Id {25}"), S::Send("+ go\r\n"),
        S::ExpectRaw("<x@y>\r\nA0099 DELETE INBOX")}},
      {"8-bit text: a literal",
       "<gr\xc3\xbc\xc3\x9f@x>",
       {S::Expect("A SEARCH CHARSET UTF-8 HEADER Message-Id {10}"), S::Send("+ go\r\n"),
        S::ExpectRaw("<gr\xc3\xbc\xc3\x9f@x>")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<S> steps = c.steps;
    // The answer is the same for each case and is appended after the case's own steps, so in the
    // literal cases it goes out only once the raw bytes have arrived.
    steps.push_back(S::Send("* SEARCH 4\r\n$TAG OK done\r\n"));
    auto fake = Serve({Script({LoggedIn(), steps})});
    auto session = MustLogin(*fake);
    ASSERT_TRUE(session);
    // The search key goes as Raw because it is fixed protocol text. The value goes as String so
    // that the writer may quote it or turn it into a literal; as Raw, "{5}" would reach the server
    // as the announcement of a five-byte literal.
    auto found =
        session->Search({Arg::Raw("HEADER"), Arg::String("Message-Id"), Arg::String(c.value)});
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_THAT(*found, ElementsAre(4u));
    ExpectScriptsPlayed(*fake);
  }
}

// Follows names and passwords from UTF-8 input to wire form. Mailbox names are put into modified
// UTF-7 and then quoted if needed. The password is not a mailbox name, so its bytes go unchanged.
TEST(SessionTest, MailboxNamesAndPasswordsOnTheWire) {
  auto fake = Serve({{
      S::Send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n"),
      // A password with blanks and quotes is a quoted string; one with 8-bit bytes a literal.
      S::Expect("A LOGIN \"al ice\" {7+}"),
      S::ExpectRaw("p\xc3\xa4ss\"\\"),
      S::Send("$TAG OK [CAPABILITY IMAP4rev1 LITERAL+] in\r\n"),
      S::Expect("A SELECT \"Entw&APw-rfe \\\"neu\\\"\""),
      S::Send("* 0 EXISTS\r\n$TAG OK [READ-WRITE] selected\r\n"),
      S::Expect("A SELECT INBOX"),
      S::Send("* 2 EXISTS\r\n$TAG OK [READ-WRITE] selected\r\n"),
      S::Expect("A CREATE &ZeVnLIqe-"),
      S::Send("$TAG OK created\r\n"),
      S::Expect("A LIST \"\" \"*\""),
      S::Send("$TAG OK listed\r\n"),
  }});
  auto session = MustOpen(*fake);
  ASSERT_TRUE(session);
  // The password is 7 bytes long: the two-byte letter, "p", two "s", the quote and the backslash.
  // The 8-bit letter forces a literal, and inside a literal the quote and the backslash need no
  // escape. The greeting already announced LITERAL+, hence {7+} with no wait.
  ASSERT_TRUE(session->Login("al ice", "p\xc3\xa4ss\"\\"));
  // The letter U+00FC becomes "&APw-" in modified UTF-7. The inner quotes are escaped only
  // afterwards, as part of the quoted string, and are not touched by the encoding.
  ASSERT_TRUE(session->Select("Entw\xc3\xbcrfe \"neu\""));
  // INBOX is case-insensitive in IMAP and goes out in upper case, while selected_mailbox() keeps
  // the caller's spelling. Code that compares the selected name has to allow for this.
  ASSERT_TRUE(session->Select("inbox"));
  EXPECT_EQ(session->selected_mailbox(), "inbox");
  // The three characters U+65E5, U+672C and U+8A9E are six bytes in UTF-16, which make eight
  // base64 characters with no padding: "&ZeVnLIqe-". The result is a plain atom and needs no
  // quotes.
  EXPECT_TRUE(session->Create("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"));
  // An empty reference has to travel as "" because an atom cannot be empty, and the pattern is
  // quoted because "*" is a wildcard character. The scripted reply has no entries, so no handler
  // is needed here.
  EXPECT_TRUE(session->List("", "*", nullptr));
  ExpectScriptsPlayed(*fake);
}

// The reply mixes the wanted values with others that look alike: RECENT is a count next to EXISTS,
// and UIDNEXT is a bracketed number next to UIDVALIDITY. Neither may end up in the result.
TEST(SessionTest, SelectReportsCountAndValidityAndTracksTheState) {
  auto fake = Serve({Script({LoggedIn(),
                             {
                                 S::Expect("A SELECT INBOX"),
                                 S::Send("* FLAGS (\\Seen \\Deleted)\r\n"
                                         "* 17 EXISTS\r\n* 2 RECENT\r\n"
                                         "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n"
                                         "* OK [UIDNEXT 4392] next\r\n"
                                         "$TAG OK [READ-WRITE] SELECT completed\r\n"),
                                 S::Expect("A SELECT Missing"),
                                 S::Send("$TAG NO [NONEXISTENT] Mailbox doesn't exist: "
                                         "Missing\r\n"),
                             }})});
  auto session = MustLogin(*fake);
  ASSERT_TRUE(session);
  auto selected = session->Select("INBOX");
  ASSERT_TRUE(selected) << selected.error().message;
  EXPECT_EQ(selected->exists, 17u);
  // The value lies above 2147483647, so it fits in 32 bits only when unsigned. Parsing it through
  // a signed 32-bit type would lose it.
  EXPECT_EQ(selected->uidvalidity, 3857529045u);
  EXPECT_EQ(session->state(), State::kSelected);
  EXPECT_EQ(session->selected_mailbox(), "INBOX");

  // A failed SELECT also gives up the mailbox that was selected before it. The session falls back
  // to authenticated, so a caller cannot go on working in INBOX after this refusal.
  auto missing = session->Select("Missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Mailbox doesn't exist: Missing");
  EXPECT_EQ(session->state(), State::kAuthenticated);
  EXPECT_EQ(session->selected_mailbox(), "");
  EXPECT_TRUE(session->usable());
  ExpectScriptsPlayed(*fake);
}

// The text is the server's without its bracketed code; the code travels beside it, for callers
// to decide on.
TEST(SessionTest, RefusalTextsWithoutTheirCode) {
  struct Case {
    std::string reply;
    std::string error;
    // The code's name in upper case and without its arguments: "[OverQuota 5]" is expected as
    // "OVERQUOTA". It is empty when the reply has no bracketed code.
    std::string code;
  };
  // When nothing is left after the code has been removed, the status word serves as the text, so
  // "NO [CANNOT]" gives "NO" and a bare BAD gives "BAD". The message is thus not empty for a
  // refusal.
  const std::vector<Case> cases = {
      {"$TAG NO [ALREADYEXISTS] Mailbox already exists\r\n", "Mailbox already exists",
       "ALREADYEXISTS"},
      {"$TAG BAD Error in IMAP command CREATE: Invalid arguments.\r\n",
       "Error in IMAP command CREATE: Invalid arguments.", ""},
      {"$TAG NO [CANNOT]\r\n", "NO", "CANNOT"},
      {"$TAG NO [OverQuota 5] Quota exceeded\r\n", "Quota exceeded", "OVERQUOTA"},
      {"$TAG BAD\r\n", "BAD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto fake = Serve({Script({LoggedIn(), {S::Expect("A CREATE Old"), S::Send(c.reply)}})});
    auto session = MustLogin(*fake);
    ASSERT_TRUE(session);
    base::Status create = session->Create("Old");
    ASSERT_FALSE(create);
    // The whole Error is compared, so the kind and the code count as well as the text. kRefused
    // marks an answer from a working server, which is why the connection stays usable below.
    EXPECT_EQ(create.error(), (base::Error{c.error, base::ErrorKind::kRefused, c.code}));
    EXPECT_TRUE(session->usable());
    ExpectScriptsPlayed(*fake);
  }
}

// A tagged NO is a successful Execute: the Result fails only when the exchange itself does. The
// caller can look at the status and the code first and have Check turn the reply into an error
// afterwards, with TRYCREATE still attached.
TEST(SessionTest, ExecuteKeepsTheStructuredReply) {
  auto fake = Serve({Script({LoggedIn(),
                             {
                                 S::Expect("A COPY 1:2 Archive"),
                                 S::Send("$TAG NO [TRYCREATE] No such mailbox\r\n"),
                             }})});
  auto session = MustLogin(*fake);
  ASSERT_TRUE(session);
  auto r = session->Execute("COPY", {Arg::Raw("1:2"), Arg::Mailbox("Archive")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, Status::kNo);
  base::Status checked = Session::Check(*r);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            (base::Error{"No such mailbox", base::ErrorKind::kRefused, "TRYCREATE"}));
  ExpectScriptsPlayed(*fake);
}

TEST(SessionTest, WriterRefusalSendsNothingAndKeepsTheConnection) {
  auto fake = Serve({Script({LoggedIn(), {S::Expect("A NOOP"), S::Send("$TAG OK\r\n")}})});
  auto session = MustLogin(*fake);
  ASSERT_TRUE(session);
  // The set goes out as a raw argument, which cannot be quoted. A line break in it would end the
  // STORE line after "1" and let the rest be read as a second command, so the writer refuses the
  // argument before a byte is written.
  base::Status store = session->Store("1\r\nA9 DELETE INBOX", "+FLAGS.SILENT", {"\\Seen"});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "imap: raw argument holds a line break or NUL");
  EXPECT_TRUE(session->Noop());
  ExpectScriptsPlayed(*fake);
  EXPECT_EQ(fake->received().back(), "A0002 NOOP");  // the refused command used no tag
}

// Each case breaks the stream; the session then refuses every command without sending it.
TEST(SessionTest, BrokenStreamsCloseTheConnection) {
  struct Case {
    std::string name;
    std::vector<S> steps;  // after "A NOOP" has been received
    // For a malformed response the text gives the byte offset where parsing stopped, counted from
    // 0, and then the line itself. "* LIST (\\Noselect \"/\" foo" is 25 bytes long, so the missing
    // parenthesis is noticed at byte 25. Backslashes and line ends are shown escaped, which keeps
    // the message on one line.
    std::string error;
    // The default fits the cases in which the server breaks the protocol. The three cases in which
    // the stream ends early set kClosed instead, so a caller can tell a lost connection from a
    // misbehaving server.
    base::ErrorKind kind = base::ErrorKind::kProtocol;
  };
  const std::vector<Case> cases = {
      {"unterminated list",
       {S::Send("* LIST (\\Noselect \"/\" foo\r\n")},
       "imap: malformed response: unterminated list at byte 25 in: * LIST (\\\\Noselect \"/\" "
       "foo\\r\\n"},
      {"unterminated quoted string",
       {S::Send("* 1 FETCH (ENVELOPE (\"x)\r\n")},
       "imap: malformed response: unterminated quoted string at byte 24 in: * 1 FETCH (ENVELOPE "
       "(\"x)\\r\\n"},
      {"empty line",
       {S::Send("\r\n")},
       "imap: malformed response: empty response at byte 0 in: \\r\\n"},
      {"continuation without a literal",
       {S::Send("+ ready\r\n")},
       "imap: unexpected continuation request"},
      {"someone else's tag",
       {S::Send("X999 OK done\r\n")},
       "imap: unexpected tagged response X999"},
      {"closed before the tagged reply",
       {S::Send("* 3 EXISTS\r\n"), S::Close()},
       "imap: connection closed during command execution",
       base::ErrorKind::kClosed},
      {"closed inside a literal",
       {S::Send("* 1 FETCH (BODY[] {100}\r\nabc"), S::Close()},
       "imap: connection closed during command execution",
       base::ErrorKind::kClosed},
      {"BYE, then closed",
       {S::Send("* BYE Server shutting down.\r\n"), S::Close()},
       "imap: connection closed during command execution",
       base::ErrorKind::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<S> steps = {S::Expect("A NOOP")};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    auto fake = Serve({Script({LoggedIn(), steps})});
    auto session = MustLogin(*fake);
    ASSERT_TRUE(session);
    // The first failure reports what went wrong. In the BYE case the NOOP still fails, because the
    // stream ended before a tagged reply came.
    base::Status noop = session->Noop();
    ASSERT_FALSE(noop);
    EXPECT_EQ(noop.error().message, c.error);
    EXPECT_EQ(noop.error().kind, c.kind);
    EXPECT_FALSE(session->usable());
    // The second command gets the general error, not the first one again. The cause is not
    // repeated here; the session keeps it for broken_by().
    base::Status again = session->Noop();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (base::Error{"imap: connection closed", base::ErrorKind::kClosed}));
    // The fake records a line sent after the end of its script as a failure: none was.
    EXPECT_TRUE(fake->WaitUntilDone(2s)) << fake->failure();
    EXPECT_EQ(fake->failure(), "");
  }
}

TEST(SessionTest, SilentServerFailsTheCommandAfterTheInactivityLimit) {
  SessionLimits limits;
  // The limit applies to each command of this session, so the LOGIN inside MustLogin runs under it
  // as well. It has to be long enough for the fake's reply and short enough to keep the test
  // quick.
  limits.command = 300ms;
  auto fake = Serve({Script({LoggedIn(), {S::Expect("A NOOP"), S::Silent()}})});
  auto session = MustLogin(*fake, limits);
  ASSERT_TRUE(session);
  base::Status noop = session->Noop();
  ASSERT_FALSE(noop);
  // Only the start and the end of the text are compared, because the port numbers between them
  // change from run to run.
  EXPECT_THAT(noop.error().message, StartsWith("read tcp 127.0.0.1:"));
  EXPECT_THAT(noop.error().message, HasSubstr(": i/o timeout"));
  EXPECT_TRUE(noop.error().IsTimeout());
  // The connection cannot be kept after a timeout: a reply that arrived late would be read as part
  // of the next command's exchange.
  EXPECT_FALSE(session->usable());
  EXPECT_EQ(session->Noop().error().message, "imap: connection closed");
  ExpectScriptsPlayed(*fake);
}

// The server accepts the connection but never speaks. The greeting has its own limit, separate
// from the command limit, and when it passes Open fails and hands out no session. Open is called
// directly because MustOpen would record the expected failure as an error.
TEST(SessionTest, SilentGreetingIsBounded) {
  SessionLimits limits;
  limits.greeting = 300ms;
  auto fake = Serve({{S::Silent()}});
  auto session = Session::Open(Addr(*fake), false, limits);
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().message, HasSubstr(": i/o timeout"));
}

TEST(SessionTest, ByeWithTheTaggedReplyEndsTheSession) {
  auto fake = Serve({Script({LoggedIn(),
                             {
                                 S::Expect("A NOOP"),
                                 S::Send("* BYE Disconnected for inactivity.\r\n"
                                         "$TAG OK NOOP completed\r\n"),
                             }})});
  auto session = MustLogin(*fake);
  ASSERT_TRUE(session);
  // The NOOP succeeds although a BYE came first, because its tagged OK still arrived. The BYE
  // takes effect when the exchange ends: this command keeps its result and the next one is
  // refused.
  EXPECT_TRUE(session->Noop());
  EXPECT_EQ(session->state(), State::kLogout);
  EXPECT_FALSE(session->usable());
  EXPECT_EQ(session->Noop().error().message, "imap: connection closed");
  // Logout and Shutdown after a BYE send nothing (a LOGOUT line would be a script departure).
  EXPECT_TRUE(session->Logout());
  session->Shutdown();
  ExpectScriptsPlayed(*fake);
}

// With no command in progress Shutdown gets the session lock at once and does the same as Logout.
// Both are therefore held to the same script and the same end state.
TEST(SessionTest, LogoutAndShutdown) {
  struct Case {
    std::string name;
    bool use_shutdown;
  };
  for (const Case& c : std::vector<Case>{{"Logout", false}, {"Shutdown", true}}) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({Script({LoggedIn(),
                               {
                                   S::Expect("A LOGOUT"),
                                   S::Send("* BYE Logging out\r\n$TAG OK Logout "
                                           "completed.\r\n"),
                               }})});
    auto session = MustLogin(*fake);
    ASSERT_TRUE(session);
    if (c.use_shutdown) {
      // Shutdown returns nothing, so its success shows only in the state and in the played script.
      session->Shutdown();
    } else {
      EXPECT_TRUE(session->Logout());
    }
    EXPECT_EQ(session->state(), State::kLogout);
    EXPECT_FALSE(session->usable());
    ExpectScriptsPlayed(*fake);
  }
}

// The server says BYE but sends no tagged reply and does not close the connection. Only the BYE
// itself can end the exchange in time, which is what `end_at_bye` in ExecuteLocked is for.
TEST(SessionTest, LogoutEndsAtTheBye) {
  SessionLimits limits;
  limits.logout = 30s;  // waiting for a tagged reply that never comes would fail with a timeout
  auto fake = Serve({Script(
      {LoggedIn(), {S::Expect("A LOGOUT"), S::Send("* BYE Logging out\r\n"), S::Silent()}})});
  auto session = MustLogin(*fake, limits);
  ASSERT_TRUE(session);
  base::Status logout = session->Logout();
  EXPECT_TRUE(logout) << logout.error().message;
  EXPECT_EQ(session->state(), State::kLogout);
  ExpectScriptsPlayed(*fake);
}

// The NOOP holds the session lock for its whole exchange, so Shutdown cannot send LOGOUT while it
// runs. After `close_wait` it closes the transport without the lock, and that ends the read
// blocked on the other thread.
TEST(SessionTest, ShutdownDuringACommandClosesWithoutLogout) {
  SessionLimits limits;
  limits.close_wait = 100ms;  // the NOOP below would hang for the default 120 s
  auto fake = Serve({Script({LoggedIn(), {S::Expect("A NOOP"), S::Silent()}})});
  auto session = MustLogin(*fake, limits);
  ASSERT_TRUE(session);
  // Written by the worker thread and read here only after join(), which puts the two accesses in
  // order without a lock.
  base::Status noop = base::Ok();
  std::thread processing([&] { noop = session->Noop(); });
  // Shutdown may start only once the NOOP is on the wire. If it ran earlier it could take the lock
  // first and send a LOGOUT, which the script does not expect.
  ASSERT_TRUE(fake->WaitUntilDone()) << fake->failure();  // the NOOP has arrived
  session->Shutdown();
  processing.join();
  ASSERT_FALSE(noop);
  // The text is that of a closed connection and not of a timeout: the command limit is still at
  // its default of 120 s, so the close is what ended the read.
  EXPECT_EQ(noop.error().message, "imap: connection closed during command execution");
  EXPECT_FALSE(session->usable());
  // The full list of received lines shows that no LOGOUT followed the NOOP.
  EXPECT_THAT(fake->received(), ElementsAre("A0001 LOGIN alice secret", "A0002 NOOP"));
}

TEST(SessionTest, ListDeliversEveryEntryInOrderOnTheCommandsThread) {
  // At about 43 bytes a line the reply comes to more than 200 KB, so order and completeness are
  // tested on a long stream and not on a handful of lines.
  constexpr int kEntries = 5000;
  std::string reply;
  std::vector<std::string> names;
  for (int i = 0; i < kEntries; ++i) {
    names.push_back("Folder " + std::to_string(i));
    reply += "* LIST (\\HasNoChildren) \"/\" \"Folder " + std::to_string(i) + "\"\r\n";
  }
  // The last entry has NIL as its delimiter and an empty name. Both are expected as empty strings,
  // and the entry is still handed over, which makes 5001 in all.
  reply += "* LIST (\\Noselect) NIL \"\"\r\n$TAG OK List completed\r\n";
  names.push_back("");
  auto fake = Serve({Script({LoggedIn(), {S::Expect("A LIST \"\" \"*\""), S::Send(reply)}})});
  auto session = MustLogin(*fake);
  ASSERT_TRUE(session);

  std::vector<std::string> got;
  std::vector<std::string> delimiters;
  // The listing runs on a thread of its own so that a handler called from any other thread, the
  // test's main thread included, would be noticed. The flag and the vectors need no lock because
  // they are read only after the join.
  bool all_on_listing_thread = true;
  base::Status listed = base::Ok();
  std::thread listing([&] {
    const std::thread::id me = std::this_thread::get_id();
    listed = session->List("", "*", [&](ListEntry&& e) {
      all_on_listing_thread = all_on_listing_thread && std::this_thread::get_id() == me;
      got.push_back(e.name);
      delimiters.push_back(e.delimiter);
    });
  });
  listing.join();
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(all_on_listing_thread);
  EXPECT_THAT(got, ElementsAreArray(names));
  EXPECT_EQ(delimiters.front(), "/");
  EXPECT_EQ(delimiters.back(), "");
  ExpectScriptsPlayed(*fake);
}

TEST(SessionTest, SearchAndFetchReadTheirAnswers) {
  auto fake =
      Serve({Script({LoggedIn(),
                     {
                         S::Expect("A UID SEARCH CHARSET UTF-8 UNSEEN"),
                         S::Send("* SEARCH 7 9\r\n* SEARCH 12\r\n$TAG OK done\r\n"),
                         S::Expect("A SEARCH CHARSET UTF-8 UNSEEN"),
                         S::Send("* SEARCH 1 x\r\n$TAG OK done\r\n"),
                         S::Expect("A UID FETCH 7,9 (UID FLAGS BODY.PEEK[HEADER])"),
                         S::Send("* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[HEADER] {4}\r\nab\r\n)\r\n"
                                 "* 2 FETCH (UID 9 FLAGS ())\r\n"
                                 "* 3 FETCH UID\r\n"  // not readable: not handed over
                                 "$TAG OK done\r\n"),
                     }})});
  auto session = MustLogin(*fake);
  ASSERT_TRUE(session);
  // The server splits its answer over two SEARCH lines. The numbers are joined in the order sent,
  // so 7 9 and 12 become one list.
  auto uids = session->UidSearch({Arg::Raw("UNSEEN")});
  ASSERT_TRUE(uids) << uids.error().message;
  EXPECT_THAT(*uids, ElementsAre(7u, 9u, 12u));
  // One unreadable item fails the whole search, although the tagged reply is OK and "1" could be
  // read. A shortened list would look like a complete answer.
  auto bad = session->Search({Arg::Raw("UNSEEN")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "imap: malformed SEARCH response: item \"x\" is not a message number");

  std::vector<FetchRecord> records;
  // FETCH is more lenient than SEARCH: the third response cannot be read and is dropped, while the
  // call still succeeds with the other two. A caller that needs each message has to compare the
  // records with the set it asked for.
  ASSERT_TRUE(session->UidFetch("7,9", {"UID", "FLAGS", "BODY.PEEK[HEADER]"},
                                [&](FetchRecord&& r) { records.push_back(std::move(r)); }));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].uid, 7u);
  // A server answers BODY.PEEK[HEADER] under the name BODY[HEADER], since PEEK exists only in
  // requests. Body finds the section under either spelling, so a caller can look it up with the
  // item it requested.
  ASSERT_NE(records[0].Body("BODY.PEEK[HEADER]"), nullptr);
  // The literal's four bytes are "ab" and its CR LF. The line end belongs to the data and is kept,
  // while the one after the closing parenthesis ends the response.
  EXPECT_EQ(*records[0].Body("BODY[HEADER]"), "ab\r\n");
  EXPECT_EQ(records[1].flags, std::vector<std::string>{});
  ExpectScriptsPlayed(*fake);
}

// The session sends these commands without a SELECT before them and without MOVE or UIDPLUS among
// the announced capabilities. It does not check either itself, so a caller has to make sure that
// the server supports UID MOVE and UID EXPUNGE.
TEST(SessionTest, MailboxWriteCommands) {
  auto fake = Serve({Script({LoggedIn("LITERAL+"),
                             {
                                 S::Expect("A STORE 1:3,5 +FLAGS.SILENT (\\Seen)"),
                                 S::Send("$TAG OK\r\n"),
                                 S::Expect("A COPY 1:3,5 Done"),
                                 S::Send("$TAG OK\r\n"),
                                 S::Expect("A EXPUNGE"),
                                 S::Send("* 3 EXPUNGE\r\n$TAG OK\r\n"),
                                 S::Expect("A UID MOVE 42 \"Sent Items\""),
                                 S::Send("$TAG OK\r\n"),
                                 S::Expect("A UID EXPUNGE 42:43"),
                                 S::Send("$TAG OK\r\n"),
                                 S::Expect("A UID STORE 42 -FLAGS (\\Seen \\Flagged)"),
                                 S::Send("$TAG OK\r\n"),
                                 S::Expect("A UID COPY 42 Done"),
                                 S::Send("$TAG OK\r\n"),
                             }})});
  auto session = MustLogin(*fake);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Store("1:3,5", "+FLAGS.SILENT", {"\\Seen"}));
  EXPECT_TRUE(session->Copy("1:3,5", "Done"));
  EXPECT_TRUE(session->Expunge());
  // The blank makes the mailbox a quoted string, while the set "42" stays bare because a quoted
  // set would not be valid IMAP.
  EXPECT_TRUE(session->UidMove("42", "Sent Items"));
  EXPECT_TRUE(session->UidExpunge("42:43"));
  EXPECT_TRUE(session->UidStore("42", "-FLAGS", {"\\Seen", "\\Flagged"}));
  EXPECT_TRUE(session->UidCopy("42", "Done"));
  ExpectScriptsPlayed(*fake);
}

TEST(SessionTest, AppendWithInternalDate) {
  // A fixed zone without tzdata: POSIX "XYZ-05:30" is five and a half hours east of UTC.
  const testsupport::ScopedTimeZone east("XYZ-05:30");
  // 2024-03-05 08:37:09 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709627829));
  // Formatted here, while the eastern zone is in force: 08:37:09 UTC plus 5:30 is 14:07:09. The
  // string is compared at the end of the test, after the other zones have been tried.
  const std::string date = FormatDateTime(t);
  auto fake = Serve({Script({LoggedIn("LITERAL+"),
                             {
                                 S::Expect("A APPEND Drafts (\\Draft) "
                                           "\"05-Mar-2024 14:07:09 +0530\" {2+}"),
                                 S::ExpectRaw("hi"),
                                 S::Send("$TAG OK [APPENDUID 1 2] saved\r\n"),
                             }})});
  auto session = MustLogin(*fake);
  ASSERT_TRUE(session);
  // Append turns the time point into text during the call, so the zone in force at this moment
  // decides the date-time on the wire. The APPENDUID code in the reply does not affect the result.
  EXPECT_TRUE(session->Append("Drafts", {"\\Draft"}, t, "hi"));
  ExpectScriptsPlayed(*fake);

  {
    const testsupport::ScopedTimeZone utc("UTC0");
    // The epoch shows the fixed width of the format: the day has its leading zero and a zero
    // offset is written as "+0000".
    EXPECT_EQ(FormatDateTime(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
              "01-Jan-1970 00:00:00 +0000");
  }
  {
    const testsupport::ScopedTimeZone west("ABC+03");  // three hours west
    // Five hours thirty-seven is 08:37 less three hours. The POSIX zone string counts hours west
    // as positive, whereas the date-time has "-0300", so the sign is reversed between the two.
    EXPECT_EQ(FormatDateTime(t), "05-Mar-2024 05:37:09 -0300");
  }
  EXPECT_EQ(date, "05-Mar-2024 14:07:09 +0530");
}

}  // namespace
}  // namespace imap
