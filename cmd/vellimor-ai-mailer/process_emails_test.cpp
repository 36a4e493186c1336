#include "cmd/vellimor-ai-mailer/process_emails.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/stop_signal.h"
#include "testing/log_capture.h"

namespace mailer {
namespace {

struct Email {
  std::string ID, Subject, From, Body;
  uint64_t Size = 10;
  uint32_t UID = 0;
  uint32_t UIDValidity = 1;
  std::string HeaderFields = {};
};
using ContextMap = std::map<std::string, std::string>;

// The three components, scripted: which calls fail, and a record of every call made.
struct FakeMailbox {
  // The unread messages with their bodies; the listing hands them out without.
  base::Result<std::vector<Email>> fetched = std::vector<Email>{};
  std::set<std::string> fail_draft, fail_mark;  // by message ID
  std::set<std::string> answered;               // message IDs that already have a draft
  std::optional<base::Error> drafts_error, bodies_error;
  std::vector<std::string> calls;

  static std::string Ids(const std::vector<Email>& emails) {
    std::string out;
    for (const Email& e : emails) out += (out.empty() ? "" : ",") + e.ID;
    return out;
  }
  base::Result<std::vector<Email>> ListUnprocessedEmails() {
    calls.push_back("list");
    if (!fetched) return fetched.error();
    std::vector<Email> listed = *fetched;
    for (Email& e : listed) e.Body.clear();
    return listed;
  }
  base::Result<std::vector<std::string>> FindAnsweredEmails(const std::vector<Email>& batch) {
    calls.push_back("drafts " + Ids(batch));
    if (drafts_error) return *drafts_error;
    std::vector<std::string> out;
    for (const Email& e : batch) {
      if (answered.count(e.ID)) out.push_back(e.ID);
    }
    return out;
  }
  base::Status FetchBodies(std::vector<Email>& batch) {
    calls.push_back("bodies " + Ids(batch));
    if (bodies_error) return *bodies_error;
    for (Email& e : batch) {
      for (const Email& full : *fetched) {
        if (full.ID == e.ID) e.Body = full.Body;
      }
    }
    return {};
  }
  base::Status SaveDraft(const Email& e, const std::string& response) {
    calls.push_back("draft " + e.ID + " " + response);
    if (fail_draft.count(e.ID)) return base::Error{"draft refused"};
    return {};
  }
  // One call for the batch's messages, recorded as "mark <ids>".
  std::vector<base::Status> MarkBatchAsProcessed(const std::vector<Email>& emails) {
    calls.push_back("mark " + Ids(emails));
    std::vector<base::Status> out;
    for (const Email& e : emails) {
      out.push_back(fail_mark.count(e.ID) ? base::Status(base::Error{"email not found"})
                                          : base::Ok());
    }
    return out;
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
  struct Counters {
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
  };
  std::set<std::string> fail;  // by body
  std::vector<const ContextMap*> contexts;
  // What every call reports spending, whether it succeeds or not.
  Counters per_call;
  Counters totals;

  base::Result<std::string> GenerateReply(const std::string& body, const ContextMap& context) {
    contexts.push_back(&context);
    totals.prompt_tokens += per_call.prompt_tokens;
    totals.completion_tokens += per_call.completion_tokens;
    if (fail.count(body)) return base::Error{"API request failed after 3 attempts"};
    return "<p>re " + body + "</p>";
  }
  const Counters& counters() const { return totals; }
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
  Postponements postponements_;
  ReplyPolicy policy_;
};

TEST_F(ProcessEmailsTest, AFailureSkipsOnlyThatMessageAndEveryMessageCountsOnce) {
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "One", "a@x", "b1"},
                                        {"<2@x>", "Two", "b@x", "b2"},
                                        {"<3@x>", "Three", "c@x", "b3"},
                                        {"<4@x>", "Four", "d@x", "b4"}};
  mailbox_.fail_draft = {"<2@x>"};
  mailbox_.fail_mark = {"<4@x>"};
  replier_.fail = {"b3"};
  replier_.per_call = {100, 7};
  replier_.totals = {5000, 500};  // spent before this cycle: not the cycle's
  cfg_.IMAP.DraftBox = "Drafts";
  cfg_.IMAP.ProcessedBox = "Done/2025";

  const CycleOutcome outcome =
      processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_);
  EXPECT_TRUE(outcome.complete);
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.totalEmails, 4);
  EXPECT_EQ(outcome.processed, 1);
  EXPECT_EQ(outcome.failedGenerate, 1);
  EXPECT_EQ(outcome.failedSave, 1);
  EXPECT_EQ(outcome.failedMark, 1);
  EXPECT_EQ(outcome.promptTokens, 400);
  EXPECT_EQ(outcome.completionTokens, 28);

  EXPECT_EQ(mailbox_.calls,
            (std::vector<std::string>{"list", "drafts <1@x>,<2@x>,<3@x>,<4@x>",
                                      "bodies <1@x>,<2@x>,<3@x>,<4@x>", "draft <1@x> <p>re b1</p>",
                                      "draft <2@x> <p>re b2</p>", "draft <4@x> <p>re b4</p>",
                                      // one marking for the batch: the messages with a draft
                                      "mark <1@x>,<4@x>"}));
  ASSERT_EQ(fetcher_.calls.size(), 1u);  // once per cycle, with the list as configured
  EXPECT_EQ(fetcher_.calls[0], cfg_.Context.URLs);
  ASSERT_EQ(replier_.contexts.size(), 4u);
  for (const ContextMap* c : replier_.contexts) EXPECT_EQ(c, replier_.contexts[0]);

  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                "Starting email processing cycle", "Fetched unprocessed emails",
                "Fetching context from configured URLs", "Successfully fetched context content",
                // 1: reply and draft
                "Processing email", "Generated AI response", "Saved response as draft",
                // 2: the draft fails
                "Processing email", "Generated AI response", "Failed to save draft",
                // 3: the reply fails
                "Processing email", "Failed to generate reply",
                // 4: reply and draft
                "Processing email", "Generated AI response", "Saved response as draft",
                // the batch's marking: 1 is moved, 4 fails
                "Successfully processed email", "Failed to mark email as processed",
                "Completed email processing cycle"}));
  std::string log = Log();
  EXPECT_NE(log.find("emailCount=4"), std::string::npos);
  EXPECT_NE(log.find("urlCount=2"), std::string::npos);  // duplicates counted as listed
  EXPECT_NE(log.find("contextCount=1"), std::string::npos);
  EXPECT_NE(log.find("msg=\"Processing email\" from=a@x messageId=\"<1@x>\" subject=One"),
            std::string::npos);
  EXPECT_NE(
      log.find("level=error msg=\"Failed to save draft\" error=\"draft refused\" subject=Two"),
      std::string::npos);
  EXPECT_NE(log.find("level=info msg=\"Completed email processing cycle\" completionTokens=28 "
                     "errors=3 processed=1 promptTokens=400 skipped=0 totalEmails=4"),
            std::string::npos);
  const std::vector<testsupport::LogLine> done = log_.Find("Successfully processed email");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, "info");
  EXPECT_EQ(done[0].fields, (std::map<std::string, std::string>{{"subject", "One"},
                                                                {"from", "a@x"},
                                                                {"messageId", "<1@x>"},
                                                                {"draftBox", "Drafts"},
                                                                {"processedBox", "Done/2025"}}));
  EXPECT_NE(log.find("responseLength=12"), std::string::npos);
}

TEST_F(ProcessEmailsTest, RetrievalFailureEndsTheCycle) {
  mailbox_.fetched = base::Error{"search failed: imap: connection closed"};
  EXPECT_FALSE(processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_).complete);
  EXPECT_TRUE(fetcher_.calls.empty());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Starting email processing cycle",
                                                  "Failed to fetch emails"}));
  EXPECT_NE(Log().find("error=\"search failed: imap: connection closed\""), std::string::npos);
}

TEST_F(ProcessEmailsTest, NoMailFetchesNoContextAndLogsNoTotals) {
  const CycleOutcome outcome =
      processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_);
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.totalEmails, 0);
  EXPECT_TRUE(fetcher_.calls.empty());
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Starting email processing cycle",
                                      "Fetched unprocessed emails", "No new emails to process"}));
  EXPECT_EQ(Log().find("level=info"), std::string::npos);  // an idle cycle is silent at info
}

TEST_F(ProcessEmailsTest, ContextFailureHandlesNoMessage) {
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "One", "a@x", "b1"}};
  fetcher_.result = base::Error{"failed to fetch 1 URLs: [https://a.example/]"};
  const CycleOutcome outcome =
      processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_);
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(outcome.errors(), 0);  // no message was tried
  EXPECT_TRUE(replier_.contexts.empty());
  EXPECT_EQ(mailbox_.calls, std::vector<std::string>{"list"});
  EXPECT_EQ(Messages().back(), "Failed to fetch context content");
}

TEST_F(ProcessEmailsTest, EmptyUrlListStillAnswersEveryMessage) {
  cfg_.Context.URLs.clear();
  fetcher_.result = ContextMap{};
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "One", "a@x", "b1"}};
  EXPECT_TRUE(processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_).ok());
  EXPECT_NE(Log().find("contextCount=0"), std::string::npos);
  // Without usage in the answers, the token totals are 0.
  EXPECT_NE(
      Log().find("completionTokens=0 errors=0 processed=1 promptTokens=0 skipped=0 totalEmails=1"),
      std::string::npos);
}

TEST(SplitIntoBatchesTest, SizesAddUpToTheLimitAndALargeMessageStandsAlone) {
  struct Case {
    std::string name;
    std::vector<uint64_t> sizes;
    int64_t limit;
    std::vector<std::vector<uint64_t>> want;
  };
  const std::vector<Case> cases = {
      {"none", {}, 25, {}},
      {"all in one", {10, 10}, 25, {{10, 10}}},
      {"exactly the limit", {10, 15, 5}, 25, {{10, 15}, {5}}},
      {"larger than the limit alone", {10, 40, 10}, 25, {{10}, {40}, {10}}},
      {"larger first", {40, 10, 10}, 25, {{40}, {10, 10}}},
      {"zero sizes", {0, 0, 0}, 1, {{0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Email> emails;
    for (uint64_t size : c.sizes) emails.push_back({"<x>", "", "", "", size});
    std::vector<std::vector<uint64_t>> got;
    for (const auto& batch : splitIntoBatches(emails, c.limit)) {
      got.emplace_back();
      for (const Email& e : batch) got.back().push_back(e.Size);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Each batch is looked up, fetched and answered before the next one is fetched; a message with a
// draft already is only marked, and its body is never fetched.
TEST_F(ProcessEmailsTest, BatchesInTurnAndDraftsAlreadyStoredAreOnlyMarked) {
  cfg_.IMAP.FetchBatchBytes = 25;
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "One", "a@x", "b1", 10},
                                        {"<2@x>", "Two", "b@x", "b2", 10},
                                        {"<3@x>", "Three", "c@x", "b3", 10}};
  mailbox_.answered = {"<2@x>"};
  replier_.per_call = {10, 1};
  const CycleOutcome outcome =
      processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_);
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.processed, 3);
  EXPECT_EQ(outcome.promptTokens, 20);  // two model calls over two batches
  EXPECT_EQ(mailbox_.calls, (std::vector<std::string>{
                                "list", "drafts <1@x>,<2@x>", "bodies <1@x>",
                                "draft <1@x> <p>re b1</p>", "mark <2@x>,<1@x>", "drafts <3@x>",
                                "bodies <3@x>", "draft <3@x> <p>re b3</p>", "mark <3@x>"}));
  EXPECT_EQ(replier_.contexts.size(), 2u);  // no model call for the message with a draft
  const std::vector<testsupport::LogLine> exists = log_.Find("Draft already exists for email");
  ASSERT_EQ(exists.size(), 1u);
  EXPECT_EQ(exists[0].level, "info");
  EXPECT_EQ(exists[0].fields,
            (std::map<std::string, std::string>{{"messageId", "<2@x>"}, {"draftBox", ""}}));
  // One fetch of the context, and the totals of the whole cycle.
  EXPECT_EQ(fetcher_.calls.size(), 1u);
  EXPECT_NE(Log().find("emailCount=3"), std::string::npos);
  EXPECT_NE(
      Log().find("completionTokens=2 errors=0 processed=3 promptTokens=20 skipped=0 totalEmails=3"),
      std::string::npos);
}

TEST_F(ProcessEmailsTest, UnusableDraftFolderEndsTheCycleBeforeAnyModelCall) {
  cfg_.IMAP.DraftBox = "Drafts";
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "One", "a@x", "b1"}};
  mailbox_.drafts_error = base::Error{"draft box 'Drafts' is read-only"};
  EXPECT_FALSE(processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_).complete);
  EXPECT_TRUE(replier_.contexts.empty());
  EXPECT_EQ(mailbox_.calls, (std::vector<std::string>{"list", "drafts <1@x>"}));
  EXPECT_EQ(Messages().back(), "Draft folder cannot be used");
  const std::vector<testsupport::LogLine> unusable = log_.Find("Draft folder cannot be used");
  ASSERT_EQ(unusable.size(), 1u);
  EXPECT_EQ(unusable[0].level, "error");
  EXPECT_EQ(unusable[0].fields,
            (std::map<std::string, std::string>{{"draftBox", "Drafts"},
                                                {"error", "draft box 'Drafts' is read-only"}}));
}

TEST_F(ProcessEmailsTest, BodiesThatCannotBeFetchedEndTheCycle) {
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "One", "a@x", "b1"}};
  mailbox_.bodies_error = base::Error{"fetch failed: imap: connection closed"};
  EXPECT_FALSE(processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_).complete);
  EXPECT_TRUE(replier_.contexts.empty());
  EXPECT_EQ(Messages().back(), "Failed to fetch emails");
  EXPECT_EQ(Log().find("Completed email processing cycle"), std::string::npos);
}

// Three failed cycles in a row, then the message waits 2 cycles, then 4 after the next failure;
// a success starts the count again. The message is never dropped: it is listed every cycle.
TEST_F(ProcessEmailsTest, RepeatedFailuresPostponeTheMessage) {
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "One", "a@x", "b1"}};
  mailbox_.fail_draft = {"<1@x>"};
  std::vector<bool> tried;
  for (int cycle = 0; cycle < 12; ++cycle) {
    if (cycle == 10) mailbox_.fail_draft.clear();
    const size_t before = replier_.contexts.size();
    const bool clean =
        processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_).ok();
    tried.push_back(replier_.contexts.size() > before);
    // A cycle that only waits out the postponement has no error of its own.
    EXPECT_EQ(clean, !tried.back() || cycle >= 10) << "cycle " << cycle;
  }
  // Cycles 0-2 fail; 3-4 wait; 5 fails; 6-9 wait; 10 succeeds; 11 is due like any message.
  EXPECT_EQ(tried, (std::vector<bool>{true, true, true, false, false, true, false, false, false,
                                      false, true, true}));
  const std::vector<testsupport::LogLine> postponed =
      log_.Find("Postponing email after repeated failures");
  ASSERT_EQ(postponed.size(), 2u);
  EXPECT_EQ(postponed[0].level, "warning");
  EXPECT_EQ(postponed[0].fields,
            (std::map<std::string, std::string>{
                {"messageId", "<1@x>"}, {"failures", "3"}, {"nextAttemptInCycles", "2"}}));
  EXPECT_EQ(postponed[1].fields.at("failures"), "4");
  EXPECT_EQ(postponed[1].fields.at("nextAttemptInCycles"), "4");
}

// With filters.skip_automated, automated mail is passed over on its listing: no body fetched,
// no draft lookup, no model call, no marking; each is logged once while it stays in the inbox,
// and a restart (a new policy) examines it again.
TEST_F(ProcessEmailsTest, AutomatedMailIsLeftAsItIs) {
  cfg_.Filters.SkipAutomated = true;
  mailbox_.fetched = std::vector<Email>{
      {"<1@x>", "Hi", "anna@x", "b1", 10, 1},
      {"<2@x>", "News", "news@x", "b2", 10, 2, 1, "List-Id: <n.x>\r\n\r\n"},
      {"<3@x>", "Order", "no-reply@shop.x", "b3", 10, 3},
      {"<4@x>", "Away", "bob@x", "b4", 10, 4, 1, "Auto-Submitted: auto-replied\r\n\r\n"}};
  processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_);
  EXPECT_EQ(mailbox_.calls, (std::vector<std::string>{"list", "drafts <1@x>", "bodies <1@x>",
                                                      "draft <1@x> <p>re b1</p>", "mark <1@x>"}));
  const std::vector<testsupport::LogLine> skipped = log_.Find("Skipping automated email");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].level, "info");
  EXPECT_EQ(skipped[0].fields,
            (std::map<std::string, std::string>{
                {"messageId", "<2@x>"}, {"from", "news@x"}, {"reason", "List-Id"}}));
  EXPECT_EQ(skipped[1].fields.at("reason"), "sender no-reply");
  EXPECT_EQ(skipped[2].fields.at("reason"), "Auto-Submitted: auto-replied");
  EXPECT_NE(Log().find("errors=0 processed=1 promptTokens=0 skipped=3 totalEmails=4"),
            std::string::npos);

  // The next cycle remembers them: nothing is logged for them again.
  mailbox_.fetched->erase(mailbox_.fetched->begin());  // the answered message has left the inbox
  mailbox_.calls.clear();
  processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_);
  EXPECT_EQ(mailbox_.calls, std::vector<std::string>{"list"});
  EXPECT_EQ(log_.Find("Skipping automated email").size(), 3u);
  EXPECT_EQ(fetcher_.calls.size(), 1u);  // no context either: nothing to answer

  // One that was read and moved elsewhere is forgotten; if it comes back it is examined again.
  const Email news = (*mailbox_.fetched)[0];
  mailbox_.fetched->erase(mailbox_.fetched->begin());
  processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_);
  mailbox_.fetched->push_back(news);
  processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_);
  EXPECT_EQ(log_.Find("Skipping automated email").size(), 4u);

  // After a restart every one is examined once more.
  ReplyPolicy restarted;
  processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, restarted);
  EXPECT_EQ(log_.Find("Skipping automated email").size(), 7u);
  EXPECT_EQ(replier_.contexts.size(), 1u);  // only the person's mail was ever answered
}

// Without the setting every message is answered, automated or not.
TEST_F(ProcessEmailsTest, AutomatedMailIsAnsweredWhenTheFilterIsOff) {
  mailbox_.fetched =
      std::vector<Email>{{"<2@x>", "News", "news@x", "b2", 10, 2, 1, "List-Id: <n.x>\r\n\r\n"},
                         {"<3@x>", "Order", "no-reply@shop.x", "b3", 10, 3}};
  processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, policy_);
  EXPECT_EQ(replier_.contexts.size(), 2u);
  EXPECT_TRUE(log_.Find("Skipping automated email").empty());
  EXPECT_NE(Log().find("errors=0 processed=2 promptTokens=0 skipped=0 totalEmails=2"),
            std::string::npos);
}

// ai.max_replies_per_day: at the limit no model call is made and no body fetched until the next
// local day; the messages wait unread; the warning comes once a day.
TEST_F(ProcessEmailsTest, DailyCapStopsModelCallsAtTheLimit) {
  cfg_.IMAP.FetchBatchBytes = 25;  // two messages a batch
  std::tm noon{};
  noon.tm_year = 124;
  noon.tm_mon = 2;
  noon.tm_mday = 5;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  auto now = std::chrono::system_clock::from_time_t(std::mktime(&noon));
  ReplyPolicy capped(3, [&now] { return now; });
  mailbox_.fetched = std::vector<Email>{{"<1@x>", "1", "a@x", "b1", 10, 1},
                                        {"<2@x>", "2", "a@x", "b2", 10, 2},
                                        {"<3@x>", "3", "a@x", "b3", 10, 3},
                                        {"<4@x>", "4", "a@x", "b4", 10, 4},
                                        {"<5@x>", "5", "a@x", "b5", 10, 5}};
  mailbox_.answered = {"<5@x>"};  // needs no model call: marked even at the limit
  replier_.fail = {"b2"};         // a failed reply does not count

  processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, capped);
  EXPECT_EQ(mailbox_.calls,
            (std::vector<std::string>{
                "list", "drafts <1@x>,<2@x>", "bodies <1@x>,<2@x>", "draft <1@x> <p>re b1</p>",
                "mark <1@x>", "drafts <3@x>,<4@x>", "bodies <3@x>,<4@x>",
                "draft <3@x> <p>re b3</p>", "draft <4@x> <p>re b4</p>", "mark <3@x>,<4@x>",
                "drafts <5@x>", "bodies ", "mark <5@x>"}));
  EXPECT_EQ(replier_.contexts.size(), 4u);                      // b1, b2 (failed), b3, b4
  EXPECT_TRUE(log_.Find("Daily reply limit reached").empty());  // no message was held back yet

  // Later the same day: the lookup and marking go on, no body and no model call, no new warning.
  mailbox_.fetched =
      std::vector<Email>{{"<2@x>", "2", "a@x", "b2", 10, 2}, {"<6@x>", "6", "a@x", "b6", 10, 6}};
  mailbox_.calls.clear();
  replier_.fail.clear();
  now += std::chrono::hours(11) + std::chrono::minutes(59);  // 23:59
  processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, capped);
  EXPECT_EQ(mailbox_.calls, (std::vector<std::string>{"list", "drafts <2@x>,<6@x>", "bodies "}));
  EXPECT_EQ(replier_.contexts.size(), 4u);
  const std::vector<testsupport::LogLine> reached = log_.Find("Daily reply limit reached");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].level, "warning");
  EXPECT_EQ(reached[0].fields, (std::map<std::string, std::string>{{"limit", "3"}}));
  processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, capped);
  EXPECT_EQ(log_.Find("Daily reply limit reached").size(), 1u);  // once a day

  // After local midnight the count starts again.
  now += std::chrono::minutes(2);
  mailbox_.calls.clear();
  processEmails(mailbox_, fetcher_, replier_, cfg_, postponements_, capped);
  EXPECT_EQ(replier_.contexts.size(), 6u);
  EXPECT_EQ(log_.Find("Daily reply limit reached").size(), 1u);
}

TEST(ReplyPolicyTest, NoCapWhenZeroOrNegative) {
  for (int64_t limit : {0, -1}) {
    ReplyPolicy p(limit);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(p.MayReply().allowed);
      p.Replied();
    }
  }
}

TEST(PostponementsTest, WaitsDoubleUpToTheLongestAndForgottenMessagesStartAfresh) {
  Postponements p;
  std::vector<int64_t> waits;
  for (int i = 0; i < 10; ++i) {
    p.BeginCycle();
    ASSERT_TRUE(p.Due("<a>"));
    waits.push_back(p.Failed("<a>").wait_cycles);
    for (int64_t skip = 0; skip < waits.back(); ++skip) {
      p.BeginCycle();
      ASSERT_FALSE(p.Due("<a>")) << i << " " << skip;
    }
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 2, 4, 8, 16, 32, 64, 64, 64}));
  // A cycle that no longer lists the message forgets it: if it comes back it is due at once.
  p.BeginCycle();
  p.BeginCycle();
  EXPECT_TRUE(p.Due("<a>"));
  EXPECT_EQ(p.Failed("<a>").failures, 1);
}

// ---- ai.concurrency -------------------------------------------------------------------------

// A replier for several threads: each call waits (bounded) until `gather` calls are in flight
// together or all `total` calls have come, so that a cycle that does not run them side by side
// shows as a maximum of 1 (after the bound). `on_call` runs first, on the worker's thread.
struct ParallelReplier {
  size_t gather = 1;
  size_t total = 0;
  std::function<void(const std::string& body)> on_call;
  std::mutex mu;
  std::condition_variable cv;
  size_t in_flight = 0, most = 0;
  std::vector<std::string> bodies;
  std::set<std::thread::id> threads;

  base::Result<std::string> GenerateReply(const std::string& body, const ContextMap&) {
    if (on_call) on_call(body);
    std::unique_lock lock(mu);
    bodies.push_back(body);
    threads.insert(std::this_thread::get_id());
    ++in_flight;
    most = std::max(most, in_flight);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5),
                [&] { return in_flight >= gather || bodies.size() >= total; });
    --in_flight;
    return "<p>re " + body + "</p>";
  }
  // It reports no usage.
  FakeReplier::Counters counters() const { return {}; }
};

// Records the thread of every mailbox call: the mailbox stays on the processing task.
struct ThreadCheckingMailbox : FakeMailbox {
  std::set<std::thread::id> threads;
  base::Status SaveDraft(const Email& e, const std::string& response) {
    threads.insert(std::this_thread::get_id());
    return FakeMailbox::SaveDraft(e, response);
  }
};

TEST(ConcurrencyTest, SettingAsUsed) {
  EXPECT_EQ(effectiveConcurrency(0), 1);
  EXPECT_EQ(effectiveConcurrency(-3), 1);
  EXPECT_EQ(effectiveConcurrency(1), 1);
  EXPECT_EQ(effectiveConcurrency(16), 16);
  EXPECT_EQ(effectiveConcurrency(17), 16);
}

TEST_F(ProcessEmailsTest, RepliesOfABatchAreGeneratedSideBySideAndEachMessageOnce) {
  std::vector<Email> emails;
  for (int i = 1; i <= 10; ++i) {
    const std::string n = std::to_string(i);
    emails.push_back({"<" + n + "@x>", "S" + n, "a@x", "b" + n});
  }
  struct Case {
    int concurrency;
    size_t most;  // the most calls in flight at once
  };
  for (const Case& c : {Case{4, 4}, Case{1, 1}, Case{16, 10}}) {
    SCOPED_TRACE(c.concurrency);
    const char* const kEvents[] = {"Processing email", "Generated AI response",
                                   "Saved response as draft", "Successfully processed email",
                                   "Completed email processing cycle"};
    std::map<std::string, size_t> before;  // the events of the cases before
    for (const char* msg : kEvents) before[msg] = log_.Find(msg).size();
    ThreadCheckingMailbox mailbox;
    mailbox.fetched = emails;
    ParallelReplier replier;
    replier.gather = c.most;
    replier.total = emails.size();
    cfg_.AI.Concurrency = c.concurrency;
    Postponements postponements;
    processEmails(mailbox, fetcher_, replier, cfg_, postponements, policy_);

    EXPECT_EQ(replier.most, c.most);
    std::vector<std::string> asked = replier.bodies;
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> drafted;
    for (const std::string& call : mailbox.calls) {
      if (call.rfind("draft ", 0) == 0) drafted.push_back(call);
    }
    std::sort(drafted.begin(), drafted.end());
    std::vector<std::string> want_asked, want_drafted;
    for (const Email& e : emails) {
      want_asked.push_back(e.Body);
      want_drafted.push_back("draft " + e.ID + " <p>re " + e.Body + "</p>");
    }
    std::sort(want_asked.begin(), want_asked.end());
    std::sort(want_drafted.begin(), want_drafted.end());
    EXPECT_EQ(asked, want_asked);      // each message asked about once
    EXPECT_EQ(drafted, want_drafted);  // and drafted once
    // The drafts are saved by the processing task; the calls ran elsewhere unless one at a time.
    EXPECT_EQ(mailbox.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(replier.threads.contains(std::this_thread::get_id()), c.concurrency == 1);
    // One marking for the batch, after its last draft.
    ASSERT_FALSE(mailbox.calls.empty());
    EXPECT_EQ(mailbox.calls.back().rfind("mark ", 0), 0u);
    EXPECT_EQ(std::count_if(mailbox.calls.begin(), mailbox.calls.end(),
                            [](const std::string& call) { return call.rfind("mark ", 0) == 0; }),
              1);
    // Events per message as one at a time: each started, answered, saved, moved.
    for (const char* msg : kEvents) {
      const size_t want =
          std::string(msg) == "Completed email processing cycle" ? 1 : emails.size();
      EXPECT_EQ(log_.Find(msg).size() - before[msg], want) << msg;
    }
    const std::vector<testsupport::LogLine> totals = log_.Find("Completed email processing cycle");
    EXPECT_EQ(totals.back().fields.at("processed"), "10");
    EXPECT_EQ(totals.back().fields.at("errors"), "0");
  }
}

// Calls in flight count against the daily cap: no more calls start than the day allows.
TEST_F(ProcessEmailsTest, DailyCapCountsTheCallsInFlight) {
  std::vector<Email> emails;
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    emails.push_back({"<" + n + "@x>", "S" + n, "a@x", "b" + n});
  }
  mailbox_.fetched = emails;
  cfg_.AI.Concurrency = 4;
  ReplyPolicy capped(3);
  ParallelReplier replier;
  replier.gather = 3;
  replier.total = 3;
  processEmails(mailbox_, fetcher_, replier, cfg_, postponements_, capped);
  EXPECT_EQ(replier.bodies.size(), 3u);
  EXPECT_EQ(replier.most, 3u);
  EXPECT_EQ(log_.Find("Daily reply limit reached").size(), 1u);
  EXPECT_NE(
      Log().find("completionTokens=0 errors=0 processed=3 promptTokens=0 skipped=0 totalEmails=6"),
      std::string::npos);
}

// A stop during a parallel cycle ends the wait at once: no reply taken after it is saved, nothing
// is marked, and the messages stay unread for the next run.
TEST_F(ProcessEmailsTest, StopAbandonsTheRepliesStillToCome) {
  mailbox_.fetched =
      std::vector<Email>{{"<1@x>", "One", "a@x", "b1"}, {"<2@x>", "Two", "b@x", "b2"}};
  cfg_.AI.Concurrency = 2;
  base::StopSignal stop;
  ParallelReplier replier;
  replier.on_call = [&stop](const std::string& body) {
    if (body == "b1") {
      stop.Request();
    } else {
      stop.Wait(std::chrono::seconds(10));  // a call that only shutdown ends
    }
  };
  processEmails(mailbox_, fetcher_, replier, cfg_, postponements_, policy_, &stop);
  for (const std::string& call : mailbox_.calls) {
    EXPECT_NE(call.rfind("draft ", 0), 0u) << call;
    EXPECT_NE(call.rfind("mark ", 0), 0u) << call;
  }
  EXPECT_EQ(log_.Find("Shutting down: replies still being generated are dropped").size(), 1u);
  EXPECT_TRUE(log_.Find("Successfully processed email").empty());
}

}  // namespace
}  // namespace mailer
