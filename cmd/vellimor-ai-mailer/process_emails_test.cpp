#include "cmd/vellimor-ai-mailer/process_emails.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "testing/log_capture.h"

namespace mailer {
namespace {

struct Email {
  std::string ID, Subject, From, Body;
};
using ContextMap = std::map<std::string, std::string>;

// The three components, scripted: which calls fail, and a record of every call made.
struct FakeMailbox {
  base::Result<std::vector<Email>> fetched = std::vector<Email>{};
  std::set<std::string> fail_draft, fail_mark;  // by message ID
  std::vector<std::string> calls;

  base::Result<std::vector<Email>> FetchUnprocessedEmails() {
    calls.push_back("fetch");
    return fetched;
  }
  base::Status SaveDraft(const Email& e, const std::string& response) {
    calls.push_back("draft " + e.ID + " " + response);
    if (fail_draft.count(e.ID)) return base::Error{"draft refused"};
    return {};
  }
  base::Status MarkAsProcessed(const Email& e) {
    calls.push_back("mark " + e.ID);
    if (fail_mark.count(e.ID)) return base::Error{"email not found"};
    return {};
  }
};

struct FakeFetcher {
  base::Result<ContextMap> result = ContextMap{{"https://a.example/", "page A"}};
  std::vector<std::vector<std::string>> calls;

  base::Result<ContextMap> FetchAllURLs(const std::vector<std::string>& urls) {
    calls.push_back(urls);
    return result;
  }
};

struct FakeReplier {
  std::set<std::string> fail;  // by body
  std::vector<const ContextMap*> contexts;

  base::Result<std::string> GenerateReply(const std::string& body, const ContextMap& context) {
    contexts.push_back(&context);
    if (fail.count(body)) return base::Error{"API request failed after 3 attempts"};
    return "<p>re " + body + "</p>";
  }
};

// The components are fakes; the log of the cycle is captured at debug level.
class ProcessEmailsTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg_.Context.URLs = {"https://a.example/", "https://a.example/"}; }

  std::vector<std::string> Messages() { return log_.Messages(); }
  std::string Log() { return log_.Text(); }

  testsupport::LogCapture log_;
  config::Config cfg_;
  FakeMailbox mailbox_;
  FakeFetcher fetcher_;
  FakeReplier replier_;
};

TEST_F(ProcessEmailsTest, AFailureSkipsOnlyThatMessageAndEveryMessageCountsOnce) {
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "One", "a@x", "b1"},
                                        {"<2@x>", "Two", "b@x", "b2"},
                                        {"<3@x>", "Three", "c@x", "b3"},
                                        {"<4@x>", "Four", "d@x", "b4"}};
  mailbox_.fail_draft = {"<2@x>"};
  mailbox_.fail_mark = {"<4@x>"};
  replier_.fail = {"b3"};

  processEmails(mailbox_, fetcher_, replier_, cfg_);

  EXPECT_EQ(mailbox_.calls, (std::vector<std::string>{
                                "fetch", "draft <1@x> <p>re b1</p>", "mark <1@x>",
                                "draft <2@x> <p>re b2</p>", "draft <4@x> <p>re b4</p>",
                                "mark <4@x>"}));
  ASSERT_EQ(fetcher_.calls.size(), 1u);  // once per cycle, with the list as configured
  EXPECT_EQ(fetcher_.calls[0], cfg_.Context.URLs);
  ASSERT_EQ(replier_.contexts.size(), 4u);
  for (const ContextMap* c : replier_.contexts) EXPECT_EQ(c, replier_.contexts[0]);

  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Starting email processing cycle", "Fetched unprocessed emails",
                            "Fetching context from configured URLs",
                            "Successfully fetched context content",
                            // 1: all three steps
                            "Processing email", "Generated AI response", "Saved response as draft",
                            "Successfully processed email",
                            // 2: the draft fails
                            "Processing email", "Generated AI response", "Failed to save draft",
                            // 3: the reply fails
                            "Processing email", "Failed to generate reply",
                            // 4: the marking fails
                            "Processing email", "Generated AI response", "Saved response as draft",
                            "Failed to mark email as processed",
                            "Completed email processing cycle"}));
  std::string log = Log();
  EXPECT_NE(log.find("emailCount=4"), std::string::npos);
  EXPECT_NE(log.find("urlCount=2"), std::string::npos);  // duplicates counted as listed
  EXPECT_NE(log.find("contextCount=1"), std::string::npos);
  EXPECT_NE(log.find("msg=\"Processing email\" from=a@x messageId=\"<1@x>\" subject=One"),
            std::string::npos);
  EXPECT_NE(log.find("level=error msg=\"Failed to save draft\" error=\"draft refused\" subject=Two"),
            std::string::npos);
  EXPECT_NE(log.find("level=info msg=\"Completed email processing cycle\" errors=3 processed=1 "
                     "totalEmails=4"),
            std::string::npos);
  EXPECT_NE(log.find("responseLength=12"), std::string::npos);
}

TEST_F(ProcessEmailsTest, RetrievalFailureEndsTheCycle) {
  mailbox_.fetched = base::Error{"search failed: imap: connection closed"};
  processEmails(mailbox_, fetcher_, replier_, cfg_);
  EXPECT_TRUE(fetcher_.calls.empty());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Starting email processing cycle",
                                                  "Failed to fetch emails"}));
  EXPECT_NE(Log().find("error=\"search failed: imap: connection closed\""), std::string::npos);
}

TEST_F(ProcessEmailsTest, NoMailFetchesNoContextAndLogsNoTotals) {
  processEmails(mailbox_, fetcher_, replier_, cfg_);
  EXPECT_TRUE(fetcher_.calls.empty());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Starting email processing cycle",
                                                  "Fetched unprocessed emails",
                                                  "No new emails to process"}));
  EXPECT_EQ(Log().find("level=info"), std::string::npos);  // an idle cycle is silent at info
}

TEST_F(ProcessEmailsTest, ContextFailureHandlesNoMessage) {
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "One", "a@x", "b1"}};
  fetcher_.result = base::Error{"failed to fetch 1 URLs: [https://a.example/]"};
  processEmails(mailbox_, fetcher_, replier_, cfg_);
  EXPECT_TRUE(replier_.contexts.empty());
  EXPECT_EQ(mailbox_.calls, std::vector<std::string>{"fetch"});
  EXPECT_EQ(Messages().back(), "Failed to fetch context content");
}

TEST_F(ProcessEmailsTest, EmptyUrlListStillAnswersEveryMessage) {
  cfg_.Context.URLs.clear();
  fetcher_.result = ContextMap{};
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "One", "a@x", "b1"}};
  processEmails(mailbox_, fetcher_, replier_, cfg_);
  EXPECT_NE(Log().find("contextCount=0"), std::string::npos);
  EXPECT_NE(Log().find("errors=0 processed=1 totalEmails=1"), std::string::npos);
}

}  // namespace
}  // namespace mailer
