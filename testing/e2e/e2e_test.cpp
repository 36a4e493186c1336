// End-to-end tests: the built program runs against a throwaway Dovecot, a fake chat-completions
// endpoint and a local context page, exactly as an operator would run it (a configuration file,
// signals, exit statuses, log lines). Every test starts servers and a service process of its own;
// every wait is bounded, generously, and nothing measures time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/e2e/service_fixture.h"
#include "testing/fake_imap_fixtures.h"
#include "testing/imap_wire.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"
#include "testing/param_names.h"
#include "testing/process.h"

namespace testsupport::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Sample mail of these tests

const SeedMail kPlain{.id = "<plain-1@example.org>",
                      .token = "plain-1",
                      .raw =
                          "From: Ann Example <ann@example.org>\r\n"
                          "To: alice@example.test\r\n"
                          "Subject: Opening hours\r\n"
                          "Date: Mon, 03 Mar 2025 09:00:00 +0100\r\n"
                          "Message-ID: <plain-1@example.org>\r\n"
                          "References: <older-0@example.org>\r\n"
                          "\r\n"
                          "Hello,\r\n"
                          "when are you open on Saturdays?\r\n"
                          "\r\n"
                          "Ann\r\n",
                      .from = "ann@example.org",
                      .to = "ann@example.org",
                      .subject = "Opening hours",
                      .references = "<older-0@example.org> <plain-1@example.org>",
                      .quote = "Hello,<br>\nwhen are you open on Saturdays?<br>\n<br>\nAnn<br>"};

const SeedMail kAlternative{
    .id = "<alt-2@example.de>",
    .token = "alt-2",
    .raw =
        "From: Bernd Beispiel <bernd@example.de>\r\n"
        "Reply-To: Bestellungen <orders@example.de>\r\n"
        "To: alice@example.test\r\n"
        "Subject: Bestellung 42\r\n"
        "Date: Mon, 03 Mar 2025 10:00:00 +0100\r\n"
        "Message-ID: <alt-2@example.de>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/alternative; boundary=\"b-42\"\r\n"
        "\r\n"
        "--b-42\r\n"
        "Content-Type: text/plain; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "Guten Tag,\r\n"
        "ich m=C3=B6chte meine Bestellung =C3=A4ndern, bitte mit einer Zeile, die weich umbro=\r\n"
        "chen ist.\r\n"
        "Viele Gr=C3=BC=C3=9Fe\r\n"
        "--b-42\r\n"
        "Content-Type: text/html; charset=UTF-8\r\n"
        "\r\n"
        "<p>Guten Tag, ich m&ouml;chte meine Bestellung &auml;ndern.</p>\r\n"
        "--b-42--\r\n",
    .from = "bernd@example.de",
    .to = "orders@example.de",
    .subject = "Bestellung 42",
    .references = "<alt-2@example.de>",
    .quote =
        "Guten Tag,<br>\nich m\u00f6chte meine Bestellung \u00e4ndern, bitte mit einer Zeile, "
        "die weich umbrochen ist.<br>\nViele Gr\u00fc\u00dfe"};

const SeedMail kEncodedSubject{.id = "<utf8-3@example.fr>",
                               .token = "utf8-3",
                               .raw =
                                   "From: chloe@example.fr\r\n"
                                   "To: alice@example.test\r\n"
                                   "Subject: =?UTF-8?Q?Caf=C3=A9_r=C3=A9servation?=\r\n"
                                   "Message-ID: <utf8-3@example.fr>\r\n"
                                   "MIME-Version: 1.0\r\n"
                                   "Content-Type: text/plain; charset=UTF-8\r\n"
                                   "Content-Transfer-Encoding: 8bit\r\n"
                                   "\r\n"
                                   "Bonjour,\r\n"
                                   "une table pour deux & un chien ?\r\n",
                               .from = "chloe@example.fr",
                               .to = "chloe@example.fr",
                               .subject = "Caf\u00e9 r\u00e9servation",
                               .references = "<utf8-3@example.fr>",
                               .quote = "Bonjour,<br>\nune table pour deux &amp; un chien ?<br>"};

// ---------------------------------------------------------------------------------------------
// Processing

TEST_F(ServiceTest, AnswersEveryUnreadMessageAndLeavesTheReadOneAlone) {
  const std::vector<SeedMail> unread = {kPlain, kAlternative, kEncodedSubject};
  for (const SeedMail& m : unread) ASSERT_NO_FATAL_FAILURE(Seed(m.raw));
  ASSERT_NO_FATAL_FAILURE(Seed(kReadMail, {"\\Seen"}));

  std::optional<ChildProcess> child = StartService(Config());
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Completed email processing cycle", kLimit))
      << child->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));

  std::vector<std::string> totals = LinesWith(child->err(), "Completed email processing cycle");
  ASSERT_EQ(totals.size(), 1u) << child->err();  // later cycles find nothing to do
  EXPECT_EQ(Totals(totals[0]), "errors=0 processed=3 totalEmails=3");
  EXPECT_EQ(testsupport::LogField(totals[0], "level"), "info");
  EXPECT_EQ(LinesWith(child->err(), "Successfully processed email").size(), 3u);
  EXPECT_THAT(child->err(), Not(HasSubstr("level=error")));
  EXPECT_THAT(child->err(), Not(HasSubstr("test-key-not-in-any-log")));
  EXPECT_THAT(child->err(), Not(HasSubstr(dovecot_->password())));
  std::vector<std::string> processing = LinesWith(child->err(), "Processing email");
  ASSERT_EQ(processing.size(), 3u);
  EXPECT_EQ(testsupport::LogField(processing[2], "subject"), kEncodedSubject.subject);
  EXPECT_EQ(testsupport::LogField(processing[2], "from"), kEncodedSubject.from);
  EXPECT_EQ(testsupport::LogField(processing[2], "messageId"), kEncodedSubject.id);

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());

  std::vector<Stored> drafts = Contents(*wire, "Drafts");
  ASSERT_EQ(drafts.size(), 3u);
  for (const SeedMail& m : unread) {
    auto it = std::find_if(drafts.begin(), drafts.end(), [&](const Stored& d) {
      return HeaderOf(ToLf(d.raw), "In-Reply-To") == m.id;
    });
    ASSERT_NE(it, drafts.end()) << "no draft for " << m.id;
    ExpectDraftFor(*it, m);
  }

  std::vector<Stored> processed = Contents(*wire, "Processed");
  ASSERT_EQ(processed.size(), 3u);
  for (size_t i = 0; i < processed.size(); ++i) {
    EXPECT_EQ(processed[i].raw, unread[i].raw);  // moved byte for byte, in inbox order
    EXPECT_THAT(processed[i].flags.flags, ElementsAre("\\Seen"));
  }

  std::vector<Stored> inbox = Contents(*wire, "INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].raw, kReadMail);
  EXPECT_THAT(inbox[0].flags.flags, ElementsAre("\\Seen"));

  // Two exchanges per message, language first, both about the same mail; the reply request
  // carries the context page's text.
  std::vector<ChatRequest> requests = chat_->requests();
  ASSERT_EQ(requests.size(), 6u);
  for (size_t i = 0; i < requests.size(); ++i) {
    const ChatRequest& r = requests[i];
    const SeedMail& m = unread[i / 2];
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(r.model, "test/model");
    EXPECT_EQ(r.message_count, 2u);
    EXPECT_EQ(MailToken(r), m.token);
    if (i % 2 == 0) {
      EXPECT_TRUE(IsDetection(r)) << r.system;
      EXPECT_THAT(r.user, StartsWith("Detect the language of this text:\n\n"));
      EXPECT_THAT(r.user, Not(HasSubstr(kFaqText)));
    } else {
      EXPECT_FALSE(IsDetection(r));
      EXPECT_THAT(r.system, HasSubstr("English"));
      EXPECT_THAT(r.user, StartsWith("### Additional Context:\n"));
      EXPECT_THAT(r.user, HasSubstr("Context from " + ContextUrl() + ":\n"));
      EXPECT_THAT(r.user, HasSubstr(kFaqText));
      EXPECT_THAT(r.user, HasSubstr("### Email Body:\n"));
    }
  }
  // The model reads the quoted-printable part decoded.
  EXPECT_THAT(requests[3].user, HasSubstr("ich m\u00f6chte meine Bestellung"));
  // The context page is fetched once for the cycle, not once per message.
  EXPECT_EQ(context_->requests().size(), 1u);
}

// ai.concurrency: the replies are asked for side by side, and the mailbox ends as with one at a
// time: one draft per message, each original read in the processed folder (moved together, by one
// UID MOVE), each message's two questions about that message, the events of each message.
TEST_F(ServiceTest, AnswersInParallelEachMessageOnce) {
  const std::vector<SeedMail> unread = {kPlain, kAlternative, kEncodedSubject};
  for (const SeedMail& m : unread) ASSERT_NO_FATAL_FAILURE(Seed(m.raw));
  ASSERT_NO_FATAL_FAILURE(Seed(kReadMail, {"\\Seen"}));

  ServiceConfig config = Config();
  config.concurrency = 3;
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Completed email processing cycle", kLimit))
      << child->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));
  const std::string log = child->err();
  std::vector<std::string> totals = LinesWith(log, "Completed email processing cycle");
  ASSERT_EQ(totals.size(), 1u) << log;
  EXPECT_EQ(Totals(totals[0]), "errors=0 processed=3 totalEmails=3");
  EXPECT_THAT(log, Not(HasSubstr("level=error")));
  EXPECT_THAT(log, Not(HasSubstr("level=warning")));
  for (const char* msg :
       {"Processing email", "Generated AI response", "Successfully processed email"}) {
    EXPECT_EQ(LinesWith(log, msg).size(), 3u) << msg;
  }

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  std::vector<Stored> drafts = Contents(*wire, "Drafts");
  ASSERT_EQ(drafts.size(), 3u);
  for (const SeedMail& m : unread) {
    SCOPED_TRACE(m.id);
    std::vector<const Stored*> answers;
    for (const Stored& d : drafts) {
      if (HeaderOf(ToLf(d.raw), "In-Reply-To") == m.id) answers.push_back(&d);
    }
    ASSERT_EQ(answers.size(), 1u);
    ExpectDraftFor(*answers[0], m);
  }
  std::vector<Stored> processed = Contents(*wire, "Processed");
  ASSERT_EQ(processed.size(), 3u);
  for (const Stored& p : processed) EXPECT_THAT(p.flags.flags, ElementsAre("\\Seen"));
  std::vector<Stored> inbox = Contents(*wire, "INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].raw, kReadMail);

  // Per message one language question and one reply request, whatever the interleaving.
  std::map<std::string, std::pair<int, int>> asked;  // token: detections, replies
  for (const ChatRequest& r : chat_->requests()) {
    auto& [detections, replies] = asked[MailToken(r)];
    ++(IsDetection(r) ? detections : replies);
  }
  ASSERT_EQ(asked.size(), 3u);
  for (const SeedMail& m : unread) EXPECT_EQ(asked[m.token], std::make_pair(1, 1)) << m.id;

  // The service's session (the inspector's own sessions send no MOVE): one move for the batch.
  const std::string sent = ClientBytes(*dovecot_);
  size_t moves = 0;
  for (size_t at = sent.find(" UID MOVE "); at != std::string::npos;
       at = sent.find(" UID MOVE ", at + 1)) {
    ++moves;
  }
  EXPECT_EQ(moves, 1u) << sent;
}

TEST_F(ServiceTest, AnswersOverImplicitTls) {
  const SeedMail m = Simple("tls-1", "Over TLS");
  ASSERT_NO_FATAL_FAILURE(Seed(m.raw));
  ServiceConfig config = Config();
  config.use_tls = true;
  ASSERT_NO_FATAL_FAILURE(RunOneCycle(config, "errors=0 processed=1 totalEmails=1"));

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  std::vector<Stored> drafts = Contents(*wire, "Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  ExpectDraftFor(drafts[0], m);
  EXPECT_THAT(Contents(*wire, "INBOX"), IsEmpty());
}

// The configured endpoint answers 307 towards the stand-in on another port: the reply still
// arrives, and the key goes only to the configured scheme, host and port.
TEST_F(ServiceTest, ApiRedirectToAnotherPortIsFollowedWithoutTheKey) {
  auto redirector = HttpServer::Start();
  ASSERT_TRUE(redirector) << redirector.error().message;
  Reply moved = Reply::With(307, "");
  moved.headers.emplace_back("Location", chat_->url());
  (*redirector)->Route(std::string(testsupport::kChatPath), moved);
  const SeedMail m = Simple("moved-1", "Moved");
  ASSERT_NO_FATAL_FAILURE(Seed(m.raw));

  ServiceConfig config = Config();
  config.chat_url = (*redirector)->base_url() + std::string(testsupport::kChatPath);
  ASSERT_NO_FATAL_FAILURE(RunOneCycle(config, "errors=0 processed=1 totalEmails=1"));

  std::vector<RecordedRequest> asked = (*redirector)->requests();
  std::vector<RecordedRequest> answered = chat_->raw_requests();
  ASSERT_EQ(asked.size(), 2u);  // language, then the reply
  ASSERT_EQ(answered.size(), 2u);
  for (const RecordedRequest& r : asked) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer test-key-not-in-any-log");
  }
  for (const RecordedRequest& r : answered) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Authorization"), "");
    for (const auto& [name, value] : r.headers) {
      EXPECT_THAT(value, Not(HasSubstr("test-key-not-in-any-log"))) << name;
    }
    EXPECT_THAT(r.body, Not(HasSubstr("test-key-not-in-any-log")));
  }
  EXPECT_EQ(asked[0].body, answered[0].body) << "307 repeats the request body";

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  std::vector<Stored> drafts = Contents(*wire, "Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  ExpectDraftFor(drafts[0], m);
}

TEST_F(ServiceTest, MessageWhoseReplyFailsStaysUnreadAndIsCounted) {
  const SeedMail first = Simple("first-1", "First");
  const SeedMail failing = Simple("fail-2", "Failing");
  const SeedMail third = Simple("third-3", "Third");
  FakeChatOptions options;
  options.fail_token = failing.token;
  auto chat = FakeChat::Start(options);
  ASSERT_TRUE(chat);
  for (const SeedMail* m : {&first, &failing, &third}) ASSERT_NO_FATAL_FAILURE(Seed(m->raw));

  std::optional<ChildProcess> child = StartService(Config(chat.get()));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Completed email processing cycle", kLimit))
      << child->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));

  // The first cycle only: the next ones try the failing message again.
  const std::string log = child->err();
  const std::string first_cycle =
      log.substr(0, log.find('\n', log.find("Completed email processing cycle")));
  std::vector<std::string> totals = LinesWith(first_cycle, "Completed email processing cycle");
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(Totals(totals[0]), "errors=1 processed=2 totalEmails=3");
  std::vector<std::string> failed = LinesWith(first_cycle, "Failed to generate reply");
  ASSERT_EQ(failed.size(), 1u) << first_cycle;
  EXPECT_EQ(testsupport::LogField(failed[0], "subject"), "Failing");
  EXPECT_EQ(testsupport::LogField(failed[0], "error"),
            "failed after 3 attempts, last error: OpenRouter API returned status code: 500");
  // The third message is handled after the failure of the second.
  EXPECT_THAT(LinesWith(first_cycle, "Successfully processed email"),
              ElementsAre(HasSubstr("subject=First"), HasSubstr("subject=Third")));

  size_t reply_attempts = 0;
  for (const ChatRequest& r : chat->requests()) {
    if (!IsDetection(r) && MailToken(r) == failing.token) ++reply_attempts;
  }
  EXPECT_GE(reply_attempts, 3u);

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  std::vector<Stored> inbox = Contents(*wire, "INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].raw, failing.raw);
  EXPECT_THAT(inbox[0].flags.flags, IsEmpty());
  std::vector<Stored> drafts = Contents(*wire, "Drafts");
  ASSERT_EQ(drafts.size(), 2u);
  ExpectDraftFor(drafts[0], first);
  ExpectDraftFor(drafts[1], third);
  std::vector<Stored> processed = Contents(*wire, "Processed");
  ASSERT_EQ(processed.size(), 2u);
  EXPECT_EQ(processed[0].raw, first.raw);
  EXPECT_EQ(processed[1].raw, third.raw);
}

TEST_F(ServiceTest, UnreachableContextPageEndsTheCycleBeforeAnyMessage) {
  // A loopback port that was just free: nothing listens there.
  const int port = testsupport::UnusedLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(port) + "/faq";

  const std::vector<SeedMail> unread = {Simple("one-1", "One"), Simple("two-2", "Two")};
  for (const SeedMail& m : unread) ASSERT_NO_FATAL_FAILURE(Seed(m.raw));

  ServiceConfig config = Config();
  config.context_urls = {ContextUrl(), closed};
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Failed to fetch context content", kLimit))
      << child->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));

  std::vector<std::string> failed = LinesWith(child->err(), "Failed to fetch context content");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(testsupport::LogField(failed[0], "level"), "error");
  EXPECT_EQ(testsupport::LogField(failed[0], "error"), "failed to fetch 1 URLs: [" + closed + "]");
  EXPECT_THAT(Messages(child->err()), Not(Contains("Processing email")));
  EXPECT_THAT(Messages(child->err()), Not(Contains("Completed email processing cycle")));
  EXPECT_EQ(chat_->request_count(), 0u);

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  EXPECT_THAT(MailboxNames(*wire), ElementsAre("INBOX"));  // no draft or processed folder made
  std::vector<Stored> inbox = Contents(*wire, "INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  for (size_t i = 0; i < inbox.size(); ++i) {
    EXPECT_EQ(inbox[i].raw, unread[i].raw);
    EXPECT_THAT(inbox[i].flags.flags, IsEmpty());
  }
}

// The kibibytes of a "VmRSS:" or "VmHWM:" line of /proc/<pid>/status; nullopt once the process
// is gone.
std::optional<long> StatusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// About 1 MiB of gzip that inflates to 1 GiB: the page fails at the 5 MiB cap, the cycle ends
// before any message as for any failed page, and the process neither aborts nor grows.
TEST_F(ServiceTest, GzipBombContextPageFailsAtTheCapAndTheServiceKeepsRunning) {
  Reply bomb = Reply::With(200, testsupport::GzipZeros(std::size_t{1} << 30));
  bomb.headers.emplace_back("Content-Encoding", "gzip");
  context_->Route("/bomb", bomb);
  const std::string url = context_->base_url() + "/bomb";
  const SeedMail m = Simple("bomb-1", "Bomb");
  ASSERT_NO_FATAL_FAILURE(Seed(m.raw));

  ServiceConfig config = Config();
  config.context_urls = {url};
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  // Resident size sampled while the page is handled, and the kernel's high-water mark after it.
  long peak_sampled = 0;
  const bool failed = PumpUntil(
      *child,
      [&] {
        if (std::optional<long> rss = StatusKib(child->pid(), "VmRSS"))
          peak_sampled = std::max(peak_sampled, *rss);
        return child->err().find("Failed to fetch context content") != std::string::npos;
      },
      kLimit);
  ASSERT_TRUE(failed) << child->err();
  std::optional<long> high_water = StatusKib(child->pid(), "VmHWM");
  ASSERT_TRUE(high_water.has_value());
  EXPECT_FALSE(child->Wait(0ms).has_value()) << "the service must keep running";
  RecordProperty("peak_sampled_rss_kib", std::to_string(peak_sampled));
  RecordProperty("vm_hwm_kib", std::to_string(*high_water));
  EXPECT_LT(peak_sampled, 100 * 1024);
  EXPECT_LT(*high_water, 100 * 1024);
  ASSERT_NO_FATAL_FAILURE(Stop(*child));

  std::vector<std::string> large = LinesWith(child->err(), "Context page too large");
  ASSERT_GE(large.size(), 1u) << child->err();
  EXPECT_EQ(testsupport::LogField(large[0], "level"), "error");
  EXPECT_EQ(testsupport::LogField(large[0], "url"), url);
  EXPECT_EQ(testsupport::LogField(large[0], "limit"), "5242880");
  std::vector<std::string> batch = LinesWith(child->err(), "Failed to fetch URL in batch");
  ASSERT_GE(batch.size(), 1u);
  EXPECT_EQ(testsupport::LogField(batch[0], "error"), "context page exceeds 5242880 bytes");
  std::vector<std::string> cycle = LinesWith(child->err(), "Failed to fetch context content");
  ASSERT_GE(cycle.size(), 1u);
  EXPECT_EQ(testsupport::LogField(cycle[0], "error"), "failed to fetch 1 URLs: [" + url + "]");
  EXPECT_THAT(Messages(child->err()), Not(Contains("Processing email")));
  EXPECT_EQ(chat_->request_count(), 0u);

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectTheOneMessageUnread(*wire));
}

TEST_F(ServiceTest, ReconnectsAfterTheConnectionWasKilledBetweenCycles) {
  const SeedMail before = Simple("before-1", "Before");
  const SeedMail after = Simple("after-2", "After");
  ASSERT_NO_FATAL_FAILURE(Seed(before.raw));

  std::optional<ChildProcess> child = StartService(Config());
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Completed email processing cycle", kLimit))
      << child->err();
  auto kicked = dovecot_->Kick(dovecot_->user());
  ASSERT_TRUE(kicked) << kicked.error().message;
  ASSERT_NO_FATAL_FAILURE(Seed(after.raw));

  ASSERT_TRUE(PumpUntil(
      *child, [&] { return Count(child->err(), "msg=\"Completed email processing cycle\"") >= 2; },
      kLimit))
      << child->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));

  std::vector<std::string> totals = LinesWith(child->err(), "Completed email processing cycle");
  ASSERT_GE(totals.size(), 2u);
  EXPECT_EQ(Totals(totals[0]), "errors=0 processed=1 totalEmails=1");
  EXPECT_EQ(Totals(totals[1]), "errors=0 processed=1 totalEmails=1");

  // The service logged in a second time: Dovecot records one rawlog per session.
  size_t service_sessions = 0;
  for (const auto& s : dovecot_->Rawlogs()) {
    if (s.client.find(" SELECT INBOX\r\n") != std::string::npos) ++service_sessions;
  }
  EXPECT_GE(service_sessions, 2u);

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  EXPECT_THAT(Contents(*wire, "INBOX"), IsEmpty());
  std::vector<Stored> drafts = Contents(*wire, "Drafts");
  ASSERT_EQ(drafts.size(), 2u);
  ExpectDraftFor(drafts[0], before);
  ExpectDraftFor(drafts[1], after);
  std::vector<Stored> processed = Contents(*wire, "Processed");
  ASSERT_EQ(processed.size(), 2u);
  EXPECT_EQ(processed[1].raw, after.raw);
}

TEST_F(ServiceTest, SignalDuringACycleShutsDownWithStatus0) {
  // The answer would come long after the test ends; the server cuts it short when it stops.
  FakeChatOptions slow;
  slow.delay = 10min;
  auto chat = FakeChat::Start(slow);
  ASSERT_TRUE(chat);
  const SeedMail pending = Simple("pending-1", "Pending");
  ASSERT_NO_FATAL_FAILURE(Seed(pending.raw));

  std::optional<ChildProcess> child = StartService(Config(chat.get()));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(PumpUntil(
      *child, [&] { return chat->request_count() >= 1; }, kLimit))
      << child->err();
  ASSERT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();

  std::vector<std::string> messages = Messages(child->err());
  auto received = std::find(messages.begin(), messages.end(), "Received shutdown signal");
  ASSERT_NE(received, messages.end()) << child->err();
  EXPECT_NE(std::find(received, messages.end(), "Application shutdown complete"), messages.end())
      << child->err();
  EXPECT_THAT(messages, Not(Contains("Completed email processing cycle")));
  EXPECT_EQ(chat->request_count(), 1u);

  // Cut off before its draft: the message is as it was.
  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectTheOneMessageUnread(*wire));
  // The draft folder was resolved (and created) before the model call, and holds nothing.
  EXPECT_THAT(MailboxNames(*wire), ElementsAre("Drafts", "INBOX"));
  EXPECT_THAT(Contents(*wire, "Drafts"), IsEmpty());
}

TEST_F(ServiceTest, ServerErrorIsAskedAgainAfterAPause) {
  FakeChatOptions options;
  options.fail_first = 1;
  auto chat = FakeChat::Start(options);
  ASSERT_TRUE(chat);
  ASSERT_NO_FATAL_FAILURE(Seed(kPlain.raw));
  std::optional<std::string> log = RunFirstCycle(Config(chat.get()));
  ASSERT_TRUE(log.has_value());

  // The language question failed with 500 and was asked again one second later; a lower bound
  // only, with room for the clock's granularity.
  std::vector<std::chrono::steady_clock::time_point> arrivals = chat->arrivals();
  ASSERT_GE(arrivals.size(), 3u);
  EXPECT_GE(arrivals[1] - arrivals[0], 900ms);
  std::vector<std::string> failed = LinesWith(*log, "API returned non-200 status code");
  ASSERT_EQ(failed.size(), 1u) << *log;
  EXPECT_EQ(testsupport::LogField(failed[0], "retryIn"), "1s");
  std::optional<Stored> draft = TheOneDraft(*log);
  ASSERT_TRUE(draft.has_value());
  ExpectDraftFor(*draft, kPlain);
}

TEST_F(ServiceTest, SignalDuringARetryAfterPauseShutsDownPromptly) {
  FakeChatOptions options;
  options.fail_first = 1000;
  options.fail_status = 503;
  options.retry_after = "60";
  auto chat = FakeChat::Start(options);
  ASSERT_TRUE(chat);
  ASSERT_NO_FATAL_FAILURE(Seed(kPlain.raw));
  std::optional<ChildProcess> child = StartService(Config(chat.get()));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "retryIn=1m0s", kLimit)) << child->err();

  // The service now waits a minute before it asks again; the signal ends that wait. Twenty
  // seconds is far more than an orderly shutdown takes and far less than the minute.
  ASSERT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(20s), ExitStatus::Exited(0)) << child->err();
  EXPECT_EQ(chat->request_count(), 1u);
  std::vector<std::string> messages = Messages(child->err());
  EXPECT_THAT(messages, Contains("Application shutdown complete")) << child->err();

  // Nothing was answered: the message is as it was.
  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectTheOneMessageUnread(*wire));
  EXPECT_THAT(Contents(*wire, "Drafts"), IsEmpty());
}

// A Retry-After longer than the service waits: one request, no further attempt in this cycle,
// the message stays unread for the next one.
TEST_F(ServiceTest, TooManyRequestsWithAnHourToWaitLeavesTheMessageToTheNextCycle) {
  FakeChatOptions options;
  options.fail_first = 1000;
  options.fail_status = 429;
  options.retry_after = "3600";
  auto chat = FakeChat::Start(options);
  ASSERT_TRUE(chat);
  ASSERT_NO_FATAL_FAILURE(Seed(kPlain.raw));
  ASSERT_NO_FATAL_FAILURE(RunOneCycle(Config(chat.get()), "errors=1 processed=0 totalEmails=1"));
  EXPECT_EQ(chat->request_count(), 1u);
  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectTheOneMessageUnread(*wire));
  EXPECT_THAT(Contents(*wire, "Drafts"), IsEmpty());
}

// Binary data is no context: the page fails before any message, and nothing reaches a prompt.
TEST_F(ServiceTest, BinaryContextPageIsRefusedBeforeAnyMessage) {
  context_->Route("/blob", Reply::With(200, std::string(4096, '\x9c'), "application/octet-stream"));
  ASSERT_NO_FATAL_FAILURE(Seed(kPlain.raw));
  ServiceConfig config = Config();
  config.context_urls = {context_->base_url() + "/blob"};
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Failed to fetch context content", kLimit))
      << child->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));
  std::vector<std::string> refused = LinesWith(child->err(), "Unsupported context content type");
  ASSERT_FALSE(refused.empty()) << child->err();
  EXPECT_EQ(testsupport::LogField(refused[0], "contentType"), "application/octet-stream");
  EXPECT_EQ(chat_->request_count(), 0u);
}

TEST_F(ServiceTest, ModelAnswerWithANulByteIsStoredWithoutIt) {
  // RFC 3501 literals cannot carry NUL (servers that hold to it refuse the APPEND), and the
  // other controls mean nothing in the HTML: the draft is stored without them.
  FakeChatOptions options;
  options.reply_suffix = std::string("\0\x1b[0m<p>Bye</p>\x7F", 16);
  auto chat = FakeChat::Start(options);
  ASSERT_TRUE(chat);
  ASSERT_NO_FATAL_FAILURE(Seed(kPlain.raw));
  std::optional<std::string> log = RunFirstCycle(Config(chat.get()));
  ASSERT_TRUE(log.has_value());
  std::optional<Stored> draft = TheOneDraft(*log);
  ASSERT_TRUE(draft.has_value());
  EXPECT_THAT(draft->raw,
              HasSubstr("\r\n\r\n" + CannedReply(kPlain.token) + "[0m<p>Bye</p>\r\n<br><br>\r\n"));
  EXPECT_EQ(draft->raw.find_first_of(std::string("\0\x1b\x7F", 3)), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Start-up, idle running and shutdown

// The service manager's side of the notify protocol: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or "" when none comes within `limit`.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(ServiceTest, TellsTheServiceManagerItIsReadyAndPingsTheWatchdog) {
  NotifySocket manager(dir_ + "/notify.sock");
  ASSERT_TRUE(manager.bound());
  ServiceConfig c = Config();
  c.extra_env = {"NOTIFY_SOCKET=" + dir_ + "/notify.sock", "WATCHDOG_USEC=200000"};
  std::optional<ChildProcess> child = StartService(c);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(manager.Next(kLimit), "READY=1") << child->err();
  // While the loop waits for its ticks it makes progress, so the pings go on.
  EXPECT_EQ(manager.Next(kLimit), "WATCHDOG=1");
  EXPECT_EQ(manager.Next(kLimit), "WATCHDOG=1");
  ASSERT_NO_FATAL_FAILURE(Stop(*child));
}

TEST_F(ServiceTest, RefusedLoginStopsWithStatus1) {
  ServiceConfig config = Config();
  config.password = "wrong-password";
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->Wait(kLimit), ExitStatus::Exited(1)) << child->err();
  EXPECT_THAT(child->out(), IsEmpty());
  std::vector<std::string> failed = LinesWith(child->err(), "Failed to initialize IMAP client");
  ASSERT_EQ(failed.size(), 1u) << child->err();
  EXPECT_EQ(testsupport::LogField(failed[0], "level"), "error");
  EXPECT_THAT(testsupport::LogField(failed[0], "error").value_or(""),
              StartsWith("failed to login: "));
  // Nothing runs after the refusal.
  EXPECT_EQ(Msg(testsupport::SplitLines(child->err()).back()), "Failed to initialize IMAP client");
  EXPECT_THAT(child->err(), Not(HasSubstr("wrong-password")));
}

TEST_F(ServiceTest, SecondInstanceOnTheSameMailboxStopsWithStatus1WhileTheFirstAnswers) {
  const std::vector<SeedMail> unread = {Simple("once-1", "Once"), Simple("once-2", "Twice")};
  for (const SeedMail& m : unread) ASSERT_NO_FATAL_FAILURE(Seed(m.raw));
  const ServiceConfig config = Config();

  std::optional<ChildProcess> first = StartService(config);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->WaitForText(Stream::kStderr, "Initializing IMAP client", kLimit))
      << first->err();
  std::vector<std::string> acquired = LinesWith(first->err(), "Acquired instance lock");
  ASSERT_EQ(acquired.size(), 1u) << first->err();
  const std::string lock = testsupport::LogField(acquired[0], "lock").value_or("");
  EXPECT_THAT(lock, StartsWith(dir_ + "/vellimor-ai-mailer-"));

  std::optional<ChildProcess> second = StartService(config);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->Wait(kLimit), ExitStatus::Exited(1)) << second->err();
  const std::string error =
      "another instance is already processing this mailbox (lock " + lock + ")";
  EXPECT_THAT(second->out(), IsEmpty());
  std::vector<std::string> failed = LinesWith(second->err(), "Failed to acquire instance lock");
  ASSERT_EQ(failed.size(), 1u) << second->err();
  EXPECT_EQ(testsupport::LogField(failed[0], "level"), "error");
  EXPECT_EQ(testsupport::LogField(failed[0], "error"), error);
  EXPECT_EQ(testsupport::SplitLines(second->err()).back(), "vellimor-ai-mailer: " + error);
  // It stopped before it connected.
  EXPECT_THAT(Messages(second->err()), Not(Contains("Initializing IMAP client")));

  // The first goes on: its first cycle answers both messages, the next one finds nothing left.
  ASSERT_TRUE(PumpUntil(
      *first,
      [&] {
        const std::string& log = first->err();
        const size_t done = log.find("msg=\"Completed email processing cycle\"");
        return done != std::string::npos &&
               log.find("msg=\"No new emails to process\"", done) != std::string::npos;
      },
      kLimit))
      << first->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*first));
  EXPECT_THAT(first->err(), Not(HasSubstr("level=error")));
  std::vector<std::string> totals = LinesWith(first->err(), "Completed email processing cycle");
  ASSERT_EQ(totals.size(), 1u) << first->err();
  EXPECT_EQ(Totals(totals[0]), "errors=0 processed=2 totalEmails=2");
  EXPECT_EQ(LinesWith(first->err(), "Successfully processed email").size(), 2u);
  EXPECT_EQ(chat_->request_count(), 4u);  // the language and the reply, once per message

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectAllAnswered(*wire, unread));

  // The lock ended with the first process: the same mailbox can be taken over at once.
  std::optional<ChildProcess> next = StartService(config);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->WaitForText(Stream::kStderr, "Starting email processing loop", kLimit))
      << next->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*next));
  EXPECT_THAT(LinesWith(next->err(), "Acquired instance lock"),
              ElementsAre(HasSubstr("lock=" + lock)));
}

// A shutdown signal and the name the service logs for it, which also names the test.
struct SignalCase {
  int signal;
  const char* name;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.signal << " (" << c.name << ")"; }

class IdleSignalTest : public ServiceTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(IdleSignalTest, InfoRunWritesOneLineThenShutsDownOnSignal) {
  const int sig = GetParam().signal;
  const char* name = GetParam().name;
  ServiceConfig config = Config();
  config.level = "info";
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "\n", kLimit)) << child->err();

  // Three idle cycles, each seen by Dovecot as a SELECT of the inbox, write nothing.
  auto cycles = [&] {
    size_t n = 0;
    for (const auto& s : dovecot_->Rawlogs()) n += Count(s.client, " SELECT INBOX\r\n");
    return n;
  };
  ASSERT_TRUE(PumpUntil(
      *child, [&] { return cycles() >= 3; }, kLimit))
      << child->err() << ClientBytes(*dovecot_);
  std::vector<std::string> lines = testsupport::SplitLines(child->err());
  ASSERT_EQ(lines.size(), 1u) << child->err();
  EXPECT_EQ(testsupport::LogField(lines[0], "level"), "info");
  EXPECT_EQ(Msg(lines[0]), "Starting email processing loop");
  EXPECT_EQ(testsupport::LogField(lines[0], "pollingInterval"), "1s");

  ASSERT_TRUE(child->Signal(sig));
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();
  EXPECT_THAT(child->out(), IsEmpty());
  lines = testsupport::SplitLines(child->err());
  ASSERT_EQ(lines.size(), 3u) << child->err();
  EXPECT_EQ(Msg(lines[1]), "Received shutdown signal");
  EXPECT_EQ(testsupport::LogField(lines[1], "level"), "info");
  EXPECT_EQ(testsupport::LogField(lines[1], "signal"), name);
  EXPECT_EQ(Msg(lines[2]), "Application shutdown complete");
  EXPECT_EQ(testsupport::LogField(lines[2], "level"), "info");
  EXPECT_EQ(context_->requests().size(), 0u);  // no mail, no context fetched

  // The shutdown logged the connection out.
  auto logout = dovecot_->WaitForRawlog("LOGOUT", kLimit);
  EXPECT_TRUE(logout.has_value());
}

INSTANTIATE_TEST_SUITE_P(Service, IdleSignalTest,
                         ::testing::Values(SignalCase{SIGTERM, "terminated"},
                                           SignalCase{SIGINT, "interrupt"}),
                         testsupport::ByCaseName());

TEST_F(ServiceTest, SecondSignalDuringShutdownHasNoEffect) {
  ServiceConfig config = Config();
  config.level = "info";
  config.interval = "1h";
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Starting email processing loop", kLimit))
      << child->err();
  ASSERT_TRUE(child->Signal(SIGTERM));
  child->Signal(SIGINT);  // may find the process already gone
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();
  EXPECT_THAT(Messages(child->err()),
              ElementsAre("Starting email processing loop", "Received shutdown signal",
                          "Application shutdown complete"));
}

TEST_F(ServiceTest, LogFileRunWritesToStdoutAndFileOnly) {
  ServiceConfig config = Config();
  config.level = "info";
  config.interval = "1h";
  std::optional<ChildProcess> child = StartLoggingToFile(config);
  ASSERT_TRUE(child.has_value());
  ASSERT_NO_FATAL_FAILURE(Stop(*child));
  EXPECT_THAT(child->err(), IsEmpty());
  EXPECT_THAT(Messages(child->out()),
              ElementsAre("Starting email processing loop", "Received shutdown signal",
                          "Application shutdown complete"));
  EXPECT_EQ(ReadFileText(config.log_file), child->out());
}

// Standard output goes away (a closed pipe, as when the reader of `service | tee` ends) before the
// first cycle: every line written there fails with a notice on standard error, and the service
// goes on answering mail and writing its log file.
TEST_F(ServiceTest, ClosedStandardOutputIsAWriteFailureAndTheServiceGoesOn) {
  const std::vector<SeedMail> unread = {Simple("pipe-1", "Pipe one"), Simple("pipe-2", "Pipe two")};
  for (const SeedMail& m : unread) ASSERT_NO_FATAL_FAILURE(Seed(m.raw));
  ServiceConfig config = Config();
  std::optional<ChildProcess> child = StartLoggingToFile(config);
  ASSERT_TRUE(child.has_value());
  child->CloseStream(Stream::kStdout);

  const std::string notice = "Failed to write to log, write /dev/stdout: Broken pipe";
  auto handled = [&] {
    const std::string log = ReadFileText(config.log_file);
    return log.find("msg=\"Completed email processing cycle\"") != std::string::npos &&
           child->err().find(notice) != std::string::npos;
  };
  ASSERT_TRUE(PumpUntil(*child, handled, kLimit)) << child->err() << ReadFileText(config.log_file);
  ASSERT_NO_FATAL_FAILURE(Stop(*child));

  // Standard error holds the notices and nothing else.
  std::vector<std::string> errors = testsupport::SplitLines(child->err());
  ASSERT_FALSE(errors.empty());
  for (const std::string& line : errors) EXPECT_EQ(line, notice);

  const std::string log = ReadFileText(config.log_file);
  std::vector<std::string> totals = LinesWith(log, "Completed email processing cycle");
  ASSERT_GE(totals.size(), 1u) << log;
  EXPECT_EQ(Totals(totals[0]), "errors=0 processed=2 totalEmails=2");
  EXPECT_THAT(log, Not(HasSubstr("level=error")));
  // The file has every line up to the end of the shutdown, the ones after the close included.
  std::vector<std::string> messages = Messages(log);
  auto received = std::find(messages.begin(), messages.end(), "Received shutdown signal");
  ASSERT_NE(received, messages.end()) << log;
  EXPECT_NE(std::find(received, messages.end(), "Application shutdown complete"), messages.end())
      << log;

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectAllAnswered(*wire, unread));
}

// Log rotation, twice: each SIGHUP after a rename starts a new file at the configured path with
// "Reopened log file" and the lines that follow; each renamed file keeps what came before it.
TEST_F(ServiceTest, HangupAfterRenamingTheLogFileStartsANewOne) {
  ServiceConfig config = Config();
  config.level = "info";
  config.interval = "1h";
  std::optional<ChildProcess> child = StartLoggingToFile(config);
  ASSERT_TRUE(child.has_value());

  const std::vector<std::string> rotated = {config.log_file + ".1", config.log_file + ".2"};
  for (size_t r = 0; r < rotated.size(); ++r) {
    ASSERT_EQ(::rename(config.log_file.c_str(), rotated[r].c_str()), 0);
    ASSERT_TRUE(child->Signal(SIGHUP));
    ASSERT_TRUE(PumpUntil(
        *child, [&] { return Count(child->out(), "msg=\"Reopened log file\"") > r; }, kLimit))
        << child->out() << child->err();
  }
  ASSERT_NO_FATAL_FAILURE(Stop(*child));
  EXPECT_THAT(child->err(), IsEmpty());
  EXPECT_THAT(
      Messages(child->out()),
      ElementsAre("Starting email processing loop", "Reopened log file", "Reopened log file",
                  "Received shutdown signal", "Application shutdown complete"));

  EXPECT_THAT(Messages(ReadFileText(rotated[0])), ElementsAre("Starting email processing loop"));
  EXPECT_THAT(Messages(ReadFileText(rotated[1])), ElementsAre("Reopened log file"));
  const std::string current = ReadFileText(config.log_file);
  EXPECT_THAT(Messages(current), ElementsAre("Reopened log file", "Received shutdown signal",
                                             "Application shutdown complete"));
  std::vector<std::string> reopened = LinesWith(current, "Reopened log file");
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(testsupport::LogField(reopened[0], "level"), "info");
  EXPECT_EQ(testsupport::LogField(reopened[0], "logFile"), config.log_file);
  // Together the three files hold exactly what standard output got, in order.
  EXPECT_EQ(ReadFileText(rotated[0]) + ReadFileText(rotated[1]) + current, child->out());
}

// Without a log file there is nothing to reopen: SIGHUP is logged and the service runs on (the
// default action would have ended it).
TEST_F(ServiceTest, HangupWithoutALogFileIsLoggedAndIgnored) {
  const std::string ignored = "Received SIGHUP without a log file; nothing to reopen";
  ServiceConfig config = Config();
  config.level = "info";
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Starting email processing loop", kLimit))
      << child->err();
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(child->Signal(SIGHUP));
    ASSERT_TRUE(PumpUntil(
        *child, [&] { return Count(child->err(), "msg=\"" + ignored + "\"") >= n; }, kLimit))
        << child->err();
  }
  // Still polling: the cycles go on after the signals.
  auto cycles = [&] {
    size_t count = 0;
    for (const auto& s : dovecot_->Rawlogs()) count += Count(s.client, " SELECT INBOX\r\n");
    return count;
  };
  const size_t before = cycles();
  ASSERT_TRUE(PumpUntil(
      *child, [&] { return cycles() > before; }, kLimit))
      << child->err() << ClientBytes(*dovecot_);
  ASSERT_NO_FATAL_FAILURE(Stop(*child));
  EXPECT_THAT(child->out(), IsEmpty());
  EXPECT_THAT(Messages(child->err()),
              ElementsAre("Starting email processing loop", ignored, ignored,
                          "Received shutdown signal", "Application shutdown complete"));
  for (const std::string& line : LinesWith(child->err(), ignored)) {
    EXPECT_EQ(testsupport::LogField(line, "level"), "info");
  }
}

TEST_F(ServiceTest, DebugRunLogsStartupAndIdleCyclesUntilSignal) {
  ServiceConfig config = Config();
  config.interval = "200ms";
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Processing tick completed", kLimit))
      << child->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));
  EXPECT_THAT(child->err(), Not(HasSubstr(dovecot_->password())));
  EXPECT_THAT(child->err(), Not(HasSubstr("test-key-not-in-any-log")));

  std::vector<std::string> lines = testsupport::SplitLines(child->err());
  std::vector<std::string> messages = Messages(child->err());
  const std::vector<std::string> startup = {
      "Logger initialized successfully", "Acquired instance lock",
      "Initializing IMAP client",        "All components initialized successfully",
      "Signal handlers configured",      "Starting email processing loop"};
  ASSERT_GT(messages.size(), startup.size() + 2) << child->err();
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + startup.size()), startup)
      << child->err();
  EXPECT_THAT(testsupport::LogField(lines[1], "lock").value_or(""),
              ::testing::MatchesRegex(dir_ + "/vellimor-ai-mailer-[0-9a-f]{16}\\.lock"));
  const std::string& imap = lines[2];
  EXPECT_EQ(testsupport::LogField(imap, "server"), "127.0.0.1");
  EXPECT_EQ(testsupport::LogField(imap, "port"), std::to_string(dovecot_->imap_port()));
  EXPECT_EQ(testsupport::LogField(imap, "username"), dovecot_->user());
  EXPECT_EQ(testsupport::LogField(imap, "mailboxIn"), "INBOX");
  EXPECT_EQ(testsupport::LogField(lines[5], "pollingInterval"), "200ms");

  // Until the signal is taken: idle ticks, each the same five events; the last one may have been
  // cut off by the signal.
  const std::vector<std::string> tick = {
      "Processing tick started", "Starting email processing cycle", "Fetched unprocessed emails",
      "No new emails to process", "Processing tick completed"};
  size_t i = startup.size();
  for (size_t k = 0; i < messages.size() && messages[i] != "Received shutdown signal"; ++i, ++k) {
    EXPECT_EQ(messages[i], tick[k % tick.size()]) << child->err();
    if (messages[i] == "Fetched unprocessed emails") {
      EXPECT_EQ(testsupport::LogField(lines[i], "emailCount"), "0");
    }
  }
  ASSERT_LT(i, messages.size()) << child->err();
  EXPECT_EQ(testsupport::LogField(lines[i], "signal"), "terminated");
  // Afterwards only the processing task may still get a word in before the process ends.
  bool complete = false;
  for (++i; i < messages.size(); ++i) {
    if (messages[i] == "Application shutdown complete") {
      complete = true;
      continue;
    }
    EXPECT_THAT(messages[i], AnyOf("Received shutdown signal in processing loop", tick[0], tick[1],
                                   tick[2], tick[3], tick[4]));
  }
  EXPECT_TRUE(complete) << child->err();
  EXPECT_EQ(context_->requests().size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Settings that only a scripted server can show

// imap.command_timeout reaches the connection: a server that goes silent during a command is given
// up on after that long (the default would be two minutes, beyond this test's limit), on the first
// connection (its first command: a connection used within the last minute gets no NOOP) and on the
// one that replaces it, where the command is tried once more.
TEST(ScriptedServerTest, SilentCommandFailsAfterTheConfiguredCommandTimeout) {
  using testsupport::FakeStep;
  const testsupport::FakeLogin login{.user = "someone", .password = "secret"};
  std::unique_ptr<testsupport::FakeImapServer> server = testsupport::Serve(
      {testsupport::Script({testsupport::GreetingAndLogin(login),
                            {FakeStep::Expect("A SELECT INBOX"), FakeStep::Silent()}}),
       testsupport::Script({testsupport::GreetingAndLogin(login),
                            {FakeStep::Expect("A SELECT INBOX"), FakeStep::Silent()}})});
  ASSERT_TRUE(server);

  std::string dir = (std::filesystem::temp_directory_path() / "vellimor-e2e-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{dir};
  // The chat endpoint is never asked: there is no mail.
  std::ofstream(dir + "/config.yaml", std::ios::binary)
      << "imap:\n  server: 127.0.0.1\n  port: " << server->port()
      << "\n  username: someone\n  password: secret\n  mailbox_in: INBOX\n"
         "  command_timeout: 300ms\n"
         "ai:\n  api_url: http://127.0.0.1:1/v1/chat/completions\n"
         "polling:\n  interval: 1s\n"
         "logging:\n  level: debug\n";
  auto child = ChildProcess::Start(
      kBinary, {"-config", dir + "/config.yaml"},
      SpawnOptions{dir, {"no_proxy=*", "NO_PROXY=*", "RUNTIME_DIRECTORY=" + dir}, {}});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "msg=\"Failed to fetch emails\"", kLimit))
      << child->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));

  const std::string log = child->err();
  const std::string first_cycle = log.substr(0, log.find("msg=\"Failed to fetch emails\""));
  const std::regex timeout("read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" +
                           std::to_string(server->port()) + ": i/o timeout");
  std::vector<std::string> lost = LinesWith(first_cycle, "IMAP connection lost, reconnecting");
  ASSERT_EQ(lost.size(), 1u) << log;
  EXPECT_EQ(testsupport::LogField(lost[0], "level"), "warning");
  EXPECT_TRUE(std::regex_match(testsupport::LogField(lost[0], "error").value_or(""), timeout))
      << lost[0];
  EXPECT_EQ(LinesWith(first_cycle, "Reconnected to IMAP server").size(), 1u) << log;
  std::vector<std::string> failed = LinesWith(log, "Failed to fetch emails");
  ASSERT_GE(failed.size(), 1u);
  const std::string error = testsupport::LogField(failed[0], "error").value_or("");
  const std::string prefix = "failed to select mailbox INBOX: ";
  ASSERT_THAT(error, StartsWith(prefix));
  EXPECT_TRUE(std::regex_match(error.substr(prefix.size()), timeout)) << error;
}

}  // namespace
}  // namespace testsupport::e2e
