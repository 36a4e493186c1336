// End-to-end tests of what gets answered at all: with filters.skip_automated the built program
// leaves automated mail exactly where and as it is, without fetching its body;
// ai.max_replies_per_day stops model calls at the limit; and what the model writes reaches the
// draft only through the allow-list. Against a throwaway Dovecot (its rawlog shows what the client
// asked for) and a fake chat endpoint; one test runs a cycle over the real-world corpus when it is
// present
// (../shared/corpus/mail-fixtures).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/mime/header.h"
#include "testing/e2e/service_fixture.h"
#include "testing/imap_wire.h"
#include "testing/log_capture.h"
#include "testing/process.h"

namespace testsupport::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

SeedMail Automated(const std::string& token, const std::string& from, const std::string& fields) {
  SeedMail m = Simple(token, "About " + token);
  m.raw = "From: " + from + "\r\n" + fields + "Subject: About " + token +
          "\r\nMessage-ID: " + m.id + "\r\n\r\nMachine text of " + token + ".\r\n";
  return m;
}

// The Message-ID field value of the mail a reply request carries (after "### Email Body:").
std::string RequestMessageId(const ChatRequest& r) {
  static const std::regex kField("(^|\n)Message-ID[ \t]*:[ \t]*(<[^>\r\n]*>)", std::regex::icase);
  const size_t body = r.user.find("### Email Body:\n");
  if (body == std::string::npos) return {};
  const std::string mail = r.user.substr(body);
  std::smatch m;
  return std::regex_search(mail, m, kField) ? m[2].str() : std::string();
}

// The body fetches a session sent: the UID sets of its "UID FETCH <set> (UID BODY.PEEK[])".
std::vector<std::string> BodyFetches(const DovecotServer& dovecot) {
  static const std::regex kFetch("UID FETCH ([0-9:,]+) \\(UID BODY\\.PEEK\\[\\]\\)");
  std::vector<std::string> sets;
  for (const RawlogSession& s : dovecot.Rawlogs()) {
    for (std::sregex_iterator it(s.client.begin(), s.client.end(), kFetch), end; it != end; ++it) {
      sets.push_back((*it)[1].str());
    }
  }
  return sets;
}

class PolicyTest : public ServiceTest {
 protected:
  // Runs the service with `config` until `cycles` cycles have started (the last of them may still
  // run), stops it with SIGTERM and hands back its standard error in `log`.
  void RunCycles(const ServiceConfig& config, int cycles, std::string& log) {
    std::optional<ChildProcess> child = StartService(config);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(PumpUntil(
        *child,
        [&] {
          return Count(child->err(), "msg=\"Starting email processing cycle\"") >=
                 static_cast<size_t>(cycles);
        },
        kLimit))
        << child->err();
    ASSERT_NO_FATAL_FAILURE(Stop(*child));
    log = child->err();
  }
};

TEST_F(PolicyTest, AutomatedMailKeepsItsFlagsAndPlaceAndItsBodyIsNeverFetched) {
  const std::vector<SeedMail> automated = {
      Automated("list-1", "Users <users@lists.example.org>",
                "List-Id: Users <users.lists.example.org>\r\n"),
      Automated("away-1", "bob@example.org", "Auto-Submitted: auto-replied\r\n"),
      Automated("bounce-1", "MAILER-DAEMON@mx.example.org",
                "Return-Path: <>\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n"),
      Automated("news-1", "Shop <no-reply@shop.example.com>",
                "Precedence: bulk\r\nList-Unsubscribe: <mailto:leave@shop.example.com>\r\n"),
  };
  const SeedMail person = Simple("person-1", "Opening hours");
  ASSERT_NO_FATAL_FAILURE(Seed(person.raw));
  // One of them flagged by the user: the flag stays, and so does the missing \Seen.
  for (size_t i = 0; i < automated.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(Seed(automated[i].raw, i == 1 ? std::vector<std::string>{"\\Flagged"}
                                                          : std::vector<std::string>{}));
  }

  ServiceConfig config = Config();
  config.skip_automated = true;
  // Three cycles: the first answers the person and passes over the rest, the later ones find
  // only what they remember.
  std::string log;
  ASSERT_NO_FATAL_FAILURE(RunCycles(config, 3, log));

  const std::vector<std::string> totals = LinesWith(log, "Completed email processing cycle");
  ASSERT_EQ(totals.size(), 1u) << log;
  EXPECT_EQ(Totals(totals[0]), "errors=0 processed=1 totalEmails=5");
  EXPECT_EQ(testsupport::LogField(totals[0], "skipped"), "4");
  const std::vector<std::string> skipped = LinesWith(log, "Skipping automated email");
  ASSERT_EQ(skipped.size(), 4u) << log;  // once each, not again in later cycles
  std::vector<std::string> reasons;
  for (const std::string& line : skipped) {
    EXPECT_EQ(testsupport::LogField(line, "level"), "info");
    reasons.push_back(testsupport::LogField(line, "reason").value_or("?"));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"List-Id", "Auto-Submitted: auto-replied",
                                               "Return-Path: <>", "Precedence: bulk"}));
  EXPECT_EQ(testsupport::LogField(skipped[2], "from"), "MAILER-DAEMON@mx.example.org");
  EXPECT_EQ(testsupport::LogField(skipped[2], "messageId"), "<bounce-1@example.net>");

  // Only the person's mail reached the model.
  for (const ChatRequest& r : chat_->requests()) EXPECT_EQ(MailToken(r), "person-1");
  EXPECT_EQ(chat_->request_count(), 2u);

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  const std::vector<Stored> inbox = Contents(*wire, "INBOX");
  ASSERT_EQ(inbox.size(), automated.size());
  for (size_t i = 0; i < automated.size(); ++i) {
    SCOPED_TRACE(automated[i].token);
    EXPECT_EQ(inbox[i].raw, automated[i].raw);
    EXPECT_EQ(inbox[i].flags.flags,
              i == 1 ? std::vector<std::string>{"\\Flagged"} : std::vector<std::string>{});
  }
  EXPECT_EQ(Contents(*wire, "Drafts").size(), 1u);
  EXPECT_EQ(Contents(*wire, "Processed").size(), 1u);

  // The person's message is UID 1, fetched once; no other body was ever asked for.
  EXPECT_EQ(BodyFetches(*dovecot_), std::vector<std::string>{"1"}) << ClientBytes(*dovecot_);
}

// The fake model writes a script, an event handler, a remote image and a javascript: link after
// its answer: the draft keeps the answer and the texts only. And the daily cap stops model calls
// at the limit, leaving the rest unread.
TEST_F(PolicyTest, DraftsHoldSafeHtmlAndTheDailyCapStopsModelCalls) {
  FakeChatOptions options;
  options.reply_suffix =
      "<p onclick=\"steal()\">Regards</p><script>alert(1)</script>"
      "<img src=\"https://tracker.example/p.gif\" alt=\"logo\">"
      "<a href=\"javascript:alert(2)\">click</a>";
  chat_ = FakeChat::Start(options);
  ASSERT_TRUE(chat_);
  const std::vector<SeedMail> mail = {Simple("cap-1", "One"), Simple("cap-2", "Two"),
                                      Simple("cap-3", "Three")};
  for (const SeedMail& m : mail) ASSERT_NO_FATAL_FAILURE(Seed(m.raw));

  ServiceConfig config = Config();
  config.max_replies_per_day = 2;
  std::string log;
  ASSERT_NO_FATAL_FAILURE(RunCycles(config, 3, log));

  EXPECT_EQ(chat_->request_count(), 4u);  // two messages, two calls each
  const std::vector<std::string> reached = LinesWith(log, "Daily reply limit reached");
  ASSERT_EQ(reached.size(), 1u) << log;
  EXPECT_EQ(testsupport::LogField(reached[0], "level"), "warning");
  EXPECT_EQ(testsupport::LogField(reached[0], "limit"), "2");

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  const std::vector<Stored> inbox = Contents(*wire, "INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].raw, mail[2].raw);
  EXPECT_TRUE(inbox[0].flags.flags.empty());
  const std::vector<Stored> drafts = Contents(*wire, "Drafts");
  ASSERT_EQ(drafts.size(), 2u);
  for (const Stored& d : drafts) {
    const auto body = testsupport::DecodedBody(d.raw);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    const std::string reply = body->substr(0, body->find("<br><br>"));
    EXPECT_THAT(reply, HasSubstr("<p>Canned answer for cap-"));
    EXPECT_THAT(reply, HasSubstr("</p><p>Regards</p>logoclick"));
    for (const char* gone : {"script", "onclick", "img", "tracker", "javascript", "alert"}) {
      EXPECT_THAT(reply, Not(HasSubstr(gone)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The real-world corpus

std::filesystem::path CorpusDir() {
  return std::filesystem::path(VELLIMOR_SOURCE_DIR) / ".." / "shared" / "corpus" / "mail-fixtures";
}

// Whether a person should get an answer to the message whose header is `header`, worked out here
// from the rules as the README states them, apart from the service's own code.
bool LooksAutomated(const mime::Header& header) {
  auto lower = [&header](std::string_view name) {
    std::optional<std::string_view> v = header.Get(name);
    if (!v) return std::optional<std::string>();
    std::string s = base::AsciiLower(*v);
    s = s.substr(0, s.find_first_of(";("));
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    return std::optional<std::string>(s);
  };
  if (auto v = lower("Auto-Submitted"); v && !v->empty() && *v != "no") return true;
  if (auto v = lower("Precedence"); v && (*v == "bulk" || *v == "list" || *v == "junk")) {
    return true;
  }
  if (header.Get("List-Id") || header.Get("List-Unsubscribe")) return true;
  if (auto v = header.Get("Return-Path")) {
    std::string path(*v);
    std::erase_if(path, [](char c) { return c == ' ' || c == '\t'; });
    if (path == "<>") return true;
  }
  if (auto v = lower("Content-Type"); v && *v == "multipart/report") return true;
  if (auto v = header.Get("From")) {
    std::string from(*v);
    if (size_t lt = from.rfind('<'); lt != std::string::npos) from = from.substr(lt + 1);
    from = from.substr(0, from.find('@'));
    from = from.substr(0, from.find('+'));
    from.erase(0, from.find_first_not_of(" \t\""));
    std::erase_if(from, [](char c) { return c == '-' || c == '_' || c == '.'; });
    from = base::AsciiLower(from);
    if (from == "noreply" || from == "donotreply" || from == "mailerdaemon" ||
        from == "postmaster") {
      return true;
    }
  }
  return false;
}

TEST_F(PolicyTest, CorpusCycleMakesNoModelCallForAutomatedMail) {
  const std::filesystem::path dir = CorpusDir();
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  std::map<std::string, bool> automated;  // by Message-ID, as the header says
  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".eml") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& file : files) {
    const std::string raw = Crlf(ReadFileText(file.string()));
    auto block = mime::ReadHeader(raw, {.allow_empty = false, .join_lost_folds = true});
    if (!block) continue;
    std::optional<std::string_view> id = block->header.Get("Message-ID");
    if (!id || id->empty() || automated.contains(std::string(*id))) continue;
    auto appended = wire->Append("INBOX", {}, raw);
    if (!appended) continue;  // a message the server will not store
    automated[std::string(*id)] = LooksAutomated(block->header);
  }
  const auto automated_count =
      std::count_if(automated.begin(), automated.end(), [](const auto& e) { return e.second; });
  RecordProperty("messages", static_cast<int>(automated.size()));
  RecordProperty("automated", static_cast<int>(automated_count));
  ASSERT_GT(automated_count, 0);  // the corpus holds bounces, at least
  ASSERT_GT(automated.size() - automated_count, 0u);

  ServiceConfig config = Config();
  config.skip_automated = true;
  config.level = "info";
  std::optional<std::string> log = RunFirstCycle(config);
  ASSERT_TRUE(log.has_value());

  size_t replies = 0;
  std::set<std::string> answered;
  for (const ChatRequest& r : chat_->requests()) {
    if (IsDetection(r)) continue;
    ++replies;
    const std::string id = RequestMessageId(r);
    answered.insert(id);
    auto it = automated.find(id);
    EXPECT_TRUE(it == automated.end() || !it->second) << "model asked to answer " << id;
  }
  // Every language question was followed by its reply request, so every message that reached
  // the model is among the reply requests.
  EXPECT_EQ(chat_->request_count(), 2 * replies);
  EXPECT_EQ(LinesWith(*log, "Skipping automated email").size(),
            static_cast<size_t>(automated_count))
      << *log;
  for (const auto& [id, is_automated] : automated) {
    if (!is_automated) {
      EXPECT_TRUE(answered.contains(id)) << "not answered: " << id;
    }
  }
}

}  // namespace
}  // namespace testsupport::e2e
