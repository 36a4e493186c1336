// The draft lookup (FindAnsweredEmails) and the second retrieval pass (FetchBodies): against a
// throwaway Dovecot what a real server stores and answers, against the fake server what a real
// one will not easily do (a read-only draft folder, a changed UIDVALIDITY).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/imap/writes_test_support.h"

namespace imap {
namespace writes_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Email WithId(const std::string& id) {
  Email e;
  e.ID = id;
  return e;
}

std::string Draft(const std::string& in_reply_to_field) {
  return "From: me@example.org\r\n" + in_reply_to_field +
         "Subject: Re: x\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<p>reply</p>\r\n";
}

// Exact matches only: a HEADER search would also find the look-alikes.
TEST(FindAnsweredEmailsDovecotTest, ExactInReplyToOfTheDrafts) {
  REQUIRE_DOVECOT();
  auto server = MustStartDovecot();
  ASSERT_TRUE(server);
  WireClient wire = MustLoginWire(*server);
  ASSERT_TRUE(wire.Create("Drafts"));
  for (const std::string& field :
       {std::string("In-Reply-To: <a@x>\r\n"), std::string("In-Reply-To: <b@x>.more\r\n"),
        std::string("In-Reply-To: x<d@x>\r\n"), std::string("In-Reply-To:\r\n <c@x>\r\n"),
        std::string("References: <e@x>\r\n")}) {
    ASSERT_TRUE(wire.Append("Drafts", {"\\Draft"}, Draft(field)));
  }
  auto client = MustNew(DovecotConfig(*server));
  ASSERT_TRUE(client);
  // "c@x" as a bare envelope message-id: drafts name it with brackets.
  auto answered = client->FindAnsweredEmails(
      {WithId("<a@x>"), WithId("<b@x>"), WithId("c@x"), WithId("<d@x>"), WithId("<e@x>")});
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_THAT(*answered, ElementsAre("<a@x>", "c@x"));
}

// A draft folder that does not exist yet is created, and holds no draft.
TEST(FindAnsweredEmailsDovecotTest, MissingFolderIsCreatedAndEmpty) {
  REQUIRE_DOVECOT();
  auto server = MustStartDovecot();
  ASSERT_TRUE(server);
  config::IMAPConfig cfg = DovecotConfig(*server);
  cfg.DraftBox = "Projects/Reply Drafts";
  auto client = MustNew(cfg);
  ASSERT_TRUE(client);
  auto answered = client->FindAnsweredEmails({WithId("<a@x>")});
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_THAT(*answered, IsEmpty());
  WireClient wire = MustLoginWire(*server);
  auto boxes = wire.ListMailboxes();
  ASSERT_TRUE(boxes);
  std::vector<std::string> names;
  for (const auto& b : *boxes) names.push_back(b.name);
  EXPECT_THAT(names, ::testing::Contains("Projects/Reply Drafts"));
}

TEST(FindAnsweredEmailsTest, DraftFolderThatCannotTakeDrafts) {
  struct Case {
    std::string name;
    std::vector<S> select;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"read-only",
       {S::Expect("A SELECT Drafts"),
        S::Send("* 3 EXISTS\r\n$TAG OK [READ-ONLY] Select completed.\r\n")},
       "draft box 'Drafts' is read-only"},
      {"refused",
       {S::Expect("A SELECT Drafts"), S::Send("$TAG NO [NOPERM] Permission denied\r\n")},
       "failed to select draft box 'Drafts': Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake =
        Serve({Script({Login(), kNoop,
                       ResolveMissing("Drafts", "$TAG NO [ALREADYEXISTS] exists\r\n"), c.select})});
    auto client = MustNew(FakeConfig(*fake));
    ASSERT_TRUE(client);
    auto answered = client->FindAnsweredEmails({WithId("<a@x>")});
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message, c.error);
    EXPECT_TRUE(answered.error().IsRefused());
    ExpectScriptsPlayed(*fake);
  }
}

// The bodies of a batch by UID; a message moved away since the listing is taken out of the batch.
TEST(FetchBodiesDovecotTest, BatchBodiesByUidAndMessagesGoneMeanwhile) {
  REQUIRE_DOVECOT();
  auto server = MustStartDovecot();
  ASSERT_TRUE(server);
  WireClient wire = MustLoginWire(*server);
  ASSERT_TRUE(wire.Create("Elsewhere"));
  for (const std::string id : {"1", "2", "3"}) {
    ASSERT_TRUE(wire.Append(
        "INBOX", {},
        "Message-ID: <" + id + "@x>\r\nSubject: " + id + "\r\n\r\nbody " + id + "\r\n"));
  }
  auto client = MustNew(DovecotConfig(*server));
  ASSERT_TRUE(client);
  auto listed = client->ListUnprocessedEmails();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 3u);
  for (const Email& e : *listed) {
    EXPECT_THAT(e.Body, IsEmpty());
    EXPECT_GT(e.Size, 30u);
  }
  ASSERT_TRUE(wire.Command("SELECT INBOX"));
  ASSERT_TRUE(wire.Command("UID MOVE " + std::to_string((*listed)[1].UID) + " Elsewhere"));

  std::vector<Email> batch = *listed;
  ASSERT_TRUE(client->FetchBodies(batch));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].ID, "<1@x>");
  EXPECT_EQ(batch[0].Body, "Message-ID: <1@x>\r\nSubject: 1\r\n\r\nbody 1\r\n");
  EXPECT_EQ(batch[0].Size, batch[0].Body.size());
  EXPECT_EQ(batch[1].ID, "<3@x>");
  // Still unread: the bodies were fetched with PEEK.
  auto flags = wire.FetchFlags("INBOX");
  ASSERT_TRUE(flags);
  for (const auto& f : *flags) EXPECT_THAT(f.flags, IsEmpty());
}

TEST(FetchBodiesTest, ChangedUidValidityFetchesNothing) {
  auto fake =
      Serve({Script({Login(),
                     kNoop,
                     {S::Expect("A SELECT INBOX"),
                      S::Send("* 2 EXISTS\r\n* OK [UIDVALIDITY 78] ok\r\n$TAG OK done\r\n")}})});
  auto client = MustNew(FakeConfig(*fake));
  ASSERT_TRUE(client);
  Email e = WithId("<a@x>");
  e.UID = 5;
  e.UIDValidity = 77;
  std::vector<Email> batch = {e};
  base::Status fetched = client->FetchBodies(batch);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "mailbox INBOX changed its UIDVALIDITY");
  EXPECT_EQ(batch.size(), 1u);
  ExpectScriptsPlayed(*fake);
}

}  // namespace
}  // namespace writes_test
}  // namespace imap
