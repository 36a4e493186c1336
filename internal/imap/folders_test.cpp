// ensureFolder: both strategies, the listing with its time limit, the CREATE outcome rules and the
// recovery boundaries, against the scripted fake server; the delimiter and an existing folder
// against a throwaway Dovecot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/imap/writes_test_support.h"

namespace imap {
namespace writes_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// `want` appear in `got` in this order, other elements between them allowed.
bool InOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const std::string& g : got) {
    if (i < want.size() && g == want[i]) ++i;
  }
  return i == want.size();
}

TEST(EnsureFolderTest, GenericStrategyTakesTheDelimiterOfTheFirstEntry) {
  // 5 000 entries: far more than ensureFolder takes plus the queue's 10 places.
  std::string many = "* LIST (\\HasChildren) \".\" INBOX\r\n";
  for (int i = 0; i < 5000; ++i) {
    many += "* LIST (\\HasNoChildren) \"/\" \"Folder " + std::to_string(i) + "\"\r\n";
  }
  struct Case {
    std::string name;
    std::string folder;
    std::string list_answer;
    std::string create;  // the CREATE line expected
    std::string path;
  };
  const std::vector<Case> cases = {
      {"dot", "Projects/Reply Drafts", "* LIST () \".\" INBOX\r\n",
       "A CREATE \"Projects.Reply Drafts\"", "Projects.Reply Drafts"},
      {"5000 entries, the first decides", "Projects/Reply Drafts", many,
       "A CREATE \"Projects.Reply Drafts\"", "Projects.Reply Drafts"},
      {"every slash, leading and trailing", "/Drafts/", "* LIST () \".\" INBOX\r\n",
       "A CREATE .Drafts.", ".Drafts."},
      {"no slash: unchanged", "Drafts", "* LIST () \".\" INBOX\r\n", "A CREATE Drafts", "Drafts"},
      {"slash", "Projects/Reply Drafts", "* LIST () \"/\" INBOX\r\n",
       "A CREATE \"Projects/Reply Drafts\"", "Projects/Reply Drafts"},
      {"NIL delimiter: fallback", "A/B", "* LIST (\\Noinferiors) NIL INBOX\r\n", "A CREATE A/B",
       "A/B"},
      {"no entry at all: fallback", "A/B", "", "A CREATE A/B", "A/B"},
      {"entry of another command in between is skipped", "A/B",
       "* 3 EXISTS\r\n* LIST () \".\" INBOX\r\n", "A CREATE A.B", "A.B"},
      {"non-ASCII name in modified UTF-7", "Entw\xC3\xBCrfe/KI", "* LIST () \".\" INBOX\r\n",
       "A CREATE Entw&APw-rfe.KI", "Entw\xC3\xBCrfe.KI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({Script(
        {Login(),
         {S::Expect("A LIST \"\" \"*\""), S::Send(c.list_answer + "$TAG OK List completed.\r\n"),
          S::Expect(c.create), S::Send("$TAG OK Create completed.\r\n")}})});
    auto session = MustSession(FakeConfig(*fake));
    ASSERT_TRUE(session);
    base::Result<std::string> path = EnsureFolder(*session, c.folder);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, c.path);
    ExpectScriptsPlayed(*fake);
  }
}

TEST(EnsureFolderTest, GenericStrategyEventsAndFields) {
  auto fake =
      Serve({Script({Login(),
                     {S::Expect("A LIST \"\" \"*\""),
                      S::Send("* LIST () \".\" INBOX\r\n* LIST () \"/\" Other\r\n"
                              "$TAG OK List completed.\r\n"),
                      S::Expect("A CREATE Projects.Replies"), S::Send("$TAG OK done\r\n")}})});
  auto session = MustSession(FakeConfig(*fake));
  ASSERT_TRUE(session);
  LogCapture log;
  ASSERT_TRUE(EnsureFolder(*session, "Projects/Replies"));
  // One task, one order: only the first entry is reported.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Ensuring folder exists (ensureFolder start)",
                                "ensureFolder: Non-Gmail server. Using generic logic.",
                                "ensureFolder: Listing mailboxes to learn the hierarchy delimiter",
                                "ensureFolder: Received mailbox from LIST",
                                "ensureFolder: Got delimiter from mailbox info",
                                "ensureFolder: LIST completed",
                                "Determined mailbox delimiter",
                                "Derived folder path using server delimiter",
                                "Attempting to create folder if it doesn't exist",
                                "Successfully created folder or it already existed",
                            }));

  using Fields = std::map<std::string, std::string>;
  const std::vector<std::pair<std::string, Fields>> fields = {
      {"Ensuring folder exists (ensureFolder start)", {{"folderNameInput", "Projects/Replies"}}},
      {"ensureFolder: Received mailbox from LIST", {{"mailboxName", "INBOX"}}},
      {"ensureFolder: Got delimiter from mailbox info", {{"delimiter", "."}}},
      {"Determined mailbox delimiter", {{"delimiter", "."}}},
      {"Derived folder path using server delimiter",
       {{"originalFolderName", "Projects/Replies"},
        {"serverDelimiter", "."},
        {"derivedFolderPath", "Projects.Replies"}}},
      {"Attempting to create folder if it doesn't exist", {{"folderPath", "Projects.Replies"}}},
      {"Successfully created folder or it already existed", {{"folderPath", "Projects.Replies"}}},
  };
  for (const auto& [msg, want] : fields) {
    const std::vector<LogLine> lines = log.Find(msg);
    ASSERT_EQ(lines.size(), 1u) << msg;
    EXPECT_EQ(lines[0].fields, want) << msg;
    EXPECT_EQ(lines[0].level, msg.starts_with("Successfully") ? "info" : "debug") << msg;
  }
  ExpectScriptsPlayed(*fake);
}

TEST(EnsureFolderTest, FallbackDelimiterEvents) {
  auto fake = Serve({Script({Login(), List("NIL"), CreateAnswered("A/B", "$TAG OK done\r\n")})});
  auto session = MustSession(FakeConfig(*fake));
  ASSERT_TRUE(session);
  LogCapture log;
  ASSERT_TRUE(EnsureFolder(*session, "A/B"));
  EXPECT_TRUE(InOrder(
      log.Messages(),
      {"ensureFolder: Got delimiter from mailbox info", "ensureFolder: LIST completed",
       "ensureFolder: Delimiter is still empty after the LIST.",
       "No delimiter returned by server, using fallback '/'", "Determined mailbox delimiter"}));
  ASSERT_EQ(log.Find("Determined mailbox delimiter").size(), 1u);
  EXPECT_EQ(log.Find("Determined mailbox delimiter")[0].fields.at("delimiter"), "/");
  ExpectScriptsPlayed(*fake);
}

TEST(EnsureFolderTest, ListFailuresSendNoCreate) {
  struct Case {
    std::string name;
    std::vector<S> list;  // the script ends there: a CREATE would be a departure
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused",
       {S::Expect("A LIST \"\" \"*\""),
        S::Send("* LIST () \".\" INBOX\r\n$TAG NO [SERVERBUG] Internal error occurred.\r\n")},
       "failed to list mailboxes to determine delimiter: Internal error occurred."},
      {"BAD",
       {S::Expect("A LIST \"\" \"*\""), S::Send("$TAG BAD Error in IMAP command\r\n")},
       "failed to list mailboxes to determine delimiter: Error in IMAP command"},
      {"connection lost",
       {S::Expect("A LIST \"\" \"*\""), S::Send("* LIST () \".\" INBOX\r\n"), S::Close()},
       "failed to list mailboxes to determine delimiter: imap: connection closed during command "
       "execution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({Script({Login(), c.list})});
    auto session = MustSession(FakeConfig(*fake));
    ASSERT_TRUE(session);
    LogCapture log;
    base::Result<std::string> path = EnsureFolder(*session, "Drafts");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, c.error);
    const std::vector<LogLine> received =
        log.Find("ensureFolder: Error received from listDone channel");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].level, "error");
    EXPECT_EQ("failed to list mailboxes to determine delimiter: " + received[0].fields.at("error"),
              c.error);
    ExpectScriptsPlayed(*fake);
  }
}

// A LIST that does not end in time: the error, and the connection counts as broken, so that the
// next operation opens a new one instead of reading the LIST's late replies. The limit bounds the
// whole command: entries that keep arriving do not extend it.
TEST(EnsureFolderTest, SlowListTimesOutAndBreaksTheConnection) {
  std::string many;
  for (int i = 0; i < 20; ++i) many += "* LIST () \"/\" \"Folder " + std::to_string(i) + "\"\r\n";
  struct Case {
    std::string name;
    std::vector<S> list;
  };
  const std::vector<Case> cases = {
      {"silent", {S::Expect("A LIST \"\" \"*\""), S::Silent()}},
      {"silent after a first entry",
       {S::Expect("A LIST \"\" \"*\""), S::Send("* LIST () \"/\" INBOX\r\n"), S::Silent()}},
      {"entries trickling in",
       {S::Expect("A LIST \"\" \"*\""), S::SendSlowly(many, 25ms), S::Silent()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({
        Script({Login(), kNoop, c.list}),
        // The next operation: no NOOP on the broken connection, a new one at once.
        Script({Login(),
                List(),
                CreateAnswered("Drafts", "$TAG OK done\r\n"),
                {S::Expect("A SELECT Drafts"), S::Send("$TAG NO [NONEXISTENT] Gone again\r\n")}}),
    });
    SessionLimits limits;
    limits.list = 200ms;
    auto tap = std::make_shared<Tap>();
    auto client = MustNewTapped(FakeConfig(*fake), tap, limits);
    ASSERT_TRUE(client);
    LogCapture log;
    base::Status first = client->SaveDraft(Email(), "reply");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message,
              "failed to ensure draft folder: Drafts, error: failed to list mailboxes to determine "
              "delimiter: client.List timeout after 30 seconds in goroutine");
    EXPECT_TRUE(first.error().IsTimeout());
    const std::vector<LogLine> timeout =
        log.Find("Timeout occurred during client.List operation in goroutine");
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_EQ(timeout[0].level, "error");
    EXPECT_TRUE(tap->latest_closed());

    base::Status second = client->SaveDraft(Email(), "reply");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "failed to select draft box 'Drafts': Gone again");
    ExpectScriptsPlayed(*fake);
    EXPECT_EQ(fake->connections(), 2);
  }
}

TEST(EnsureFolderTest, CreateOutcomes) {
  struct Case {
    std::string answer;
    std::string level;  // of the outcome event
    bool exists;        // the "likely already exists" event
  };
  const std::vector<Case> cases = {
      {"$TAG OK Create completed.\r\n", "info", false},
      {"$TAG NO [ALREADYEXISTS] Mailbox already exists\r\n", "debug", true},
      {"$TAG NO Mailbox Exists\r\n", "debug", true},
      {"$TAG BAD ALREADY EXISTS!\r\n", "debug", true},
      {"$TAG NO Folder already exIsts here\r\n", "debug", true},
      // U+0130 lower-cases to "i".
      {"$TAG NO Mailbox already ex\xC4\xB0sts\r\n", "debug", true},
      {"$TAG NO Duplicate folder name\r\n", "warning", false},
      // RFC 5530's code decides before the wording does (Courier says "Cannot create this
      // folder." of a folder that is there).
      {"$TAG NO [ALREADYEXISTS] Cannot do that\r\n", "debug", true},
      {"$TAG NO [alreadyexists] Cannot do that\r\n", "debug", true},
      {"$TAG NO [NOPERM] Permission denied\r\n", "warning", false},
  };
  struct Strategy {
    std::string server;
    std::vector<S> before_create;
    std::string success, exists, other;
  };
  const std::vector<Strategy> strategies = {
      {"127.0.0.1", List(), "Successfully created folder or it already existed",
       "Folder creation failed (likely already exists)",
       "Folder creation failed (and not 'already exists')"},
      {"imap.gmail.com",
       {},
       "ensureFolder: Gmail - Successfully created folder/label or it already existed.",
       "ensureFolder: Gmail - Folder creation failed (likely already exists).",
       "ensureFolder: Gmail - Folder creation failed (and not 'already exists')"},
  };
  for (const Strategy& strategy : strategies) {
    for (const Case& c : cases) {
      SCOPED_TRACE(strategy.server + ": " + c.answer);
      auto fake = Serve({Script(
          {Login(), strategy.before_create, CreateAnswered("Projects/Replies", c.answer)})});
      config::IMAPConfig cfg = FakeConfig(*fake);
      cfg.Server = strategy.server;
      auto session = MustSession(FakeConfig(*fake));
      ASSERT_TRUE(session);
      LogCapture log;
      base::Result<std::string> path = EnsureFolder(*session, "Projects/Replies", cfg.Server);
      ASSERT_TRUE(path) << path.error().message;
      EXPECT_EQ(*path, "Projects/Replies");
      const std::string& msg = c.level == "info" ? strategy.success
                               : c.exists        ? strategy.exists
                                                 : strategy.other;
      const std::vector<LogLine> lines = log.Find(msg);
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Messages());
      EXPECT_EQ(lines[0].level, c.level);
      if (c.level != "info") {
        EXPECT_EQ(lines[0].fields.at("folder"), "Projects/Replies");
        EXPECT_THAT(c.answer, HasSubstr(lines[0].fields.at("error")));
        EXPECT_THAT(lines[0].fields.at("error"), Not(HasSubstr("[")));
      }
      ExpectScriptsPlayed(*fake);
    }
  }
}

TEST(EnsureFolderTest, GmailStrategy) {
  struct Case {
    std::string server;
    std::string folder;
    std::vector<S> commands;  // after the login; the script ends there
  };
  const std::vector<S> none;
  const std::vector<Case> cases = {
      {"imap.gmail.com", "[Gmail]/Drafts", none},
      {"imap.gmail.com", "INBOX", none},
      {"IMAP.Gmail.COM", "[Gmail]/Sent Mail", none},
      {"\xC4\xB0MAP.GMAIL.COM", "INBOX", none},
      // Other letter case: not a system folder. (INBOX in any case travels as INBOX.)
      {"imap.gmail.com", "Inbox", CreateAnswered("INBOX", "$TAG NO [ALREADYEXISTS] Duh\r\n")},
      {"imap.gmail.com", "[gmail]/Drafts",
       CreateAnswered("\"[gmail]/Drafts\"", "$TAG OK done\r\n")},
      {"imap.gmail.com", "Projects/Replies",
       CreateAnswered("Projects/Replies", "$TAG OK done\r\n")},
      // Anything but the host name in another case is a generic server.
      {"imap.gmail.com.", "INBOX", Script({List(), CreateAnswered("INBOX", "$TAG OK\r\n")})},
      {" imap.gmail.com", "INBOX", Script({List(), CreateAnswered("INBOX", "$TAG OK\r\n")})},
      {"imap.googlemail.com", "[Gmail]/Drafts",
       Script({List(), CreateAnswered("\"[Gmail]/Drafts\"", "$TAG OK\r\n")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.folder);
    auto fake = Serve({Script({Login(), c.commands})});
    config::IMAPConfig cfg = FakeConfig(*fake);
    cfg.Server = c.server;
    auto session = MustSession(FakeConfig(*fake));
    ASSERT_TRUE(session);
    LogCapture log;
    base::Result<std::string> path = EnsureFolder(*session, c.folder, cfg.Server);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, c.folder);
    ExpectScriptsPlayed(*fake);
    if (c.commands.empty()) {
      EXPECT_EQ(log.Messages(),
                (std::vector<std::string>{
                    "Ensuring folder exists (ensureFolder start)",
                    "ensureFolder: Detected Gmail server. Using Gmail-specific logic.",
                    "ensureFolder: Gmail - folder path set",
                    "ensureFolder: Gmail - Skipping CREATE for system folder."}));
      const std::vector<LogLine> set = log.Find("ensureFolder: Gmail - folder path set");
      ASSERT_EQ(set.size(), 1u);
      EXPECT_EQ(set[0].fields,
                (std::map<std::string, std::string>{{"folderName", c.folder},
                                                    {"assumedDelimiter", "/"},
                                                    {"derivedFolderPath", c.folder}}));
    }
  }
}

TEST(EnsureFolderTest, TwoCallsListAndCreateTwice) {
  auto fake =
      Serve({Script({Login(), List("\".\""), CreateAnswered("A.B", "$TAG OK\r\n"), List("\".\""),
                     CreateAnswered("A.B", "$TAG NO [ALREADYEXISTS] exists\r\n")})});
  auto session = MustSession(FakeConfig(*fake));
  ASSERT_TRUE(session);
  for (int i = 0; i < 2; ++i) {
    base::Result<std::string> path = EnsureFolder(*session, "A/B");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, "A.B");
  }
  ExpectScriptsPlayed(*fake);
}

// An unexpected failure (here thrown by the transport as a command goes out) is caught at the
// boundary of the step it happens in, and the connection is given up.
TEST(EnsureFolderTest, RecoveryBoundaries) {
  struct Case {
    std::string command;  // the write that throws
    bool std_exception;
    std::vector<S> before;  // what the server sees of ensureFolder before that
    std::string error;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"CREATE", true, List(), "panic in ensureFolder: boom", "Panic occurred in ensureFolder"},
      {"CREATE", false, List(), "panic in ensureFolder: unknown exception",
       "Panic occurred in ensureFolder"},
      {"LIST",
       true,
       {},
       "failed to list mailboxes to determine delimiter: panic in List goroutine: boom",
       "Panic occurred in ensureFolder's List goroutine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto fake = Serve({Script({Login(), c.before})});
    auto tap = std::make_shared<Tap>();
    auto session = MustSession(FakeConfig(*fake), TapDialer(tap));
    ASSERT_TRUE(session);
    tap->on_write = [&c](std::string_view bytes) -> base::Status {
      if (bytes.find(" " + c.command + " ") == std::string_view::npos) return base::Ok();
      if (c.std_exception) throw std::runtime_error("boom");
      throw 42;
    };
    LogCapture log;
    base::Result<std::string> path = EnsureFolder(*session, "Drafts");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, c.error);
    const std::vector<LogLine> lines = log.Find(c.event);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].fields, (std::map<std::string, std::string>{
                                   {"panic", c.std_exception ? "boom" : "unknown exception"},
                                   {"folderName", "Drafts"}}));
    EXPECT_TRUE(tap->latest_closed());
    EXPECT_FALSE(session->usable());
    ExpectScriptsPlayed(*fake);
  }
}

// ---- Dovecot ----------------------------------------------------------------------------------

TEST(EnsureFolderDovecotTest, DottedHierarchyAndExistingFolder) {
  REQUIRE_DOVECOT();
  struct Case {
    char separator;
    std::string path;
  };
  for (const Case& c : {Case{'.', "Projects.Reply Drafts"}, Case{'/', "Projects/Reply Drafts"}}) {
    SCOPED_TRACE(c.separator);
    DovecotOptions options;
    options.separator = c.separator;
    auto server = MustStartDovecot(options);
    ASSERT_TRUE(server);
    auto session = MustSession(DovecotConfig(*server));
    ASSERT_TRUE(session);
    LogCapture log;
    for (int call = 0; call < 2; ++call) {
      base::Result<std::string> path = EnsureFolder(*session, "Projects/Reply Drafts");
      ASSERT_TRUE(path) << path.error().message;
      EXPECT_EQ(*path, c.path);
    }
    WireClient wire = MustLoginWire(*server);
    auto boxes = wire.ListMailboxes();
    ASSERT_TRUE(boxes) << boxes.error().message;
    std::vector<std::string> names;
    for (const auto& box : *boxes) {
      names.push_back(box.name);
      EXPECT_EQ(box.delimiter, std::string(1, c.separator));
    }
    EXPECT_THAT(names, Contains("INBOX"));
    EXPECT_THAT(names, Contains(c.path));
    // The second CREATE was refused as existing: a debug event, nothing louder.
    ASSERT_EQ(log.Find("Successfully created folder or it already existed").size(), 1u);
    const std::vector<LogLine> exists = log.Find("Folder creation failed (likely already exists)");
    ASSERT_EQ(exists.size(), 1u);
    EXPECT_EQ(exists[0].level, "debug");
    EXPECT_EQ(exists[0].fields.at("folder"), c.path);
    // Dovecot adds its timing: "Mailbox already exists (0.001 + 0.000 secs)."
    EXPECT_THAT(exists[0].fields.at("error"), ::testing::StartsWith("Mailbox already exists"));
    for (const LogLine& line : log.Lines())
      EXPECT_THAT(line.level, ::testing::AnyOf("debug", "info"));
  }
}

}  // namespace
}  // namespace writes_test
}  // namespace imap
