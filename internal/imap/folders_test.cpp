// ensureFolder: both strategies, the listing task with its limits and queues, the CREATE outcome
// rules and the recovery boundaries, against the scripted fake server; the delimiter and an
// existing folder against a throwaway Dovecot.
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
using Peer = IMAPClientTestPeer;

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
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    base::Result<std::string> path = Peer::EnsureFolder(*client, c.folder);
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
  auto client = MustNew(FakeConfig(*fake));
  ASSERT_TRUE(client);
  LogCapture log;
  ASSERT_TRUE(Peer::EnsureFolder(*client, "Projects/Replies"));
  const std::vector<std::string> messages = log.Messages();
  // The two tasks' events interleave in any way; each task's own come in order.
  EXPECT_TRUE(InOrder(
      messages,
      {"Ensuring folder exists (ensureFolder start)",
       "ensureFolder: Non-Gmail server. Using generic logic.",
       "ensureFolder: Creating channels mailboxes and listDone",
       "ensureFolder: Channels created. Attempting to start List goroutine",
       "ensureFolder: List goroutine launched.",
       "ensureFolder: Attempting to range over mailboxes channel",
       "ensureFolder: Received mailbox from channel",
       "ensureFolder: Got delimiter from mailbox info",
       "ensureFolder: Finished ranging over mailboxes. Attempting to read from listDone channel "
       "with timeout",
       "ensureFolder: Successfully read from listDone channel.", "Determined mailbox delimiter",
       "Derived folder path using server delimiter",
       "Attempting to create folder if it doesn't exist",
       "Successfully created folder or it already existed"}))
      << ::testing::PrintToString(messages);
  EXPECT_TRUE(
      InOrder(messages, {"ensureFolder: List goroutine started",
                         "ensureFolder: List goroutine: Entering select for client.List or timeout",
                         "ensureFolder: List goroutine: client.List call completed and sent to "
                         "listDone",
                         "ensureFolder: List goroutine finished"}))
      << ::testing::PrintToString(messages);
  EXPECT_EQ(messages.size(), 18u) << ::testing::PrintToString(messages);

  using Fields = std::map<std::string, std::string>;
  const std::vector<std::pair<std::string, Fields>> fields = {
      {"Ensuring folder exists (ensureFolder start)", {{"folderNameInput", "Projects/Replies"}}},
      {"ensureFolder: Received mailbox from channel", {{"mailboxName", "INBOX"}}},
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
  auto client = MustNew(FakeConfig(*fake));
  ASSERT_TRUE(client);
  LogCapture log;
  ASSERT_TRUE(Peer::EnsureFolder(*client, "A/B"));
  EXPECT_TRUE(InOrder(
      log.Messages(),
      {"ensureFolder: Got delimiter from mailbox info",
       "ensureFolder: Successfully read from listDone channel.",
       "ensureFolder: Delimiter is still empty after processing listDone and "
       "mailboxes.",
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
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    LogCapture log;
    base::Result<std::string> path = Peer::EnsureFolder(*client, "Drafts");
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
// next operation opens a new one instead of queueing behind the LIST or reading its late replies.
TEST(EnsureFolderTest, SilentListTimesOutAndBreaksTheConnection) {
  struct Case {
    std::string name;
    std::chrono::milliseconds list_limit, list_done_limit;
    std::vector<S> list;
    std::string error;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"the listing task's limit",
       200ms,
       35s,
       {S::Expect("A LIST \"\" \"*\""), S::Silent()},
       "failed to ensure draft folder: Drafts, error: failed to list mailboxes to determine "
       "delimiter: client.List timeout after 30 seconds in goroutine",
       "Timeout occurred during client.List operation in goroutine"},
      {"ensureFolder's limit, after a first entry",
       30s,
       200ms,
       {S::Expect("A LIST \"\" \"*\""), S::Send("* LIST () \"/\" INBOX\r\n"), S::Silent()},
       "failed to ensure draft folder: Drafts, error: timeout waiting for LIST operation to "
       "complete",
       "ensureFolder: Timeout waiting for listDone channel"},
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
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    Peer::SetListLimits(*client, c.list_limit, c.list_done_limit);
    LogCapture log;
    base::Status first = client->SaveDraft(Email(), "reply");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, c.error);
    const std::vector<LogLine> timeout = log.Find(c.event);
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_EQ(timeout[0].level, "error");
    EXPECT_FALSE(Peer::Connection(*client)->usable());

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
      auto client = Peer::ConnectTo(cfg, fake->host(), fake->port());
      ASSERT_TRUE(client);
      LogCapture log;
      base::Result<std::string> path = Peer::EnsureFolder(*client, "Projects/Replies");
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
    auto client = Peer::ConnectTo(cfg, fake->host(), fake->port());
    ASSERT_TRUE(client);
    LogCapture log;
    base::Result<std::string> path = Peer::EnsureFolder(*client, c.folder);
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
  auto client = MustNew(FakeConfig(*fake));
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    base::Result<std::string> path = Peer::EnsureFolder(*client, "A/B");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, "A.B");
  }
  ExpectScriptsPlayed(*fake);
}

TEST(EnsureFolderTest, RecoveryBoundaries) {
  struct Case {
    std::string where;
    bool std_exception;
    std::string error;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"ensureFolder", true, "panic in ensureFolder: boom", "Panic occurred in ensureFolder"},
      {"ensureFolder", false, "panic in ensureFolder: unknown exception",
       "Panic occurred in ensureFolder"},
      {"List goroutine", true,
       "failed to list mailboxes to determine delimiter: panic in List goroutine: boom",
       "Panic occurred in ensureFolder's List goroutine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    auto fake = Serve({Script({Login()})});  // no command reaches the server
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    Peer::SetFaultPoint(*client, [&c](std::string_view where) {
      if (where != c.where) return;
      if (c.std_exception) throw std::runtime_error("boom");
      throw 42;
    });
    LogCapture log;
    base::Result<std::string> path = Peer::EnsureFolder(*client, "Drafts");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, c.error);
    const std::vector<LogLine> lines = log.Find(c.event);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].fields, (std::map<std::string, std::string>{
                                   {"panic", c.std_exception ? "boom" : "unknown exception"},
                                   {"folderName", "Drafts"}}));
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
    auto server = MustStart(options);
    ASSERT_TRUE(server);
    auto client = MustNew(DovecotConfig(*server));
    ASSERT_TRUE(client);
    LogCapture log;
    for (int call = 0; call < 2; ++call) {
      base::Result<std::string> path = Peer::EnsureFolder(*client, "Projects/Reply Drafts");
      ASSERT_TRUE(path) << path.error().message;
      EXPECT_EQ(*path, c.path);
    }
    WireClient wire = MustWire(*server);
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
