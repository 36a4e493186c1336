// End-to-end tests of the two operator modes of the built program against a throwaway Dovecot, a
// fake chat-completions endpoint and a local context page: `-check` (a report on standard output,
// the mailbox left exactly as it was) and `-once` (one cycle at start-up, then the orderly exit
// with the cycle's status). Every wait is bounded, generously, and nothing measures time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/e2e/service_fixture.h"
#include "testing/imap_wire.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"
#include "testing/process.h"

namespace testsupport::e2e {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

const SeedMail kFirst = Simple("first-1", "Delivery times");
const SeedMail kSecond = Simple("second-2", "Opening hours");

// What a test can compare of a whole mailbox: every folder, and each message's flags and bytes.
struct MailboxState {
  std::vector<std::string> folders;
  std::map<std::string, std::vector<std::pair<std::vector<std::string>, std::string>>> messages;
  bool operator==(const MailboxState&) const = default;
};

void PrintTo(const MailboxState& s, std::ostream* os) {
  for (const auto& [folder, messages] : s.messages) {
    *os << "\n" << folder << ": " << messages.size() << " messages";
    for (const auto& [flags, raw] : messages) {
      *os << "\n  flags {";
      for (const std::string& f : flags) *os << " " << f;
      *os << " } " << raw.size() << " bytes";
    }
  }
}

class ModesTest : public ServiceTest {
 protected:
  MailboxState State() {
    MailboxState state;
    std::optional<WireClient> wire = Wire();
    if (!wire.has_value()) return state;
    state.folders = MailboxNames(*wire);
    for (const std::string& folder : state.folders) {
      for (const Stored& m : Contents(*wire, folder)) {
        state.messages[folder].emplace_back(m.flags.flags, m.raw);
      }
    }
    (void)wire->Logout();
    return state;
  }

  // Runs the program with `c` to its end; nullopt (and a failure) when it does not end in time.
  std::optional<ChildProcess> RunToEnd(const ServiceConfig& c) {
    std::optional<ChildProcess> child = StartService(c);
    if (!child.has_value()) return std::nullopt;
    if (!child->Wait(kLimit).has_value()) {
      ADD_FAILURE() << "still running\n" << child->out() << child->err();
      child->Signal(SIGKILL);
      child->Wait(kLimit);
      return std::nullopt;
    }
    return child;
  }

  // What the program's own IMAP sessions sent: those the server logged that are not in `before`.
  std::string SessionsSince(const std::set<std::string>& before) const {
    std::string out;
    for (const RawlogSession& s : dovecot_->Rawlogs()) {
      if (!before.contains(s.name)) out += s.client;
    }
    return out;
  }
  std::set<std::string> SessionNames() const {
    std::set<std::string> names;
    for (const RawlogSession& s : dovecot_->Rawlogs()) names.insert(s.name);
    return names;
  }

  ServiceConfig CheckConfig() const {
    ServiceConfig c = Config();
    c.level = "info";
    c.extra_args = {"-check"};
    return c;
  }
  ServiceConfig OnceConfig(const FakeChat* chat = nullptr) const {
    ServiceConfig c = Config(chat);
    // Far beyond any wait of these tests: a cycle that ran came from -once, not from a tick.
    c.interval = "1h";
    c.extra_args = {"-once"};
    return c;
  }
};

// The commands of the IMAP sessions, one per line, without their tags ("LOGIN ...", "LIST ...").
std::vector<std::string> Commands(const std::string& client_bytes) {
  std::vector<std::string> out;
  for (const std::string& line : testsupport::SplitLines(ToLf(client_bytes))) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    out.push_back(line.substr(space + 1));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// -check

TEST_F(ModesTest, CheckReportsEveryStepAndLeavesTheMailboxAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Seed(kFirst.raw));
  ASSERT_NO_FATAL_FAILURE(Seed(kReadMail, {"\\Seen"}));
  {
    std::optional<WireClient> wire = Wire();
    ASSERT_TRUE(wire.has_value());
    ASSERT_TRUE(wire->Create("Drafts"));  // the draft folder exists, the processed one does not
    (void)wire->Logout();
  }
  const MailboxState before = State();
  const std::set<std::string> sessions = SessionNames();

  std::optional<ChildProcess> child = RunToEnd(CheckConfig());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->out() << child->err();

  const std::string port = std::to_string(dovecot_->imap_port());
  const std::vector<std::string> lines = testsupport::SplitLines(child->out());
  ASSERT_THAT(lines, SizeIs(7)) << child->out();
  EXPECT_EQ(lines[0], "configuration     OK  " + dir_ + "/config.yaml");
  EXPECT_EQ(lines[1], "IMAP login        OK  127.0.0.1:" + port + " as " + dovecot_->user() +
                          " (plain text, no TLS)");
  EXPECT_EQ(lines[2], "draft folder      OK  Drafts exists");
  EXPECT_EQ(lines[3], "processed folder  OK  Processed would be created");
  EXPECT_EQ(lines[4], "context page 1    OK  " + ContextUrl() + " 200, " +
                          std::to_string(kFaqPage.size()) + " bytes, " +
                          std::to_string(("FAQ Opening hours " + kFaqText).size()) +
                          " characters of text");
  EXPECT_THAT(lines[5], MatchesRegex("chat API          OK  " + chat_->url() +
                                     " answered \"<p>Canned answer for </p>\" in [0-9]+ ms"));
  EXPECT_EQ(lines[6], "all 6 checks passed");
  EXPECT_THAT(child->out() + child->err(), Not(HasSubstr("test-key-not-in-any-log")));
  EXPECT_THAT(child->out() + child->err(), Not(HasSubstr(dovecot_->password())));

  // One minimal chat request: a single message, a handful of tokens, no retry.
  const std::vector<RecordedRequest> asked = chat_->raw_requests();
  ASSERT_THAT(asked, SizeIs(1));
  const nlohmann::json body = nlohmann::json::parse(asked[0].body);
  EXPECT_EQ(body["max_tokens"], 5);
  EXPECT_EQ(body["messages"],
            nlohmann::json::parse(R"([{"role":"user","content":"Reply with OK."}])"));

  // Nothing was even tried that could change the mailbox (Dovecot logs a session from its
  // login on), and nothing changed.
  const std::vector<std::string> commands = Commands(SessionsSince(sessions));
  ASSERT_THAT(commands, Not(IsEmpty()));
  EXPECT_EQ(commands.back(), "LOGOUT");
  // Only commands that read: the namespace and the folder listings.
  for (const std::string& command : commands) {
    const std::string verb = command.substr(0, command.find(' '));
    EXPECT_THAT(verb, ::testing::AnyOf("NAMESPACE", "LIST", "LOGOUT")) << command;
  }
  EXPECT_EQ(State(), before);
}

// A check may run while the service holds the mailbox: it takes no lock, and leaves the
// service's alone.
TEST_F(ModesTest, CheckRunsBesideTheRunningService) {
  ServiceConfig service = Config();
  service.interval = "1h";
  std::optional<ChildProcess> running = StartLoggingToFile(service);
  ASSERT_TRUE(running.has_value());

  ServiceConfig check = CheckConfig();
  check.log_file = service.log_file;  // the same file: a check never writes to it
  // The line reaches standard output before the file: wait for it there too.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (ReadFileText(service.log_file).find("Starting email processing loop") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    running->WaitForText(Stream::kStderr, "\x01never\x01", std::chrono::milliseconds(20));
  }
  const std::string log_before = ReadFileText(service.log_file);
  ASSERT_THAT(log_before, HasSubstr("Starting email processing loop"));
  std::optional<ChildProcess> child = RunToEnd(check);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->out() << child->err();
  EXPECT_EQ(ReadFileText(service.log_file), log_before);

  // The service still holds the lock: a second service is refused.
  ServiceConfig second = Config();
  second.interval = "1h";
  std::optional<ChildProcess> refused = RunToEnd(second);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Wait(kLimit), ExitStatus::Exited(1));
  EXPECT_THAT(refused->err(), HasSubstr("another instance is already processing this mailbox"));
  ASSERT_NO_FATAL_FAILURE(Stop(*running));
}

struct CheckFailure {
  const char* name;
  // Turns the working set-up of the test into the broken one.
  void (*breaks)(ServiceConfig& c, const std::string& context_base);
  std::string step;    // the one line that fails
  std::string detail;  // part of that line
  std::vector<std::string> skipped;
};

class CheckFailureTest : public ModesTest, public ::testing::WithParamInterface<CheckFailure> {};

TEST_P(CheckFailureTest, NamesTheFailedStepAndStillRunsTheOthers) {
  const CheckFailure& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(Seed(kFirst.raw));
  const MailboxState before = State();
  ServiceConfig c = CheckConfig();
  f.breaks(c, context_->base_url());

  std::optional<ChildProcess> child = RunToEnd(c);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(1)) << child->out() << child->err();

  std::vector<std::string> failed;
  std::vector<std::string> skipped;
  for (const std::string& line : testsupport::SplitLines(child->out())) {
    if (line.find(" FAILED  ") != std::string::npos) {
      failed.push_back(line);
    } else if (line.find(" SKIPPED  ") != std::string::npos) {
      skipped.push_back(line.substr(0, line.find(' ')));
    }
  }
  ASSERT_THAT(failed, SizeIs(1)) << child->out();
  EXPECT_THAT(failed[0], AllOf(StartsWith(f.step + " "), HasSubstr(f.detail))) << child->out();
  EXPECT_EQ(skipped.size(), f.skipped.size()) << child->out();
  // Every other step ran: the lines of the context page and the chat API are always there.
  EXPECT_THAT(child->out(), HasSubstr("context page 1    "));
  EXPECT_THAT(child->out(), HasSubstr("chat API          "));
  EXPECT_THAT(testsupport::SplitLines(child->out()).back(), "1 of 6 checks failed: " + f.step);
  EXPECT_THAT(child->out(), Not(HasSubstr("test-key-not-in-any-log")));
  EXPECT_THAT(child->out(), Not(HasSubstr("secret-in-url")));
  EXPECT_EQ(State(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Check, CheckFailureTest,
    ::testing::Values(
        CheckFailure{"WrongPassword",
                     [](ServiceConfig& c, const std::string&) { c.password = "not-the-password"; },
                     "IMAP login",
                     "failed to login",
                     {"draft", "processed"}},
        CheckFailure{"UnreachableAPI",
                     [](ServiceConfig& c, const std::string&) {
                       c.chat_url =
                           "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) +
                           "/api/v1/chat/completions";
                     },
                     "chat API",
                     "Failed to connect to 127.0.0.1 port",
                     {}},
        CheckFailure{"MissingContextPage",
                     [](ServiceConfig& c, const std::string& base) {
                       // With a password in the URL, which the report never shows.
                       c.context_urls = {"http://reader:secret-in-url@" +
                                         base.substr(std::string("http://").size()) +
                                         "/no-such-page"};
                     },
                     "context page 1",
                     "/no-such-page unexpected HTTP status: 404",
                     {}}),
    [](const ::testing::TestParamInfo<CheckFailure>& info) { return info.param.name; });

TEST_F(ModesTest, CheckOfAConfigurationThatCannotBeUsedExits2) {
  ServiceConfig c = CheckConfig();
  c.interval = "0s";
  std::optional<ChildProcess> child = RunToEnd(c);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(2));
  EXPECT_EQ(child->out(),
            "configuration     FAILED  polling.interval must be a positive duration, got 0s\n"
            "1 of 1 checks failed: configuration\n");
  EXPECT_EQ(chat_->request_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// -once

TEST_F(ModesTest, OnceAnswersTheUnreadMailAtOnceAndExits0) {
  ASSERT_NO_FATAL_FAILURE(Seed(kFirst.raw));
  ASSERT_NO_FATAL_FAILURE(Seed(kSecond.raw));
  const std::set<std::string> sessions = SessionNames();

  std::optional<ChildProcess> child = RunToEnd(OnceConfig());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();
  // The orderly exit logs out.
  const std::vector<std::string> commands = Commands(SessionsSince(sessions));
  ASSERT_THAT(commands, Not(IsEmpty()));
  EXPECT_EQ(commands.back(), "LOGOUT");

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  ExpectAllAnswered(*wire, {kFirst, kSecond});
  const std::vector<std::string> totals =
      LinesWith(child->err(), "Completed email processing cycle");
  ASSERT_THAT(totals, SizeIs(1)) << child->err();
  EXPECT_EQ(Totals(totals[0]), "errors=0 processed=2 totalEmails=2");
  const std::vector<std::string> events = Messages(child->err());
  EXPECT_THAT(events, Not(::testing::Contains("Starting email processing loop")));
  EXPECT_THAT(events, ::testing::Contains("Running one processing cycle"));
  const std::vector<std::string> end(events.end() - std::min<size_t>(2, events.size()),
                                     events.end());
  EXPECT_THAT(
      end, ElementsAre("Finished the processing cycle, exiting", "Application shutdown complete"));
}

TEST_F(ModesTest, OnceWithNothingToDoExits0) {
  ASSERT_NO_FATAL_FAILURE(Seed(kReadMail, {"\\Seen"}));
  std::optional<ChildProcess> child = RunToEnd(OnceConfig());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();
  EXPECT_THAT(Messages(child->err()), ::testing::Contains("No new emails to process"));
  EXPECT_EQ(chat_->request_count(), 0u);
}

TEST_F(ModesTest, OnceExits1WhenAMessageFailsAndStillAnswersTheOthers) {
  FakeChatOptions options;
  options.fail_token = kSecond.token;
  std::unique_ptr<FakeChat> chat = FakeChat::Start(options);
  ASSERT_TRUE(chat);
  ASSERT_NO_FATAL_FAILURE(Seed(kFirst.raw));
  ASSERT_NO_FATAL_FAILURE(Seed(kSecond.raw));

  std::optional<ChildProcess> child = RunToEnd(OnceConfig(chat.get()));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(1)) << child->err();

  const std::vector<std::string> totals =
      LinesWith(child->err(), "Completed email processing cycle");
  ASSERT_THAT(totals, SizeIs(1)) << child->err();
  EXPECT_EQ(Totals(totals[0]), "errors=1 processed=1 totalEmails=2");
  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  std::vector<Stored> inbox = Contents(*wire, "INBOX");
  ASSERT_THAT(inbox, SizeIs(1));
  EXPECT_EQ(inbox[0].raw, kSecond.raw);
  EXPECT_THAT(inbox[0].flags.flags, IsEmpty());  // met again by the next run
  std::vector<Stored> drafts = Contents(*wire, "Drafts");
  ASSERT_THAT(drafts, SizeIs(1));
  ExpectDraftFor(drafts[0], kFirst);
}

// The instance lock applies as for the service: a -once next to a running service is refused
// before it touches the mailbox.
TEST_F(ModesTest, OnceBesideARunningServiceIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Seed(kFirst.raw));
  ServiceConfig service = Config();
  service.interval = "1h";
  std::optional<ChildProcess> running = StartLoggingToFile(service);
  ASSERT_TRUE(running.has_value());

  std::optional<ChildProcess> child = RunToEnd(OnceConfig());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(1)) << child->err();
  EXPECT_THAT(child->err(), HasSubstr("another instance is already processing this mailbox"));
  EXPECT_EQ(chat_->request_count(), 0u);
  ASSERT_NO_FATAL_FAILURE(Stop(*running));
  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  ExpectTheOneMessageUnread(*wire);
}

// SIGTERM while the cycle waits for the model: the same orderly shutdown as the service's, and
// status 1, since the cycle did not get to its end.
TEST_F(ModesTest, OnceStoppedBySignalMidCycleShutsDownInOrder) {
  FakeChatOptions options;
  options.delay = std::chrono::seconds(120);  // cut short when the fake endpoint stops
  std::unique_ptr<FakeChat> chat = FakeChat::Start(options);
  ASSERT_TRUE(chat);
  ASSERT_NO_FATAL_FAILURE(Seed(kFirst.raw));

  std::optional<ChildProcess> child = StartService(OnceConfig(chat.get()));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Prepared API request", kLimit)) << child->err();
  ASSERT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(1)) << child->err();
  // The processing task may still log while the main thread shuts down: the two shutdown events
  // in their order, whatever comes between them.
  const std::vector<std::string> events = Messages(child->err());
  const auto signalled = std::find(events.begin(), events.end(), "Received shutdown signal");
  ASSERT_NE(signalled, events.end()) << child->err();
  EXPECT_NE(std::find(signalled, events.end(), "Application shutdown complete"), events.end())
      << child->err();
  EXPECT_THAT(events, Not(::testing::Contains("Completed email processing cycle")));
  chat.reset();
  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  ExpectTheOneMessageUnread(*wire);
}

}  // namespace
}  // namespace testsupport::e2e
