// SaveDraft: the draft as stored by a real Dovecot (bytes, flags, internal date), the APPEND on the
// wire with and without LITERAL+, the failure of each step and the recovery boundary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/imap/writes_test_support.h"
#include "internal/mime/transfer.h"

namespace imap {
namespace writes_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A message as retrieved: the sender asked for replies to another address, the subject needs
// escaping in HTML, and the message continues a thread.
Email Question() {
  Email email;
  email.ID = "<q1@example.com>";
  email.Subject = "Question <1> & more";
  email.From = "bob@example.com";
  email.ReplyTo = "help@example.com";
  email.Body =
      "Message-ID: <q1@example.com>\r\n"
      "References: <r0@example.com>\r\n"
      "From: Bob <bob@example.com>\r\n"
      "Reply-To: help@example.com\r\n"
      "Subject: Question <1> & more\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Hello,\r\n"
      "a < b?\r\n";
  return email;
}

// printf-style directives of the reply stay as they are.
constexpr char kReply[] = "<p>Answer: 100% sure, %s stays</p>";

std::string ExpectedDraft(const std::string& username) {
  return "From: " + username +
         "\r\n"
         "To: help@example.com\r\n"
         "Subject: Re: Question <1> & more\r\n"
         "In-Reply-To: <q1@example.com>\r\n"
         "References: <r0@example.com> <q1@example.com>\r\n"
         "Date: Tue, 05 Mar 2024 14:07:09 +0100\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/html; charset=UTF-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n" +
         // (its own tests show that the encoding reads back to the text)
         mime::EncodeQuotedPrintable(
             "<p>Answer: 100% sure, %s stays</p>\r\n"
             "<br><br>\r\n"
             "<div style=\"border-top: 1px solid #B5C4DF; padding-top: 10px; margin-top: "
             "10px;\">\r\n"
             "<div style=\"font-family: Arial, sans-serif; color: #666666; margin-bottom: "
             "10px;\">\r\n"
             "<b>From:</b> bob@example.com<br>\r\n"
             "<b>Subject:</b> Question &lt;1&gt; &amp; more<br>\r\n"
             "<b>Date:</b> Tue, 05 Mar 2024 14:07:09 +0100<br>\r\n"
             "</div>\r\n"
             "<div style=\"margin-left: 10px; padding-left: 10px; border-left: 2px solid "
             "#B5C4DF;\">\r\n"
             "Hello,<br>\r\n"  // every line break of the quote goes out as CR LF
             "a &lt; b?<br>\r\n"
             "</div></div>");
}

// The fixed moment, one second later at every further reading: the draft shows the first
// reading, the APPEND's internal date the second.
ClientSeams TickingClock(const std::shared_ptr<Tap>& tap = std::make_shared<Tap>()) {
  auto calls = std::make_shared<int>(0);
  ClientSeams seams;
  seams.dial = TapDialer(tap);
  seams.now = [calls] { return FixedTime() + std::chrono::seconds((*calls)++); };
  seams.steady_now = IdleSteadyClock();
  return seams;
}

// ---- Fake server ------------------------------------------------------------------------------

// Login with `caps`, NOOP (after a long idle span) and the folder resolution: no SELECT, since
// APPEND needs none.
FakeScript UpToAppend(const std::string& caps) {
  return Script({Login(caps), kNoop,
                 ResolveMissing("Drafts", "$TAG NO [ALREADYEXISTS] Mailbox already exists\r\n")});
}

TEST(SaveDraftTest, AppendOnTheWire) {
  ScopedTimeZone tz(kCet);
  const std::string draft = ExpectedDraft("alice@example.org");
  const std::string size = std::to_string(draft.size());
  const std::string command = "A APPEND Drafts (\\Draft) \"05-Mar-2024 14:07:10 +0100\" {";
  struct Case {
    std::string name;
    std::string caps;
    std::vector<S> append;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"LITERAL+: no wait",
       "IMAP4rev1 LITERAL+",
       {S::Expect(command + size + "+}"), S::ExpectRaw(draft),
        S::Send("$TAG OK [APPENDUID 9 1] Append completed.\r\n")},
       ""},
      {"synchronising literal after the continuation",
       "IMAP4rev1",
       {S::Expect(command + size + "}"), S::Send("+ OK\r\n"), S::ExpectRaw(draft),
        S::Send("$TAG OK [APPENDUID 9 1] Append completed.\r\n")},
       ""},
      // Were the literal sent without waiting for "+", the server would see it after its last
      // step: a departure from the script.
      {"refused instead of the continuation: no literal",
       "IMAP4rev1",
       {S::Expect(command + size + "}"), S::Send("$TAG NO [OVERQUOTA] Quota exceeded\r\n")},
       "failed to append draft to 'Drafts': Quota exceeded"},
      {"refused after the literal",
       "IMAP4rev1 LITERAL+",
       {S::Expect(command + size + "+}"), S::ExpectRaw(draft),
        S::Send("$TAG NO [OVERQUOTA] Quota exceeded\r\n")},
       "failed to append draft to 'Drafts': Quota exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScript script = UpToAppend(c.caps);
    script.insert(script.end(), c.append.begin(), c.append.end());
    auto fake = Serve({script});
    auto client = MustNew(FakeConfig(*fake), {}, TickingClock());
    ASSERT_TRUE(client);
    LogCapture log;
    base::Status saved = client->SaveDraft(Question(), kReply);
    if (c.error.empty()) {
      EXPECT_TRUE(saved) << saved.error().message;
      ASSERT_EQ(log.Find("Successfully appended draft").size(), 1u);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message, c.error);
      EXPECT_THAT(log.Find("Successfully appended draft"), ::testing::IsEmpty());
    }
    ExpectScriptsPlayed(*fake);
    // The events of SaveDraft itself, in order, all at debug level.
    std::vector<std::string> own;
    for (const LogLine& line : log.Lines()) {
      if (line.fields.count("draftFolder")) {
        own.push_back(line.msg);
        EXPECT_EQ(line.level, "debug");
        EXPECT_EQ(line.fields.at("draftFolder"), "Drafts");
      }
    }
    std::vector<std::string> want = {"Ensured draft folder path", "Attempting to append draft"};
    if (c.error.empty()) want.push_back("Successfully appended draft");
    EXPECT_EQ(own, want);
    const std::vector<LogLine> attempt = log.Find("Attempting to append draft");
    ASSERT_EQ(attempt.size(), 1u);
    EXPECT_EQ(attempt[0].fields.at("flags"), "[\\Draft]");
  }
}

TEST(SaveDraftTest, EachStepsFailure) {
  struct Case {
    std::string name;
    std::vector<FakeScript> scripts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"connection",
       {Script({Login(), {S::Expect("A NOOP"), S::Close()}}),
        {S::Send("* BYE [UNAVAILABLE] Server shutting down\r\n"), S::Close()}},
       "failed to ensure IMAP connection: failed to login: imap: connection closed"},
      {"folder: the configured name, not a path",
       {Script({Login(),
                kNoop,
                {S::Expect("A LIST \"\" \"\""), S::Send("$TAG NO [LIMIT] Too many lists\r\n")}})},
       "failed to ensure draft folder: Reply/Drafts, error: failed to list mailboxes to determine "
       "delimiter: Too many lists"},
      {"append: the derived path",
       {Script({Login(),
                kNoop,
                ResolveMissing("Reply.Drafts", "$TAG NO [NOPERM] no\r\n", "\".\""),
                {S::ExpectGlob("A APPEND Reply.Drafts (\\Draft) * {*}"),
                 S::Send("$TAG NO [OVERQUOTA] Quota exceeded\r\n")}})},
       "failed to append draft to 'Reply.Drafts': Quota exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve(c.scripts);
    config::IMAPConfig cfg = FakeConfig(*fake);
    cfg.DraftBox = "Reply/Drafts";
    auto client = MustNew(cfg);
    ASSERT_TRUE(client);
    base::Status saved = client->SaveDraft(Question(), kReply);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, c.error);
    ExpectScriptsPlayed(*fake);
  }
}

// An unexpected failure anywhere in SaveDraft (here the transport throws as the connection test
// goes out, or the clock fails while composing) is caught at its boundary.
TEST(SaveDraftTest, RecoveryBoundary) {
  struct Case {
    std::string name;
    bool at_start;  // else the clock fails while composing, after the folder resolution
    std::vector<S> commands;
  };
  const std::vector<Case> cases = {
      {"at the start", true, {}},
      {"while composing", false, Script({kNoop, ResolveMissing("Drafts", "$TAG OK\r\n")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({Script({Login(), c.commands})});
    auto tap = std::make_shared<Tap>();
    ClientSeams seams;
    seams.dial = TapDialer(tap);
    seams.steady_now = IdleSteadyClock();
    if (!c.at_start) {
      seams.now = []() -> std::chrono::system_clock::time_point {
        throw std::runtime_error("clock broke");
      };
    }
    auto client = MustNew(FakeConfig(*fake), {}, std::move(seams));
    ASSERT_TRUE(client);
    if (c.at_start) {
      tap->on_write = [](std::string_view bytes) -> base::Status {
        if (bytes.find(" NOOP") != std::string_view::npos) throw std::runtime_error("clock broke");
        return base::Ok();
      };
    }
    LogCapture log;
    base::Status saved = client->SaveDraft(Question(), kReply);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "panic in SaveDraft: clock broke");
    const std::vector<LogLine> panic = log.Find("Panic occurred in SaveDraft");
    ASSERT_EQ(panic.size(), 1u);
    EXPECT_EQ(panic[0].level, "error");
    EXPECT_EQ(panic[0].fields,
              (std::map<std::string, std::string>{{"panic", "clock broke"},
                                                  {"emailSubject", "Question <1> & more"},
                                                  {"draftBox", "Drafts"}}));
    // Whatever a cut-off command left on the connection is never read: the next operation
    // starts on a new one.
    EXPECT_TRUE(tap->latest_closed());
    ExpectScriptsPlayed(*fake);
  }
}

// ---- Dovecot ----------------------------------------------------------------------------------

TEST(SaveDraftDovecotTest, DraftIsStoredByteForByteWithDraftFlagOnly) {
  REQUIRE_DOVECOT();
  ScopedTimeZone tz(kCet);
  auto server = MustStartDovecot();
  ASSERT_TRUE(server);
  config::IMAPConfig cfg = DovecotConfig(*server);
  cfg.DraftBox = "Projects/Reply Drafts";
  auto tap = std::make_shared<Tap>();
  auto client = MustNew(cfg, {}, TickingClock(tap));
  ASSERT_TRUE(client);
  base::Status saved = client->SaveDraft(Question(), kReply);
  ASSERT_TRUE(saved) << saved.error().message;
  // APPEND without a SELECT: whatever was selected stays so (here nothing), and nothing closed.
  EXPECT_EQ(tap->last_selected(), "");
  EXPECT_THAT(tap->written(), HasSubstr(" APPEND \"Projects/Reply Drafts\" (\\Draft) "));
  EXPECT_THAT(tap->written(), Not(HasSubstr(" CLOSE\r\n")));
  EXPECT_FALSE(tap->latest_closed());

  WireClient wire = MustLoginWire(*server);
  auto flags = wire.FetchFlags("Projects/Reply Drafts");
  ASSERT_TRUE(flags) << flags.error().message;
  ASSERT_EQ(flags->size(), 1u);
  EXPECT_THAT((*flags)[0].flags, ElementsAre("\\Draft"));
  // The draft holds no bare line feed, so the stored message is exactly what was sent.
  auto raw = wire.FetchRaw("Projects/Reply Drafts", (*flags)[0].uid);
  ASSERT_TRUE(raw) << raw.error().message;
  const std::string sent = ExpectedDraft(server->user());
  EXPECT_EQ(*raw, sent);

  ASSERT_TRUE(wire.Command("EXAMINE " + WireClient::Quote("Projects/Reply Drafts")));
  auto date = wire.Command("UID FETCH " + std::to_string((*flags)[0].uid) + " (INTERNALDATE)");
  ASSERT_TRUE(date);
  ASSERT_EQ(date->untagged.size(), 1u);
  EXPECT_THAT(date->untagged[0], HasSubstr("INTERNALDATE \"05-Mar-2024 14:07:10 +0100\""));

  // Dovecot offers LITERAL+: the message went without waiting for a continuation.
  auto rawlog = server->WaitForRawlog("APPEND", 5s);
  ASSERT_TRUE(rawlog);
  // What went on the wire is the draft byte for byte.
  EXPECT_THAT(
      rawlog->client,
      HasSubstr("APPEND \"Projects/Reply Drafts\" (\\Draft) \"05-Mar-2024 14:07:10 +0100\" {" +
                std::to_string(sent.size()) + "+}\r\n" + sent + "\r\n"));
}

}  // namespace
}  // namespace writes_test
}  // namespace imap
