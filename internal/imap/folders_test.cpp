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
  // Matching is greedy: i counts the wanted strings found so far and moves on only when the next
  // one turns up. With want {a, b}, got {a, x, b} takes i from 0 to 1, 1 and 2, which is a match,
  // while {b, a} ends at 1 and fails. An empty want matches any list, and a string wanted twice
  // must occur twice.
  size_t i = 0;
  for (const std::string& g : got) {
    // The bound is tested before want[i] is read, because got may go on after the last wanted
    // string has been found, and i is then one past the end.
    if (i < want.size() && g == want[i]) ++i;
  }
  return i == want.size();
}

// These are pure string rules, so no session or server is involved. A change to DeriveFolderPath
// changes where folders land on real servers, so each row is a contract and not just an example.
TEST(EnsureFolderTest, DerivedPaths) {
  struct Case {
    std::string folder, prefix, delimiter, path;
  };
  // The rows fix an order of steps: the "/" becomes the delimiter first and the prefix is compared
  // afterwards. "INBOX/Projects/Reply Drafts" with "INBOX." turns into "INBOX.Projects.Reply
  // Drafts", which then starts with the prefix and stays. Compared before the replacement it would
  // not match and would get the prefix twice. Leading and trailing separators survive, and a
  // delimiter of several characters such as "::" is put in whole.
  const std::vector<Case> cases = {
      {"Projects/Reply Drafts", "", "/", "Projects/Reply Drafts"},
      {"Projects/Reply Drafts", "", ".", "Projects.Reply Drafts"},
      {"/Drafts/", "", ".", ".Drafts."},
      {"/Drafts/", "", "::", "::Drafts::"},
      {"Drafts", "", ".", "Drafts"},
      // A personal namespace with a prefix (Courier, Cyrus without altnamespace).
      {"Projects/Reply Drafts", "INBOX.", ".", "INBOX.Projects.Reply Drafts"},
      {"Drafts", "INBOX/", "/", "INBOX/Drafts"},
      // Written with the prefix already: as it is, in the server's delimiter.
      {"INBOX/Projects/Reply Drafts", "INBOX.", ".", "INBOX.Projects.Reply Drafts"},
      {"INBOX.Drafts", "INBOX.", ".", "INBOX.Drafts"},
      {"inbox/Drafts", "INBOX.", ".", "inbox.Drafts"},
      // INBOX itself never gets the prefix; a name that merely starts like it does.
      {"INBOX", "INBOX.", ".", "INBOX"},
      {"Inbox", "INBOX.", ".", "Inbox"},
      {"INBOXES", "INBOX.", ".", "INBOX.INBOXES"},
      {"Work/Done", "#mail/", "/", "#mail/Work/Done"},
      {"#Mail/Done", "#mail/", "/", "#mail/#Mail/Done"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeriveFolderPath(c.folder, c.prefix, c.delimiter), c.path)
        << c.folder << " with " << c.prefix << " " << c.delimiter;
  }
  // The result is the standard spelling whatever case went in. The whole name has to match:
  // "\Drafts/Old" is an ordinary name although it begins with an attribute, and so is "Drafts"
  // without the backslash.
  EXPECT_EQ(SpecialUseName("\\drafts"), "\\Drafts");
  EXPECT_EQ(SpecialUseName("\\All"), "\\All");
  EXPECT_EQ(SpecialUseName("Drafts"), std::nullopt);
  EXPECT_EQ(SpecialUseName("\\Drafts/Old"), std::nullopt);
}

// Each case plays the full generic sequence for a missing folder: the root LIST that yields the
// delimiter, the LIST of the exact path, then CREATE. The path in the last two commands is built
// from the answer to the first, so a wrongly read delimiter shows up as a wrong command as well as
// a wrong result.
TEST(EnsureFolderTest, GenericStrategyLearnsTheDelimiterFromTheRoot) {
  struct Case {
    std::string name;
    std::string folder;
    // The tagged OK is added when the script is built, so an empty string here means a LIST that
    // succeeded with no entries, which is not an error and leads to the "/" fallback.
    std::string root_answer;  // untagged answers to LIST "" ""
    // This differs from the returned path in encoding only: a name with a space is quoted, and
    // non-ASCII letters travel in modified UTF-7. For "Entwürfe/KI" the commands carry
    // Entw&APw-rfe.KI while the caller gets the UTF-8 name with the "." delimiter.
    std::string wire_path;    // as LIST and CREATE send it
    std::string path;
  };
  const std::vector<Case> cases = {
      {"dot", "Projects/Reply Drafts", "* LIST (\\Noselect) \".\" \"\"\r\n",
       "\"Projects.Reply Drafts\"", "Projects.Reply Drafts"},
      {"slash", "Projects/Reply Drafts", "* LIST (\\Noselect) \"/\" \"\"\r\n",
       "\"Projects/Reply Drafts\"", "Projects/Reply Drafts"},
      {"NIL delimiter: fallback", "A/B", "* LIST (\\Noselect) NIL \"\"\r\n", "A/B", "A/B"},
      {"no entry at all: fallback", "A/B", "", "A/B", "A/B"},
      {"entry of another command in between is skipped", "A/B",
       "* 3 EXISTS\r\n* LIST (\\Noselect) \".\" \"\"\r\n", "A.B", "A.B"},
      {"non-ASCII name in modified UTF-7", "Entw\xC3\xBCrfe/KI",
       "* LIST (\\Noselect) \".\" \"\"\r\n", "Entw&APw-rfe.KI", "Entw\xC3\xBCrfe.KI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({Script(
        {Login(),
         {S::Expect("A LIST \"\" \"\""), S::Send(c.root_answer + "$TAG OK List completed.\r\n")},
         Look(c.wire_path),
         CreateAnswered(c.wire_path, "$TAG OK Create completed.\r\n")})});
    auto session = MustSession(FakeConfig(*fake));
    // A failed ASSERT leaves the whole test function, so the remaining cases do not run. It guards
    // what the next lines dereference; plain comparisons use EXPECT, which lets the loop go on.
    ASSERT_TRUE(session);
    base::Result<std::string> path = EnsureFolder(*session, c.folder);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, c.path);
    ExpectScriptsPlayed(*fake);
  }
}

// Where the server has NAMESPACE, its personal namespace gives the prefix and the delimiter; a
// server that has none, or refuses the command, is asked for its root as any other.
TEST(EnsureFolderTest, PersonalNamespace) {
  struct Case {
    std::string name;
    std::string folder;
    // A list of steps and not a single answer, because some cases need two commands: a NAMESPACE
    // that gives nothing usable, followed by the root LIST.
    std::vector<S> layout;  // the commands that learn the layout
    std::string wire_path;
    std::string path;
  };
  // Wraps an untagged answer in a NAMESPACE command that ends in OK. The refused case cannot use
  // it, since there the tagged line itself is the point.
  const auto ns = [](const std::string& answer) {
    return std::vector<S>{S::Expect("A NAMESPACE"),
                          S::Send(answer + "$TAG OK Namespace completed.\r\n")};
  };
  // Only the first personal namespace counts; the shared ones and any second personal one are
  // ignored. A NIL delimiter does not send the client to the root LIST: the prefix is kept and "/"
  // fills in, so "A/B" becomes "INBOX." plus "A/B". A NIL personal namespace, a BAD or an answer
  // that is not a list of pairs does lead to the root LIST, whose "." then gives "A.B" without a
  // prefix.
  const std::vector<Case> cases = {
      {"INBOX. prefix", "Projects/Reply Drafts", ns("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\n"),
       "\"INBOX.Projects.Reply Drafts\"", "INBOX.Projects.Reply Drafts"},
      {"already prefixed", "INBOX/Projects/Reply Drafts",
       ns("* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\"))\r\n"),
       "\"INBOX.Projects.Reply Drafts\"", "INBOX.Projects.Reply Drafts"},
      {"INBOX/ prefix", "Done", ns("* NAMESPACE ((\"INBOX/\" \"/\")) NIL NIL\r\n"), "INBOX/Done",
       "INBOX/Done"},
      {"empty prefix", "A/B", ns("* NAMESPACE ((\"\" \".\")) NIL NIL\r\n"), "A.B", "A.B"},
      {"the first personal namespace decides", "A/B",
       ns("* NAMESPACE ((\"\" \"/\")(\"#mh/\" \"/\")) NIL NIL\r\n"), "A/B", "A/B"},
      {"flat namespace: fallback", "A/B", ns("* NAMESPACE ((\"INBOX.\" NIL)) NIL NIL\r\n"),
       "INBOX.A/B", "INBOX.A/B"},
      {"no personal namespace: the root", "A/B",
       testsupport::Script({ns("* NAMESPACE NIL NIL ((\"\" \"/\"))\r\n"), List("\".\"")}), "A.B",
       "A.B"},
      {"NAMESPACE refused: the root", "A/B",
       testsupport::Script(
           {{S::Expect("A NAMESPACE"), S::Send("$TAG BAD Unknown command\r\n")}, List("\".\"")}),
       "A.B", "A.B"},
      {"unreadable answer: the root", "A/B",
       testsupport::Script({ns("* NAMESPACE (\"INBOX.\") NIL NIL\r\n"), List("\".\"")}), "A.B",
       "A.B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capability list given to Login is what makes the client ask for NAMESPACE. The other
    // tests that log in without it go straight to LIST.
    auto fake = Serve({Script({Login("IMAP4rev1 NAMESPACE"), c.layout, Look(c.wire_path),
                               CreateAnswered(c.wire_path, "$TAG OK Create completed.\r\n")})});
    auto session = MustSession(FakeConfig(*fake));
    ASSERT_TRUE(session);
    base::Result<std::string> path = EnsureFolder(*session, c.folder);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, c.path);
    ExpectScriptsPlayed(*fake);
  }
}

// A folder is created only when the LIST of its exact path shows no folder one can select.
TEST(EnsureFolderTest, ExistingFolderIsNotCreated) {
  struct Case {
    std::string name;
    std::string entries;  // the answer to LIST "" Drafts
    bool create;
  };
  // An entry for the path is not enough. \Noselect and \NonExistent describe a level in the tree
  // that cannot hold messages, so CREATE still follows. The name must also match in case: an entry
  // "drafts" says nothing about "Drafts".
  const std::vector<Case> cases = {
      {"listed", "* LIST (\\HasNoChildren) \"/\" Drafts\r\n", false},
      {"listed with a special use", "* LIST (\\HasNoChildren \\Drafts) \"/\" \"Drafts\"\r\n",
       false},
      {"missing", "", true},
      {"a level without a folder", "* LIST (\\Noselect \\HasChildren) \"/\" Drafts\r\n", true},
      {"nonexistent", "* LIST (\\NonExistent) \"/\" Drafts\r\n", true},
      {"another name only", "* LIST () \"/\" drafts\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the folder is there, so the script then ends with the LIST and a CREATE
    // would have no step to match.
    std::vector<S> create;
    if (c.create) create = CreateAnswered("Drafts", "$TAG OK done\r\n");
    auto fake = Serve({Script({Login(), List(), Look("Drafts", c.entries), create})});
    auto session = MustSession(FakeConfig(*fake));
    ASSERT_TRUE(session);
    LogCapture log;
    base::Result<std::string> path = EnsureFolder(*session, "Drafts");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, "Drafts");
    // The event is tied to the decision: it is logged once when the LIST settles the matter and
    // not at all when a CREATE follows, even if the LIST did return an entry.
    EXPECT_EQ(log.Find("ensureFolder: Folder exists").size(), c.create ? 0u : 1u);
    ExpectScriptsPlayed(*fake);
  }
}

TEST(EnsureFolderTest, GenericStrategyEventsAndFields) {
  auto fake = Serve({Script({Login(), List("\".\""), Look("Projects.Replies"),
                             CreateAnswered("Projects.Replies", "$TAG OK done\r\n")})});
  auto session = MustSession(FakeConfig(*fake));
  ASSERT_TRUE(session);
  LogCapture log;
  ASSERT_TRUE(EnsureFolder(*session, "Projects/Replies"));
  // The whole log is compared, in order, so an added, dropped or reworded event fails here.
  // Finding the folder missing has no event of its own: after the derived path comes the attempt
  // to create.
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
  // Each map is compared as a whole, so an additional field fails just as a missing one does. The
  // mailboxName of the root entry is empty because LIST "" "" names the root and not a folder.
  const std::vector<std::pair<std::string, Fields>> fields = {
      {"Ensuring folder exists (ensureFolder start)", {{"folderNameInput", "Projects/Replies"}}},
      {"ensureFolder: Received mailbox from LIST", {{"mailboxName", ""}}},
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
    // Exactly one line per message is required before lines[0] is read, which also catches an
    // event logged twice.
    ASSERT_EQ(lines.size(), 1u) << msg;
    EXPECT_EQ(lines[0].fields, want) << msg;
    // Only the final outcome is worth info; the steps that lead to it stay at debug.
    EXPECT_EQ(lines[0].level, msg.starts_with("Successfully") ? "info" : "debug") << msg;
  }
  ExpectScriptsPlayed(*fake);
}

TEST(EnsureFolderTest, FallbackDelimiterEvents) {
  // The NIL is the delimiter in the root entry, so the LIST does return an entry but one without a
  // usable delimiter.
  auto fake = Serve({Script({Login(), ResolveMissing("A/B", "$TAG OK done\r\n", "NIL")})});
  auto session = MustSession(FakeConfig(*fake));
  ASSERT_TRUE(session);
  LogCapture log;
  ASSERT_TRUE(EnsureFolder(*session, "A/B"));
  // The "Got delimiter" event comes up even for a NIL delimiter, since it marks the entry and not
  // a usable value. The emptiness is noticed after the LIST has completed, and only then does the
  // fallback step in. Events between these are left open here, unlike in the exact comparison of
  // the previous test.
  EXPECT_TRUE(InOrder(
      log.Messages(),
      {"ensureFolder: Got delimiter from mailbox info", "ensureFolder: LIST completed",
       "ensureFolder: Delimiter is still empty after the LIST.",
       "No delimiter returned by server, using fallback '/'", "Determined mailbox delimiter"}));
  ASSERT_EQ(log.Find("Determined mailbox delimiter").size(), 1u);
  // The value logged is the one in use after the fallback, not the empty one the server sent.
  EXPECT_EQ(log.Find("Determined mailbox delimiter")[0].fields.at("delimiter"), "/");
  ExpectScriptsPlayed(*fake);
}

TEST(EnsureFolderTest, ListFailuresSendNoCreate) {
  struct Case {
    std::string name;
    std::vector<S> list;  // the script ends there: a CREATE would be a departure
    std::string error;
    // True for failures of the root LIST only. A failure on the exact path is returned to the
    // caller without this event, because the delimiter is known by then.
    bool delimiter_event;  // "ensureFolder: Error received from listDone channel"
  };
  const std::string kRoot = "failed to list mailboxes to determine delimiter: ";
  // In the first and third cases an entry with a "." delimiter has already arrived when the
  // command fails. It must not be used: the outcome of the LIST decides, not what came before it.
  // The response code is left out of the error, so "NO [SERVERBUG] Internal error occurred." is
  // reported as "Internal error occurred."
  const std::vector<Case> cases = {
      {"root refused",
       {S::Expect("A LIST \"\" \"\""),
        S::Send("* LIST () \".\" \"\"\r\n$TAG NO [SERVERBUG] Internal error occurred.\r\n")},
       kRoot + "Internal error occurred.",
       true},
      {"root BAD",
       {S::Expect("A LIST \"\" \"\""), S::Send("$TAG BAD Error in IMAP command\r\n")},
       kRoot + "Error in IMAP command",
       true},
      {"connection lost during the root",
       {S::Expect("A LIST \"\" \"\""), S::Send("* LIST () \".\" \"\"\r\n"), S::Close()},
       kRoot + "imap: connection closed during command execution",
       true},
      {"exact path refused",
       Script({List(), {S::Expect("A LIST \"\" Drafts"), S::Send("$TAG NO Not now\r\n")}}),
       "failed to list folder Drafts: Not now", false},
      {"connection lost during the exact path",
       Script({List(), {S::Expect("A LIST \"\" Drafts"), S::Close()}}),
       "failed to list folder Drafts: imap: connection closed during command execution", false},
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
    ASSERT_EQ(received.size(), c.delimiter_event ? 1u : 0u);
    if (c.delimiter_event) {
      EXPECT_EQ(received[0].level, "error");
      // The log field holds the bare cause and the returned error adds the prefix, so the two must
      // join to the full message.
      EXPECT_EQ(kRoot + received[0].fields.at("error"), c.error);
    }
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
  // The time can run out in either LIST: the first three cases stall in the one for the root, the
  // last in the one for the exact path, after the delimiter is known. Both must give up the
  // connection in the same way.
  const std::vector<Case> cases = {
      {"silent", {S::Expect("A LIST \"\" \"\""), S::Silent()}},
      {"silent after a first entry",
       {S::Expect("A LIST \"\" \"\""), S::Send("* LIST () \"/\" \"\"\r\n"), S::Silent()}},
      {"entries trickling in",
       {S::Expect("A LIST \"\" \"\""), S::SendSlowly(many, 25ms), S::Silent()}},
      {"silent on the exact path",
       Script({List(), {S::Expect("A LIST \"\" Drafts"), S::Silent()}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One script per connection. The first starts with a NOOP because SaveDraft probes a
    // connection it already holds. The second resolves from the root again, since what was learnt
    // about the layout belongs to the connection that was dropped.
    auto fake = Serve({
        Script({Login(), kNoop, c.list}),
        // The next operation: no NOOP on the broken connection, a new one at once.
        Script({Login(),
                ResolveMissing("Drafts", "$TAG OK done\r\n"),
                {S::ExpectGlob("A APPEND Drafts (\\Draft) * {*}"),
                 S::Send("$TAG NO [NOPERM] Gone again\r\n")}}),
    });
    SessionLimits limits;
    // Short enough to keep the test quick. The error still speaks of 30 seconds, because that
    // wording is fixed text and not computed from the limit.
    limits.list = 200ms;
    auto tap = std::make_shared<Tap>();
    auto client = MustNewTapped(FakeConfig(*fake), tap, limits);
    ASSERT_TRUE(client);
    LogCapture log;
    base::Status first = client->SaveDraft(Email(), "reply");
    ASSERT_FALSE(first);
    EXPECT_THAT(first.error().message,
                ::testing::AnyOf("failed to ensure draft folder: Drafts, error: failed to list "
                                 "mailboxes to determine delimiter: client.List timeout after 30 "
                                 "seconds in goroutine",
                                 "failed to ensure draft folder: Drafts, error: failed to list "
                                 "folder Drafts: client.List timeout after 30 seconds in "
                                 "goroutine"));
    // The error has been wrapped with the folder name by now and must still be recognisable as a
    // timeout, not only by its text.
    EXPECT_TRUE(first.error().IsTimeout());
    const std::vector<LogLine> timeout =
        log.Find("Timeout occurred during client.List operation in goroutine");
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_EQ(timeout[0].level, "error");
    // Closing is what protects the next command: on a connection left open, the late replies of
    // the abandoned LIST would be read as answers to something else.
    EXPECT_TRUE(tap->latest_closed());

    base::Status second = client->SaveDraft(Email(), "reply");
    ASSERT_FALSE(second);
    // The scripted APPEND is refused on purpose. Its error can only come from a call that got past
    // resolving the folder, which shows that the second attempt really worked on the new
    // connection. [NOPERM] does not mean a missing folder, so nothing is resolved again.
    EXPECT_EQ(second.error().message, "failed to append draft to 'Drafts': Gone again");
    ExpectScriptsPlayed(*fake);
    EXPECT_EQ(fake->connections(), 2);
  }
}

// No answer to CREATE makes the call fail: the path comes back in each case, and only the event
// and its level tell the outcomes apart. A folder that really could not be made therefore surfaces
// later, when a command uses it.
TEST(EnsureFolderTest, CreateOutcomes) {
  struct Case {
    std::string answer;
    std::string level;  // of the outcome event
    bool exists;        // the "likely already exists" event
  };
  // The code is looked at first, in any case, then the wording. "Mailbox Exists" counts although
  // "already" is missing, and so does a BAD, so the kind of refusal plays no part. "Duplicate
  // folder name" means the same to a reader but has neither the code nor the word, so it stays a
  // warning.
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
    // Empty for Gmail, which gets its CREATE without any LIST before it, as the name is used as it
    // stands.
    std::vector<S> before_create;
    std::string success, exists, other;
  };
  const std::vector<Strategy> strategies = {
      {"127.0.0.1", Script({List(), Look("Projects/Replies")}),
       "Successfully created folder or it already existed",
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
      // Only the name handed to EnsureFolder picks the strategy. The session itself is opened with
      // an unchanged config, so it still connects to the fake and not to the host named here.
      cfg.Server = strategy.server;
      auto session = MustSession(FakeConfig(*fake));
      ASSERT_TRUE(session);
      LogCapture log;
      base::Result<std::string> path = EnsureFolder(*session, "Projects/Replies", cfg.Server);
      ASSERT_TRUE(path) << path.error().message;
      EXPECT_EQ(*path, "Projects/Replies");
      // The level separates success from refusal, then the flag separates the two refusals. An
      // answer with [NOPERM] has level "warning" and exists false, so it picks the "not 'already
      // exists'" message.
      const std::string& msg = c.level == "info" ? strategy.success
                               : c.exists        ? strategy.exists
                                                 : strategy.other;
      const std::vector<LogLine> lines = log.Find(msg);
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Messages());
      EXPECT_EQ(lines[0].level, c.level);
      if (c.level != "info") {
        EXPECT_EQ(lines[0].fields.at("folder"), "Projects/Replies");
        // The logged text has to be a piece of the server's own line, so the lower-casing done for
        // the comparison must not leak into the log. The next check makes sure the bracketed code
        // is cut off: "[NOPERM] Permission denied" is logged as "Permission denied".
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
  // The two comparisons have opposite rules. The host matches in any case, even with U+0130 for
  // the "I", but must otherwise be exact: a trailing dot or a leading space makes it a generic
  // server. The folder names match in exact case, so "[gmail]/Drafts" is an ordinary label and
  // gets a CREATE.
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
      // (and INBOX, which always exists, is neither looked up nor created there).
      {"imap.gmail.com.", "INBOX", List()},
      {" imap.gmail.com", "INBOX", List()},
      {"imap.googlemail.com", "[Gmail]/Drafts",
       ResolveMissing("\"[Gmail]/Drafts\"", "$TAG OK\r\n")},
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
    // The configured spelling is returned untouched, also for "Inbox", whose CREATE goes out as
    // INBOX and is refused.
    EXPECT_EQ(*path, c.folder);
    ExpectScriptsPlayed(*fake);
    // An empty script marks Gmail's own folders. For these the log is the only evidence of the
    // path taken, so it is compared in full.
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

// The dry run on Gmail: its own folders without a command, any other label looked up by the exact
// LIST and reported, never created: the fake must see exactly the scripted commands.
TEST(EnsureFolderTest, GmailDryRun) {
  struct Case {
    std::string folder;
    std::vector<S> commands;
    bool exists;
  };
  // The last two rows ask for the same label and differ only in the LIST answer, so that answer
  // alone decides exists. The real run sends no LIST on Gmail and lets CREATE find out; the dry
  // run may not create, so it has to look.
  const std::vector<Case> cases = {
      {"[Gmail]/Drafts", {}, true},
      {"INBOX", {}, true},
      {"Projects/Replies", Look("Projects/Replies"), false},
      {"Projects/Replies", Look("Projects/Replies", "* LIST () \"/\" Projects/Replies\r\n"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + (c.exists ? " (there)" : " (missing)"));
    auto fake = Serve({Script({Login(), c.commands})});
    auto session = MustSession(FakeConfig(*fake));
    ASSERT_TRUE(session);
    FolderMemory memory;
    base::Result<FolderCheck> found =
        checkFolderOn(*session, memory, "imap.gmail.com", c.folder, SessionLimits{}.list);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->path, c.folder);
    EXPECT_EQ(found->exists, c.exists);
    ExpectScriptsPlayed(*fake);
  }
}

// One connection learns the layout once and each path once; a folder that could not be created
// is looked up again by the next call.
TEST(EnsureFolderTest, RememberedForTheConnection) {
  // The script counts the commands for seven calls. "A/B" takes a root LIST, a LIST and a CREATE
  // once and nothing afterwards. "Done" takes one LIST, as the delimiter is known. "C" takes a
  // LIST and a CREATE both times, because a path whose CREATE was refused is not kept.
  auto fake = Serve({Script({Login(), ResolveMissing("A.B", "$TAG OK\r\n", "\".\""),
                             Look("Done", "* LIST () \".\" Done\r\n"), Look("C"),
                             CreateAnswered("C", "$TAG NO [NOPERM] Not allowed\r\n"), Look("C"),
                             CreateAnswered("C", "$TAG NO [NOPERM] Not allowed\r\n")})});
  auto session = MustSession(FakeConfig(*fake));
  ASSERT_TRUE(session);
  FolderMemory memory;
  for (const auto& [folder, path] :
       std::vector<std::pair<std::string, std::string>>{{"A/B", "A.B"},
                                                        {"A/B", "A.B"},
                                                        {"Done", "Done"},
                                                        {"A/B", "A.B"},
                                                        {"Done", "Done"},
                                                        {"C", "C"},
                                                        {"C", "C"}}) {
    // The same memory goes into each call; the repeats of "A/B" and "Done" would otherwise send
    // commands the script does not have.
    base::Result<std::string> got = EnsureFolder(*session, folder, "127.0.0.1", &memory);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, path);
  }
  ExpectScriptsPlayed(*fake);

  // Gmail's labels are remembered too.
  auto gmail = Serve({Script({Login(), CreateAnswered("Replies", "$TAG OK\r\n")})});
  auto gmail_session = MustSession(FakeConfig(*gmail));
  ASSERT_TRUE(gmail_session);
  FolderMemory gmail_memory;
  // Three calls against a single scripted CREATE: the second and third must be answered from
  // memory.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(EnsureFolder(*gmail_session, "Replies", "imap.gmail.com", &gmail_memory));
  }
  ExpectScriptsPlayed(*gmail);
}

// A configured name that is a special-use attribute names the folder the server marks with it,
// wherever it is and whatever it is called; nothing is created for it.
TEST(EnsureFolderTest, SpecialUseNames) {
  std::string many;
  // Makes the listing long enough that the marked folder arrives only after 5000 entries without
  // the attribute, so the search has to keep reading to the end.
  for (int i = 0; i < 5000; ++i) {
    many += "* LIST (\\HasNoChildren) \"/\" \"Folder " + std::to_string(i) + "\"\r\n";
  }
  struct Case {
    std::string name;
    std::string caps;
    std::string folder;
    std::string command;
    std::string entries;
    std::string path;  // empty: the error
  };
  const std::string kAsk = "A LIST \"\" \"*\" RETURN (SPECIAL-USE)";
  const std::string kPlain = "A LIST \"\" \"*\"";
  // The attribute decides and the name counts for nothing: in the last row a folder called Junk is
  // not accepted for \Junk, as it carries no mark. Of several marked folders the first in the
  // server's order wins, but one that cannot be selected is skipped. Attributes match in any case,
  // on both sides.
  const std::vector<Case> cases = {
      {"asked for", "IMAP4rev1 SPECIAL-USE", "\\Drafts", kAsk,
       "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
       "* LIST (\\HasNoChildren \\Drafts) \"/\" \"[Gmail]/Entw&APw-rfe\"\r\n",
       "[Gmail]/Entw\xC3\xBCrfe"},
      {"any case, after 5000 others", "IMAP4rev1 SPECIAL-USE", "\\archive", kAsk,
       many + "* LIST (\\archive) \".\" INBOX.Archiv\r\n", "INBOX.Archiv"},
      {"the first of two", "IMAP4rev1 SPECIAL-USE", "\\Sent", kAsk,
       "* LIST (\\Sent) \"/\" Gesendet\r\n* LIST (\\Sent) \"/\" Sent\r\n", "Gesendet"},
      {"a \\Noselect one is passed over", "IMAP4rev1 SPECIAL-USE", "\\Trash", kAsk,
       "* LIST (\\Noselect \\Trash) \"/\" Old\r\n* LIST (\\Trash) \"/\" Bin\r\n", "Bin"},
      {"from the attributes without SPECIAL-USE", "IMAP4rev1", "\\Drafts", kPlain,
       "* LIST (\\Drafts) \"/\" Brouillons\r\n", "Brouillons"},
      {"none marked", "IMAP4rev1 SPECIAL-USE", "\\Junk", kAsk,
       "* LIST () \"/\" Junk\r\n* LIST (\\Drafts) \"/\" Drafts\r\n", ""},
  };
  // Both server names get the same script, because a special-use name is looked up before the
  // Gmail rules apply. Taken as a Gmail label it would be sent in a CREATE.
  for (const std::string server : {"127.0.0.1", "imap.gmail.com"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(server + std::string(": ") + c.name);
      auto fake = Serve({Script(
          {Login(c.caps), {S::Expect(c.command), S::Send(c.entries + "$TAG OK List done\r\n")}})});
      auto session = MustSession(FakeConfig(*fake));
      ASSERT_TRUE(session);
      FolderMemory memory;
      // The script has one LIST, so the second call must take the path from memory. The error case
      // stops after the first call for the same reason: there is no path to remember.
      for (int call = 0; call < 2; ++call) {
        base::Result<std::string> path = EnsureFolder(*session, c.folder, server, &memory);
        if (c.path.empty()) {
          ASSERT_FALSE(path);
          EXPECT_EQ(path.error().message, "no folder with special use \\Junk");
          break;
        }
        ASSERT_TRUE(path) << path.error().message;
        EXPECT_EQ(*path, c.path);
      }
      ExpectScriptsPlayed(*fake);
    }
  }
}

// An unexpected failure (here thrown by the transport as a command goes out) is caught at the
// boundary of the step it happens in, and the connection is given up.
TEST(EnsureFolderTest, RecoveryBoundaries) {
  struct Case {
    std::string command;  // the write that throws
    // False throws an int, which has no what(), so the error can only say "unknown exception".
    // Both kinds have to be caught, or the exception would leave ensureFolder.
    bool std_exception;
    std::vector<S> before;  // what the server sees of ensureFolder before that
    std::string error;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"CREATE", true, Script({List(), Look("Drafts")}), "panic in ensureFolder: boom",
       "Panic occurred in ensureFolder"},
      {"CREATE", false, Script({List(), Look("Drafts")}),
       "panic in ensureFolder: unknown exception", "Panic occurred in ensureFolder"},
      {"LIST", true, {}, "panic in ensureFolder: boom", "Panic occurred in ensureFolder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto fake = Serve({Script({Login(), c.before})});
    auto tap = std::make_shared<Tap>();
    auto session = MustSession(FakeConfig(*fake), TapDialer(tap));
    ASSERT_TRUE(session);
    // Installed after the login, so the session is already up when a write throws. The scripted
    // steps in before pass through this hook as well and return Ok.
    tap->on_write = [&c](std::string_view bytes) -> base::Status {
      // The spaces on both sides make this match the command word between the tag and its
      // arguments, not the same letters inside a longer word.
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
    // After a throw in the middle of a write nobody knows how much of the command went out, so the
    // connection cannot be used again. The tap shows that it was closed, and usable() shows that
    // the session knows it.
    EXPECT_TRUE(tap->latest_closed());
    EXPECT_FALSE(session->usable());
    ExpectScriptsPlayed(*fake);
  }
}

// ---- Dovecot ----------------------------------------------------------------------------------

// Each layout people run Dovecot with: the nested folder lands where the server's own clients
// would put it, a second resolution on a new connection finds it without CREATE, and nothing
// louder than info is logged.
TEST(EnsureFolderDovecotTest, LayoutsAndExistingFolder) {
  REQUIRE_DOVECOT();
  struct Case {
    std::string name;
    char separator;
    std::string prefix;
    std::string folder;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"dotted", '.', "", "Projects/Reply Drafts", "Projects.Reply Drafts"},
      {"slash", '/', "", "Projects/Reply Drafts", "Projects/Reply Drafts"},
      {"INBOX. prefix", '.', "INBOX.", "Projects/Reply Drafts", "INBOX.Projects.Reply Drafts"},
      {"INBOX. prefix, written with it", '.', "INBOX.", "INBOX/Projects/Reply Drafts",
       "INBOX.Projects.Reply Drafts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DovecotOptions options;
    options.separator = c.separator;
    options.namespace_prefix = c.prefix;
    auto server = MustStartDovecot(options);
    ASSERT_TRUE(server);
    // Captures across both connections, so the counts below are totals: the first connection
    // accounts for the one creation and the second for the one "Folder exists".
    LogCapture log;
    // Each round logs in anew and gets no memory from the one before, so the second has to find
    // the folder by asking the server.
    for (int connection = 0; connection < 2; ++connection) {
      auto session = MustSession(DovecotConfig(*server));
      ASSERT_TRUE(session);
      base::Result<std::string> path = EnsureFolder(*session, c.folder);
      ASSERT_TRUE(path) << path.error().message;
      EXPECT_EQ(*path, c.path);
    }
    // A separate raw client reads the folder list, so the check does not rest on the code under
    // test agreeing with itself.
    WireClient wire = MustLoginWire(*server);
    auto boxes = wire.ListMailboxes();
    ASSERT_TRUE(boxes) << boxes.error().message;
    std::vector<std::string> names;
    for (const auto& box : *boxes) {
      names.push_back(box.name);
      EXPECT_EQ(box.delimiter, std::string(1, c.separator));
    }
    EXPECT_THAT(names, Contains(c.path));
    ASSERT_EQ(log.Find("Successfully created folder or it already existed").size(), 1u);
    const std::vector<LogLine> exists = log.Find("ensureFolder: Folder exists");
    ASSERT_EQ(exists.size(), 1u);
    EXPECT_EQ(exists[0].fields.at("folderPath"), c.path);
    for (const LogLine& line : log.Lines())
      EXPECT_THAT(line.level, ::testing::AnyOf("debug", "info"));
  }
}

TEST(EnsureFolderDovecotTest, SpecialUseFolderWithATranslatedName) {
  REQUIRE_DOVECOT();
  DovecotOptions options;
  // The folder is marked \Drafts but its name is neither English nor ASCII, so it can be found by
  // the attribute alone, and its name must be decoded from modified UTF-7 on the way back.
  options.namespace_config = {"mailbox \"Entw\xC3\xBCrfe\" {", "  special_use = \\Drafts",
                              "  auto = create", "}"};
  auto server = MustStartDovecot(options);
  ASSERT_TRUE(server);
  auto session = MustSession(DovecotConfig(*server));
  ASSERT_TRUE(session);
  base::Result<std::string> drafts = EnsureFolder(*session, "\\Drafts");
  ASSERT_TRUE(drafts) << drafts.error().message;
  EXPECT_EQ(*drafts, "Entw\xC3\xBCrfe");
  base::Result<std::string> junk = EnsureFolder(*session, "\\Junk");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message, "no folder with special use \\Junk");
  // Nothing was created: no folder literally called "\Junk" or "\Drafts".
  WireClient wire = MustLoginWire(*server);
  auto boxes = wire.ListMailboxes();
  ASSERT_TRUE(boxes) << boxes.error().message;
  std::vector<std::string> names;
  for (const auto& box : *boxes) names.push_back(box.name);
  // (as the server lists it, in modified UTF-7)
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("INBOX", "Entw&APw-rfe"));
}

// The dry run: the same path ensureFolder would use, whether it is there, and never a CREATE,
// whatever the layout; a special-use name the server marks on no folder is an error for it too.
TEST(CheckFolderDovecotTest, SamePathAsEnsureFolderAndNothingCreated) {
  REQUIRE_DOVECOT();
  struct Case {
    std::string name;
    char separator;
    std::string prefix;
    std::string path;  // of "Projects/Reply Drafts"
  };
  const std::vector<Case> cases = {
      {"dotted", '.', "", "Projects.Reply Drafts"},
      {"INBOX. prefix", '.', "INBOX.", "INBOX.Projects.Reply Drafts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DovecotOptions options;
    options.separator = c.separator;
    options.namespace_prefix = c.prefix;
    // The marked folder sits inside the namespace, so under the "INBOX." layout its path carries
    // the prefix too. That lets the lookup by attribute be checked against a prefixed name.
    options.namespace_config = {"mailbox Drafts {", "  special_use = \\Drafts", "  auto = create",
                                "}"};
    auto server = MustStartDovecot(options);
    ASSERT_TRUE(server);
    auto session = MustSession(DovecotConfig(*server));
    ASSERT_TRUE(session);
    FolderMemory memory;
    // All checks share one session and one memory, so the layout is learnt by the first and reused
    // by the others, while existence is asked of the server each time.
    auto check = [&](const std::string& folder) {
      return checkFolderOn(*session, memory, "127.0.0.1", folder, SessionLimits{}.list);
    };

    base::Result<FolderCheck> missing = check("Projects/Reply Drafts");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(missing->path, c.path);
    EXPECT_FALSE(missing->exists);
    // Not remembered: a later ensureFolder on the same memory looks again and creates it.
    EXPECT_THAT(memory.paths, ::testing::IsEmpty());
    base::Result<FolderCheck> inbox = check("INBOX");
    ASSERT_TRUE(inbox) << inbox.error().message;
    EXPECT_TRUE(inbox->exists);
    base::Result<FolderCheck> drafts = check("\\Drafts");
    ASSERT_TRUE(drafts) << drafts.error().message;
    // This path comes from the server's listing and is already complete; adding the prefix to it
    // again would name a different folder.
    EXPECT_EQ(drafts->path, c.prefix + "Drafts");
    EXPECT_TRUE(drafts->exists);
    base::Result<FolderCheck> junk = check("\\Junk");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().message, "no folder with special use \\Junk");

    WireClient wire = MustLoginWire(*server);
    // Uses EXPECT and a plain if because a failed ASSERT does a bare return, which does not
    // compile in a lambda that returns a value. On failure the list is empty.
    auto listed = [&wire] {
      std::vector<std::string> names;
      auto boxes = wire.ListMailboxes();
      EXPECT_TRUE(boxes) << boxes.error().message;
      if (boxes) {
        for (const auto& box : *boxes) names.push_back(box.name);
      }
      return names;
    };
    // Checked before EnsureFolder runs, since afterwards the folder exists and the list could no
    // longer show that the dry run left it alone.
    EXPECT_THAT(listed(), Not(Contains(c.path)));

    base::Result<std::string> created = EnsureFolder(*session, "Projects/Reply Drafts");
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(*created, c.path);
    // The same question as at the start with the opposite answer: had the first check remembered
    // its finding, this one would still report the folder as missing.
    base::Result<FolderCheck> there = check("Projects/Reply Drafts");
    ASSERT_TRUE(there) << there.error().message;
    EXPECT_EQ(there->path, c.path);
    EXPECT_TRUE(there->exists);
  }
}

// A target folder that a person deletes while the service runs: the path remembered for the
// connection is stale, the server says so ([TRYCREATE] on APPEND and COPY, [NONEXISTENT] on
// SELECT), and the folder is resolved (created) again and the command repeated once.
TEST(EnsureFolderDovecotTest, FolderDeletedMeanwhileIsResolvedAgain) {
  REQUIRE_DOVECOT();
  // The empty string leaves the server's own capabilities in place. The second list has no MOVE,
  // which forces the client to file messages by COPY, a command that reports a missing target on
  // its own.
  for (const char* caps : {"", "IMAP4rev1 LITERAL+ UIDPLUS"}) {
    SCOPED_TRACE(*caps ? caps : "MOVE");
    DovecotOptions options;
    options.imap_capability = caps;
    auto server = MustStartDovecot(options);
    ASSERT_TRUE(server);
    WireClient wire = MustLoginWire(*server);
    // Two messages are needed: the first gets the folders created and their paths remembered, the
    // second then meets them deleted.
    for (const char* id : {"<one@x>", "<two@x>"}) {
      ASSERT_TRUE(wire.Append("INBOX", {},
                              std::string("From: a@example.org\r\nMessage-ID: ") + id +
                                  "\r\nSubject: Hi\r\n\r\nHello\r\n"));
    }
    config::IMAPConfig cfg = DovecotConfig(*server);
    auto client = MustNew(cfg);
    ASSERT_TRUE(client);
    auto emails = client->FetchUnprocessedEmails();
    ASSERT_TRUE(emails) << emails.error().message;
    ASSERT_EQ(emails->size(), 2u);

    LogCapture log;
    // In the first round both folders are created and, at its end, deleted behind the client's
    // back. In the second round the remembered paths are stale, so SaveDraft and MarkAsProcessed
    // are each refused, resolve the folder and repeat the command. Both must still report success,
    // as the caller is not meant to notice. The deletes run after this round too, so neither
    // folder is left.
    for (const Email& email : *emails) {
      base::Status saved = client->SaveDraft(email, "<p>Reply</p>");
      ASSERT_TRUE(saved) << saved.error().message;
      base::Status marked = client->MarkAsProcessed(email);
      ASSERT_TRUE(marked) << marked.error().message;
      ASSERT_TRUE(wire.Command("DELETE Drafts"));
      ASSERT_TRUE(wire.Command("DELETE Processed"));
    }
    // Once per folder after the deletion; the first message found both folders made.
    const std::vector<LogLine> again =
        log.Find("Folder is missing on the server, resolving it again");
    // The creations in the first round do not count, as those paths were not remembered yet. The
    // order follows the calls: the draft is saved before the message is filed.
    ASSERT_EQ(again.size(), 2u) << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(again[0].fields.at("folder"), "Drafts");
    EXPECT_EQ(again[1].fields.at("folder"), "Processed");
    auto drafts = wire.FetchFlags("Drafts");
    ASSERT_FALSE(drafts);  // deleted after the second message, as the test did
    ASSERT_TRUE(wire.Select("INBOX"));
    auto left = wire.Search("INBOX", "ALL");
    ASSERT_TRUE(left);
    // Both messages have left the inbox, so the repeated command filed the second one as well and
    // did not merely report success.
    EXPECT_TRUE(left->empty());
    // A folder deleted by a person is an expected event, so the recovery must not raise a warning
    // or an error in the log.
    for (const LogLine& line : log.Lines())
      EXPECT_THAT(line.level, ::testing::AnyOf("debug", "info"));
  }
}

}  // namespace
}  // namespace writes_test
}  // namespace imap
