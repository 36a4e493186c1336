// MarkAsProcessed: the answered message, and only it, ends up read in the processed folder, by
// MOVE, by UID EXPUNGE or by a plain EXPUNGE, against Dovecot with each set of capabilities; every
// step's commands and failures against the scripted fake server; the batch marking and the
// commands a cycle sends for a batch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/imap/writes_test_support.h"

namespace imap {
namespace writes_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// ---- Fake server ------------------------------------------------------------------------------

std::string Env(const std::string& message_id) {
  return "(NIL \"s\" NIL NIL NIL NIL NIL NIL NIL \"" + message_id + "\")";
}

std::vector<S> Ok(const std::string& line, const std::string& untagged = "") {
  return {S::Expect(line), S::Send(untagged + "$TAG OK done\r\n")};
}
std::vector<S> No(const std::string& line, const std::string& text) {
  return {S::Expect(line), S::Send("$TAG NO [SERVERBUG] " + text + "\r\n")};
}

// Login with `caps`, NOOP, resolution of the processed folder "Done", SELECT INBOX.
std::vector<S> UpToSelect(const std::string& caps, const std::string& uidvalidity = "77") {
  return Script({Login(caps), kNoop, ResolveMissing("Done", "$TAG NO Mailbox exists\r\n"),
                 Ok("A SELECT INBOX",
                    "* 9 EXISTS\r\n* OK [UIDVALIDITY " + uidvalidity + "] UIDs valid\r\n")});
}

const std::vector<S> kCheckUid =
    Ok("A UID FETCH 12 (ENVELOPE)", "* 2 FETCH (UID 12 ENVELOPE " + Env("<a@x>") + ")\r\n");
const std::string kSeen12 = "A UID STORE 12 +FLAGS.SILENT (\\Seen)";
const std::string kDeleted12 = "A UID STORE 12 +FLAGS.SILENT (\\Deleted)";
const std::string kSearch = "A SEARCH CHARSET UTF-8 HEADER Message-Id <a@x>";
constexpr char kMove[] = "IMAP4rev1 MOVE UIDPLUS";
constexpr char kUidplus[] = "IMAP4rev1 UIDPLUS";
constexpr char kPlain[] = "IMAP4rev1";

Email Answered() {
  Email email;
  email.ID = "<a@x>";
  email.Subject = "Answered";
  email.UID = 12;
  email.UIDValidity = 77;
  return email;
}

TEST(MarkAsProcessedTest, CommandsAndFailures) {
  struct Case {
    std::string name;
    FakeScript script;
    std::string error;  // empty: success
    Email email = Answered();
    std::string processed_box = "Done";
  };
  Email no_uid = Answered();
  no_uid.UID = 0;
  const std::vector<Case> cases = {
      // Untagged EXPUNGE and EXISTS of other sessions' changes arrive on the way; the UID holds.
      {"MOVE",
       Script({UpToSelect(kMove), kCheckUid, Ok(kSeen12, "* 1 EXPUNGE\r\n* 9 EXISTS\r\n"),
               Ok("A UID MOVE 12 Done", "* OK [COPYUID 5 12 1] Moved\r\n* 1 EXPUNGE\r\n")}),
       ""},
      {"UIDPLUS",
       Script({UpToSelect(kUidplus), kCheckUid, Ok(kSeen12), Ok("A UID COPY 12 Done"),
               Ok(kDeleted12), Ok("A UID EXPUNGE 12", "* 2 EXPUNGE\r\n")}),
       ""},
      {"neither, nobody else flagged \\Deleted",
       Script({UpToSelect(kPlain), kCheckUid, Ok(kSeen12), Ok("A UID COPY 12 Done"), Ok(kDeleted12),
               Ok("A UID SEARCH CHARSET UTF-8 DELETED", "* SEARCH 12\r\n"),
               Ok("A EXPUNGE", "* 2 EXPUNGE\r\n")}),
       ""},
      {"neither: other \\Deleted flags lifted around the EXPUNGE",
       Script({UpToSelect(kPlain), kCheckUid, Ok(kSeen12), Ok("A UID COPY 12 Done"), Ok(kDeleted12),
               Ok("A UID SEARCH CHARSET UTF-8 DELETED", "* SEARCH 3 12 20 21\r\n"),
               Ok("A UID STORE 3,20:21 -FLAGS.SILENT (\\Deleted)"),
               Ok("A EXPUNGE", "* 2 EXPUNGE\r\n"),
               Ok("A UID STORE 3,20:21 +FLAGS.SILENT (\\Deleted)")}),
       ""},
      {"neither: EXPUNGE refused, flags put back all the same",
       Script({UpToSelect(kPlain), kCheckUid, Ok(kSeen12), Ok("A UID COPY 12 Done"), Ok(kDeleted12),
               Ok("A UID SEARCH CHARSET UTF-8 DELETED", "* SEARCH 3 12\r\n"),
               Ok("A UID STORE 3 -FLAGS.SILENT (\\Deleted)"), No("A EXPUNGE", "Disk full"),
               Ok("A UID STORE 3 +FLAGS.SILENT (\\Deleted)"),
               // Unread and not deleted again: the next cycle takes the message up anew.
               Ok("A UID STORE 12 -FLAGS.SILENT (\\Seen \\Deleted)")}),
       "failed to expunge message: Disk full"},
      {"UIDVALIDITY changed: search, exact matches only",
       Script(
           {UpToSelect(kMove, "78"), Ok(kSearch, "* SEARCH 7 2 5\r\n"),
            Ok("A FETCH 2,5,7 (UID ENVELOPE)",
               "* 2 FETCH (UID 31 ENVELOPE " + Env("<a@x>") + ")\r\n* 5 FETCH (UID 35 ENVELOPE " +
                   Env("<a@x>.f@y") + ")\r\n* 9 FETCH (UID 39 ENVELOPE " + Env("<a@x>") +
                   ")\r\n* 7 FETCH (UID 37 ENVELOPE " + Env("<A@X>") + ")\r\n"),
            Ok("A UID STORE 31 +FLAGS.SILENT (\\Seen)"), Ok("A UID MOVE 31 Done")}),
       ""},
      {"no UID recorded: search; duplicates of the ID all move",
       Script({UpToSelect(kUidplus), Ok(kSearch, "* SEARCH 2 4\r\n"),
               Ok("A FETCH 2,4 (UID ENVELOPE)", "* 2 FETCH (UID 12 ENVELOPE " + Env("<a@x>") +
                                                    ")\r\n* 4 FETCH (UID 14 ENVELOPE " +
                                                    Env("<a@x>") + ")\r\n"),
               Ok("A UID STORE 12,14 +FLAGS.SILENT (\\Seen)"), Ok("A UID COPY 12,14 Done"),
               Ok("A UID STORE 12,14 +FLAGS.SILENT (\\Deleted)"), Ok("A UID EXPUNGE 12,14")}),
       "", no_uid},
      {"UID now holds another message, search finds only look-alikes",
       Script(
           {UpToSelect(kMove),
            Ok("A UID FETCH 12 (ENVELOPE)", "* 2 FETCH (UID 12 ENVELOPE " + Env("<b@x>") + ")\r\n"),
            Ok(kSearch, "* SEARCH 5\r\n"),
            Ok("A FETCH 5 (UID ENVELOPE)",
               "* 5 FETCH (UID 15 ENVELOPE " + Env("x<a@x>y") + ")\r\n")}),
       "email not found"},
      {"UID gone, nothing found",
       Script({UpToSelect(kMove), Ok("A UID FETCH 12 (ENVELOPE)"), Ok(kSearch, "* SEARCH\r\n")}),
       "email not found"},
      {"UID check refused: the search decides",
       Script(
           {UpToSelect(kMove), No("A UID FETCH 12 (ENVELOPE)", "Try later"),
            Ok(kSearch, "* SEARCH 3\r\n"),
            Ok("A FETCH 3 (UID ENVELOPE)", "* 3 FETCH (UID 40 ENVELOPE " + Env("<a@x>") + ")\r\n"),
            Ok("A UID STORE 40 +FLAGS.SILENT (\\Seen)"), Ok("A UID MOVE 40 Done")}),
       ""},
      {"processed_box empty: nothing after the NOOP", Script({Login(), kNoop}),
       "processed_box not configured", Answered(), ""},
      {"processed folder", Script({Login(), kNoop, No("A LIST \"\" \"\"", "No lists today")}),
       "failed to ensure processed folder: Done, error: failed to list mailboxes to determine "
       "delimiter: No lists today"},
      {"SELECT",
       Script({Login(), kNoop, ResolveMissing("Done", "$TAG OK\r\n"),
               No("A SELECT INBOX", "Mailbox is locked")}),
       "failed to select source mailbox: Mailbox is locked"},
      {"search", Script({UpToSelect(kMove, "1"), No(kSearch, "Search too complex")}),
       "search failed: Search too complex"},
      {"fetch of the candidates",
       Script({UpToSelect(kMove, "1"), Ok(kSearch, "* SEARCH 3\r\n"),
               No("A FETCH 3 (UID ENVELOPE)", "Fetch failed")}),
       "search failed: Fetch failed"},
      {"\\Seen",
       Script({UpToSelect(kMove), kCheckUid, No(kSeen12, "Read-only"),
               Ok("A UID STORE 12 -FLAGS.SILENT (\\Seen)")}),
       "failed to mark message as read: Read-only"},
      {"MOVE",
       Script({UpToSelect(kMove), kCheckUid, Ok(kSeen12),
               No("A UID MOVE 12 Done", "Mailbox doesn't exist: Done"),
               Ok("A UID STORE 12 -FLAGS.SILENT (\\Seen)")}),
       "failed to copy to processed folder: Mailbox doesn't exist: Done"},
      {"COPY",
       Script({UpToSelect(kUidplus), kCheckUid, Ok(kSeen12),
               No("A UID COPY 12 Done", "Quota exceeded"),
               Ok("A UID STORE 12 -FLAGS.SILENT (\\Seen)")}),
       "failed to copy to processed folder: Quota exceeded"},
      {"\\Deleted",
       Script({UpToSelect(kUidplus), kCheckUid, Ok(kSeen12), Ok("A UID COPY 12 Done"),
               No(kDeleted12, "Permission denied"),
               Ok("A UID STORE 12 -FLAGS.SILENT (\\Seen \\Deleted)")}),
       "failed to mark message as deleted: Permission denied"},
      {"UID EXPUNGE",
       Script({UpToSelect(kUidplus), kCheckUid, Ok(kSeen12), Ok("A UID COPY 12 Done"),
               Ok(kDeleted12), No("A UID EXPUNGE 12", "Expunge failed"),
               Ok("A UID STORE 12 -FLAGS.SILENT (\\Seen \\Deleted)")}),
       "failed to expunge message: Expunge failed"},
      {"search for other \\Deleted flags",
       Script({UpToSelect(kPlain), kCheckUid, Ok(kSeen12), Ok("A UID COPY 12 Done"), Ok(kDeleted12),
               No("A UID SEARCH CHARSET UTF-8 DELETED", "Search failed"),
               Ok("A UID STORE 12 -FLAGS.SILENT (\\Seen \\Deleted)")}),
       "failed to expunge message: Search failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({c.script});
    config::IMAPConfig cfg = FakeConfig(*fake);
    cfg.ProcessedBox = c.processed_box;
    auto client = MustNew(cfg);
    ASSERT_TRUE(client);
    LogCapture log;
    base::Status marked = client->MarkAsProcessed(c.email);
    if (c.error.empty()) {
      EXPECT_TRUE(marked) << marked.error().message;
    } else {
      ASSERT_FALSE(marked);
      EXPECT_EQ(marked.error().message, c.error);
    }
    ExpectScriptsPlayed(*fake);
    const std::vector<LogLine> ensured = log.Find("Ensured processed folder path");
    if (c.error != "processed_box not configured" &&
        !c.error.starts_with("failed to ensure processed folder")) {
      ASSERT_EQ(ensured.size(), 1u);
      EXPECT_EQ(ensured[0].level, "debug");
      EXPECT_EQ(ensured[0].fields.at("processedFolder"), "Done");
    }
  }
}

// The link breaks at the move, after \Seen: the flag is taken back on a new connection, so that
// the message is not left read in the inbox; the reconnect is logged with what broke the old one.
TEST(MarkAsProcessedTest, SeenIsTakenBackOnANewConnectionAfterTheLinkBroke) {
  struct Case {
    std::string name;
    FakeScript second;  // the new connection
    bool undone;
  };
  const std::vector<Case> cases = {
      {"undone",
       Script({Login(kMove), Ok("A SELECT INBOX", "* OK [UIDVALIDITY 77] ok\r\n"),
               Ok("A UID STORE 12 -FLAGS.SILENT (\\Seen)")}),
       true},
      {"UIDVALIDITY changed: the UID names another message now",
       Script({Login(kMove), Ok("A SELECT INBOX", "* OK [UIDVALIDITY 78] ok\r\n")}), false},
      {"refused", Script({Login(kMove), No("A SELECT INBOX", "Mailbox is locked")}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({Script({UpToSelect(kMove),
                               kCheckUid,
                               Ok(kSeen12),
                               {S::Expect("A UID MOVE 12 Done"), S::Close()}}),
                       c.second});
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    LogCapture log;
    base::Status marked = client->MarkAsProcessed(Answered());
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().message,
              "failed to copy to processed folder: imap: connection closed during command "
              "execution");
    ExpectScriptsPlayed(*fake);
    const std::vector<LogLine> lost = log.Find("IMAP connection lost, reconnecting");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].level, "warning");
    EXPECT_EQ(lost[0].fields.at("error"), "imap: connection closed during command execution");
    EXPECT_EQ(log.Find("Reconnected to IMAP server").size(), 1u);
    const std::vector<LogLine> failed =
        log.Find("Failed to mark email unread again after a failed move");
    if (c.undone) {
      EXPECT_THAT(failed, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].level, "warning");
      EXPECT_EQ(failed[0].fields.at("messageId"), "<a@x>");
    }
  }
}

TEST(MarkAsProcessedTest, RecoveryBoundary) {
  auto fake = Serve({Script({Login()})});
  auto tap = std::make_shared<Tap>();
  auto client = MustNewTapped(FakeConfig(*fake), tap);
  ASSERT_TRUE(client);
  // An unexpected failure as the first command goes out.
  tap->on_write = [](std::string_view bytes) -> base::Status {
    if (bytes.find(" NOOP") != std::string_view::npos) throw std::length_error("vector too long");
    return base::Ok();
  };
  LogCapture log;
  base::Status marked = client->MarkAsProcessed(Answered());
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message, "panic in MarkAsProcessed: vector too long");
  const std::vector<LogLine> panic = log.Find("Panic occurred in MarkAsProcessed");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(panic[0].level, "error");
  EXPECT_EQ(panic[0].fields, (std::map<std::string, std::string>{{"panic", "vector too long"},
                                                                 {"emailSubject", "Answered"},
                                                                 {"processedBox", "Done"}}));
  EXPECT_TRUE(tap->latest_closed());
  ExpectScriptsPlayed(*fake);
}

// ---- Dovecot ----------------------------------------------------------------------------------

struct Seeded {
  std::string id;
  std::string raw;
  std::vector<std::string> flags;
};

// The answered message has a Message-ID without brackets, as some mailers write it; a HEADER
// search for it also finds the two others that contain it.
const Seeded kAnswered = {
    "a@x", "Message-ID: a@x\r\nSubject: Answered\r\n\r\nPlease answer\r\n", {}};
const std::vector<Seeded> kBystanders = {
    {"<xa@x>", "Message-ID: <xa@x>\r\nSubject: Unrelated, unread\r\n\r\nnot answered yet\r\n", {}},
    {"<pa@x>",
     "Message-ID: <pa@x>\r\nSubject: Deleted by a person\r\n\r\nmaybe later\r\n",
     {"\\Deleted"}},
    {"<r@x>",
     "Message-ID: <r@x>\r\nSubject: Read and flagged\r\n\r\nimportant\r\n",
     {"\\Flagged", "\\Seen"}},
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Flags by UID of every message of `mailbox`.
std::map<uint32_t, std::vector<std::string>> FlagsOf(WireClient& wire, const std::string& mailbox) {
  std::map<uint32_t, std::vector<std::string>> out;
  auto flags = wire.FetchFlags(mailbox);
  EXPECT_TRUE(flags) << flags.error().message;
  if (flags) {
    for (const auto& m : *flags) out[m.uid] = Sorted(m.flags);
  }
  return out;
}

class MarkAsProcessedDovecotTest : public ::testing::TestWithParam<const char*> {};

// Each capability set makes the client take another path: Dovecot's own list (MOVE), UIDPLUS
// without MOVE, and neither.
TEST_P(MarkAsProcessedDovecotTest, OnlyTheAnsweredMessageMovesAndStaysRead) {
  REQUIRE_DOVECOT();
  DovecotOptions options;
  options.imap_capability = GetParam();
  auto server = MustStartDovecot(options);
  ASSERT_TRUE(server);
  WireClient wire = MustLoginWire(*server);
  std::map<uint32_t, std::vector<std::string>> inbox;
  for (const Seeded& m : kBystanders) {
    auto uid = wire.Append("INBOX", m.flags, m.raw);
    ASSERT_TRUE(uid) << uid.error().message;
    inbox[*uid] = Sorted(m.flags);
  }
  auto tap = std::make_shared<Tap>();
  auto client = MustNewTapped(DovecotConfig(*server), tap);
  ASSERT_TRUE(client);

  // The answered message as retrieval finds it.
  const auto retrieve = [&]() -> std::optional<Email> {
    auto emails = client->FetchUnprocessedEmails();
    EXPECT_TRUE(emails) << emails.error().message;
    if (!emails) return std::nullopt;
    for (const Email& e : *emails) {
      if (e.ID == kAnswered.id) return e;
    }
    return std::nullopt;
  };

  struct Round {
    std::string name;
    bool stale_uidvalidity;  // true: the UID cannot be trusted, the search decides
  };
  Email last;
  for (const Round& round : {Round{"by UID", false}, Round{"by search", true}}) {
    SCOPED_TRACE(round.name);
    ASSERT_TRUE(wire.Append("INBOX", {}, kAnswered.raw));
    std::optional<Email> email = retrieve();
    ASSERT_TRUE(email.has_value());
    ASSERT_NE(email->UID, 0u);
    last = *email;
    if (round.stale_uidvalidity) email->UIDValidity += 1;
    base::Status marked = client->MarkAsProcessed(*email);
    ASSERT_TRUE(marked) << marked.error().message;
    EXPECT_EQ(tap->last_selected(), "INBOX");
    // Nothing else in the inbox changed, not even the message a person flagged \Deleted.
    EXPECT_EQ(FlagsOf(wire, "INBOX"), inbox);
  }
  // Both copies arrived read and not deleted, byte for byte.
  auto processed = wire.FetchFlags("Processed");
  ASSERT_TRUE(processed) << processed.error().message;
  ASSERT_EQ(processed->size(), 2u);
  for (const auto& m : *processed) {
    EXPECT_EQ(m.flags, std::vector<std::string>{"\\Seen"});
    auto raw = wire.FetchRaw("Processed", m.uid);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, kAnswered.raw);
  }

  // Gone already (moved by the round before; its UID names nothing now): nothing found, nothing
  // touched. Retrieved in an earlier cycle, so its UID is checked against the envelope.
  last.FetchedByUID = false;
  base::Status again = client->MarkAsProcessed(last);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "email not found");
  EXPECT_EQ(FlagsOf(wire, "INBOX"), inbox);
  EXPECT_EQ(wire.FetchFlags("Processed")->size(), 2u);

  // The commands of the path this capability list calls for.
  EXPECT_TRUE(client->Close());
  auto rawlog = server->WaitForRawlog("LOGOUT", 5s);
  ASSERT_TRUE(rawlog);
  const std::string& sent = rawlog->client;
  const std::string caps = GetParam();
  if (caps.empty()) {
    EXPECT_THAT(sent, HasSubstr(" UID MOVE "));
    EXPECT_THAT(sent, Not(HasSubstr("EXPUNGE")));
  } else if (caps.find("UIDPLUS") != std::string::npos) {
    EXPECT_THAT(sent, HasSubstr(" UID EXPUNGE "));
    EXPECT_THAT(sent, Not(HasSubstr(" EXPUNGE\r\n")));
    EXPECT_THAT(sent, Not(HasSubstr("MOVE")));
  } else {
    EXPECT_THAT(sent, HasSubstr(" -FLAGS.SILENT (\\Deleted)\r\n"));
    EXPECT_THAT(sent, HasSubstr(" EXPUNGE\r\n"));
    EXPECT_THAT(sent, Not(HasSubstr("UID EXPUNGE")));
    EXPECT_THAT(sent, Not(HasSubstr("MOVE")));
  }
}

INSTANTIATE_TEST_SUITE_P(Capabilities, MarkAsProcessedDovecotTest,
                         ::testing::Values("", "IMAP4rev1 LITERAL+ UIDPLUS", "IMAP4rev1 LITERAL+"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string caps = info.param;
                           return caps.empty()                                ? "Move"
                                  : caps.find("UIDPLUS") != std::string::npos ? "UidPlus"
                                                                              : "Neither";
                         });

}  // namespace
}  // namespace writes_test

namespace writes_test {
namespace {

// A cycle's marking for several messages: their lookups, then one STORE and one MOVE for the set.
// A failed move takes \Seen back from the whole set.
TEST(MarkBatchAsProcessedTest, OneStoreAndOneMoveForTheSet) {
  Email fetched = Answered();  // fetched by UID in this cycle: no envelope check
  fetched.FetchedByUID = true;
  Email earlier = Answered();  // known from the listing only: checked
  earlier.ID = "<b@x>";
  earlier.UID = 14;
  Email gone = Answered();
  gone.ID = "<c@x>";
  gone.UID = 15;
  const std::vector<S> lookups = Script(
      {Ok("A UID FETCH 14 (ENVELOPE)", "* 3 FETCH (UID 14 ENVELOPE " + Env("<b@x>") + ")\r\n"),
       Ok("A UID FETCH 15 (ENVELOPE)"), Ok("A SEARCH CHARSET UTF-8 HEADER Message-Id <c@x>")});
  struct Case {
    std::string name;
    std::vector<S> writes;
    std::string error;  // of the two found messages; empty: moved
  };
  const std::vector<Case> cases = {
      {"moved",
       Script({Ok("A UID STORE 12,14 +FLAGS.SILENT (\\Seen)"), Ok("A UID MOVE 12,14 Done")}), ""},
      {"move refused: \\Seen taken back from the set",
       Script({Ok("A UID STORE 12,14 +FLAGS.SILENT (\\Seen)"), No("A UID MOVE 12,14 Done", "No"),
               Ok("A UID STORE 12,14 -FLAGS.SILENT (\\Seen)")}),
       "failed to copy to processed folder: No"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({Script({UpToSelect(kMove), lookups, c.writes})});
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    std::vector<base::Status> marked = client->MarkBatchAsProcessed({fetched, earlier, gone});
    ASSERT_EQ(marked.size(), 3u);
    for (size_t i : {0u, 1u}) {
      if (c.error.empty()) {
        EXPECT_TRUE(marked[i]) << marked[i].error().message;
      } else {
        ASSERT_FALSE(marked[i]);
        EXPECT_EQ(marked[i].error().message, c.error);
      }
    }
    ASSERT_FALSE(marked[2]);
    EXPECT_EQ(marked[2].error().message, "email not found");
    ExpectScriptsPlayed(*fake);
  }
  // Nothing found: no write at all.
  auto fake =
      Serve({Script({UpToSelect(kMove),
                     Script({Ok("A UID FETCH 15 (ENVELOPE)"), Ok("A SEARCH CHARSET UTF-8 HEADER "
                                                                 "Message-Id <c@x>")})})});
  auto client = MustNew(FakeConfig(*fake));
  ASSERT_TRUE(client);
  std::vector<base::Status> marked = client->MarkBatchAsProcessed({gone});
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_FALSE(marked[0]);
  ExpectScriptsPlayed(*fake);
}

// What a cycle sends for a batch on a connection in use: no NOOP, no SELECT of the draft folder,
// no envelope check of messages fetched by UID, one STORE and one MOVE for the batch; after more
// than a minute idle, one NOOP before the next operation.
TEST(CycleCommandsDovecotTest, FewRoundTripsPerMessage) {
  REQUIRE_DOVECOT();
  auto server = MustStartDovecot();
  ASSERT_TRUE(server);
  WireClient wire = MustLoginWire(*server);
  ASSERT_TRUE(wire.Create("Drafts"));
  ASSERT_TRUE(wire.Create("Processed"));
  for (int i = 1; i <= 3; ++i) {
    const std::string raw = "Message-ID: <m" + std::to_string(i) +
                            "@x>\r\nFrom: a@example.org\r\nSubject: S\r\n\r\nBody\r\n";
    ASSERT_TRUE(wire.Append("INBOX", {}, raw));
  }
  auto tap = std::make_shared<Tap>();
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  ClientSeams seams;
  seams.dial = TapDialer(tap);
  seams.steady_now = [now] { return *now; };
  auto client = MustNew(DovecotConfig(*server), {}, std::move(seams));
  ASSERT_TRUE(client);

  auto listed = client->ListUnprocessedEmails();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 3u);
  auto answered = client->FindAnsweredEmails(*listed);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_TRUE(answered->empty());
  ASSERT_TRUE(client->FetchBodies(*listed));
  const size_t before = tap->written().size();
  for (const Email& e : *listed) ASSERT_TRUE(client->SaveDraft(e, "<p>reply</p>"));
  for (const base::Status& s : client->MarkBatchAsProcessed(*listed)) {
    EXPECT_TRUE(s) << s.error().message;
  }
  // The commands after the bodies were fetched, by name.
  std::vector<std::string> names;
  const std::regex command("A[0-9]+ ((UID )?[A-Z]+) .*\r?");  // not the lines of a literal
  for (const std::string& line : testsupport::SplitLines(tap->written().substr(before))) {
    std::smatch m;
    if (std::regex_match(line, m, command)) names.push_back(m[1]);
  }
  // (The LIST is the processed folder's first use on this connection.)
  EXPECT_EQ(names, (std::vector<std::string>{"APPEND", "APPEND", "APPEND", "LIST", "UID STORE",
                                             "UID MOVE"}));
  EXPECT_THAT(tap->written(), Not(HasSubstr(" NOOP\r\n")));
  // The draft folder is selected once, by the lookup before the bodies.
  EXPECT_THAT(tap->written().substr(before), Not(HasSubstr("SELECT")));
  EXPECT_THAT(tap->written(), Not(HasSubstr("(ENVELOPE)")));
  EXPECT_EQ(wire.FetchFlags("Processed")->size(), 3u);
  EXPECT_EQ(wire.FetchFlags("Drafts")->size(), 3u);

  // A minute is no idle span yet; a minute and a second is.
  *now += kIdleCheckAfter;
  ASSERT_TRUE(client->ListUnprocessedEmails());
  EXPECT_THAT(tap->written(), Not(HasSubstr(" NOOP\r\n")));
  *now += kIdleCheckAfter + std::chrono::seconds(1);
  ASSERT_TRUE(client->ListUnprocessedEmails());
  EXPECT_THAT(tap->written(), HasSubstr(" NOOP\r\n"));
}

}  // namespace
}  // namespace writes_test
}  // namespace imap
