// End-to-end fault tests: the built program runs against a throwaway Dovecot through a FaultProxy
// (or with one of its folders made unwritable, or its link frozen between cycles) and must come
// through on its own, in the same process: every message answered by exactly one draft, every
// original moved to the processed folder and read there, nothing else touched. One case per row,
// so that ctest runs the rows side by side; the command timeout and the polling interval are short
// so that a hanging command ends soon. Every wait is bounded, generously, and nothing measures
// time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/e2e/service_fixture.h"
#include "testing/fault_proxy.h"
#include "testing/imap_wire.h"
#include "testing/log_capture.h"
#include "testing/param_names.h"
#include "testing/process.h"

namespace testsupport::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// What the test does to the service's surroundings besides (or instead of) arming a fault.
enum class Disturbance {
  kNone,
  // The maildir of the processed folder is unwritable until two cycles have failed to move.
  kProcessedUnwritable,
  // The maildir of the draft folder is unwritable until two cycles have refused to use it.
  kDraftsUnwritable,
  // After the first cycle every connection is frozen, and one more unread message arrives.
  kFrozenWhileIdle,
};

// For which messages the service must report "Draft already exists for email": a draft stored
// before the fault, found again instead of a second model call.
enum class DraftFound {
  kNone,
  kFirstProcessed,  // the message the first cycle began with
  kEvery,
};

struct FaultRow {
  const char* name;
  std::optional<Fault> fault;  // armed before the service starts
  Disturbance disturbance;
  DraftFound draft_found;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

// The permissions of a maildir (the folder's directory and its cur, new and tmp), taken away for
// the mail user and given back.
class UnwritableMaildir {
 public:
  explicit UnwritableMaildir(const std::string& dir) {
    for (const std::string& d : {dir, dir + "/cur", dir + "/new", dir + "/tmp"}) {
      struct stat st;
      if (::stat(d.c_str(), &st) != 0) {
        ADD_FAILURE() << "no maildir directory " << d;
        continue;
      }
      saved_.emplace_back(d, st.st_mode & 07777);
      EXPECT_EQ(::chmod(d.c_str(), 0555), 0) << d;
    }
  }
  UnwritableMaildir(const UnwritableMaildir&) = delete;
  UnwritableMaildir& operator=(const UnwritableMaildir&) = delete;
  ~UnwritableMaildir() { Restore(); }

  void Restore() {
    for (const auto& [d, mode] : saved_) EXPECT_EQ(::chmod(d.c_str(), mode), 0) << d;
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, mode_t>> saved_;
};

// How many cycles of `log` logged `msg` at least once.
size_t CyclesWith(const std::string& log, const std::string& msg) {
  size_t cycles = 0;
  bool seen_in_cycle = false;
  for (const std::string& line : testsupport::SplitLines(log)) {
    if (Msg(line) == "Starting email processing cycle") seen_in_cycle = false;
    if (Msg(line) == msg && !seen_in_cycle) {
      seen_in_cycle = true;
      ++cycles;
    }
  }
  return cycles;
}

class FaultTest : public ServiceTest, public ::testing::WithParamInterface<FaultRow> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto proxy = FaultProxy::Start(dovecot_->host(), dovecot_->imap_port());
    ASSERT_TRUE(proxy) << proxy.error().message;
    proxy_ = std::move(*proxy);
    std::optional<WireClient> wire = Wire();
    ASSERT_TRUE(wire.has_value());
    inspector_.emplace(std::move(*wire));
  }

  // The maildir of `folder` (Dovecot's LAYOUT=fs).
  std::string MaildirOf(const std::string& folder) const {
    return dovecot_->dir() + "/mail/" + dovecot_->user() + "/" + folder;
  }

  // The mailbox holds what it should once every message of `unread` has been dealt with: the read
  // message alone in the inbox, a draft and a processed original for each. Looked at through
  // Dovecot directly, never through the proxy.
  bool Settled(const std::vector<SeedMail>& unread) {
    auto count = [this](const std::string& mailbox) {
      auto flags = inspector_->FetchFlags(mailbox);
      return flags ? flags->size() : 0;
    };
    return count("INBOX") == 1 && count("Drafts") == unread.size() &&
           count("Processed") == unread.size();
  }

  std::unique_ptr<FaultProxy> proxy_;
  std::optional<WireClient> inspector_;
};

TEST_P(FaultTest, EveryMessageIsAnsweredOnceWithoutARestart) {
  const FaultRow& row = GetParam();
  std::vector<SeedMail> unread = {Simple("first-1", "First"), Simple("second-2", "Second"),
                                  Simple("third-3", "Third")};
  for (const SeedMail& m : unread) ASSERT_NO_FATAL_FAILURE(Seed(m.raw));
  ASSERT_NO_FATAL_FAILURE(Seed(kReadMail, {"\\Seen"}));
  if (row.fault) proxy_->Arm(*row.fault);

  std::optional<UnwritableMaildir> unwritable;
  if (row.disturbance == Disturbance::kProcessedUnwritable ||
      row.disturbance == Disturbance::kDraftsUnwritable) {
    const std::string folder =
        row.disturbance == Disturbance::kProcessedUnwritable ? "Processed" : "Drafts";
    ASSERT_TRUE(inspector_->Create(folder));
    unwritable.emplace(MaildirOf(folder));
    ASSERT_FALSE(HasFailure());
  }

  ServiceConfig config = Config();
  config.imap_port = proxy_->port();
  config.command_timeout = "2s";
  config.interval = "1s";
  config.log_file = dir_ + "/service.log";
  std::optional<ChildProcess> child = StartService(config);
  ASSERT_TRUE(child.has_value());
  auto log = [&config] { return ReadFileText(config.log_file); };

  switch (row.disturbance) {
    case Disturbance::kNone:
      break;
    case Disturbance::kProcessedUnwritable:
      ASSERT_TRUE(PumpUntil(
          *child, [&] { return CyclesWith(log(), "Failed to mark email as processed") >= 2; },
          kLimit))
          << log();
      unwritable->Restore();
      break;
    case Disturbance::kDraftsUnwritable: {
      ASSERT_TRUE(PumpUntil(
          *child, [&] { return CyclesWith(log(), "Draft folder cannot be used") >= 2; }, kLimit))
          << log();
      // Nothing is asked of the model while no draft could be stored.
      EXPECT_EQ(chat_->request_count(), 0u);
      const std::vector<std::string> refused = LinesWith(log(), "Draft folder cannot be used");
      ASSERT_FALSE(refused.empty());
      EXPECT_EQ(testsupport::LogField(refused[0], "level"), "error");
      EXPECT_EQ(testsupport::LogField(refused[0], "draftBox"), "Drafts");
      EXPECT_THAT(testsupport::LogField(refused[0], "error").value_or(""), Not(IsEmpty()));
      unwritable->Restore();
      break;
    }
    case Disturbance::kFrozenWhileIdle: {
      ASSERT_TRUE(PumpUntil(
          *child, [&] { return Settled(unread); }, kLimit))
          << log();
      proxy_->FreezeAll();
      ASSERT_TRUE(proxy_->WaitForFrozen(1, kLimit));
      unread.push_back(Simple("fourth-4", "Fourth"));
      ASSERT_NO_FATAL_FAILURE(Seed(unread.back().raw));
      break;
    }
  }

  ASSERT_TRUE(PumpUntil(
      *child, [&] { return Settled(unread); }, kLimit))
      << log() << ClientBytes(*dovecot_);
  // Still the process that was started: it came through without exiting.
  EXPECT_FALSE(child->Wait(0ms).has_value()) << child->out();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));
  const std::string text = log();
  EXPECT_EQ(LinesWith(text, "Logger initialized successfully").size(), 1u) << text;

  if (row.fault) {
    EXPECT_EQ(proxy_->fired(), 1u) << "the fault never met its command";
    // The fault broke the first connection; the work was finished on another.
    EXPECT_GE(proxy_->connections(), 2u);
  }
  if (row.disturbance == Disturbance::kFrozenWhileIdle) {
    const std::vector<std::string> lost = LinesWith(text, "IMAP connection lost, reconnecting");
    ASSERT_FALSE(lost.empty()) << text;
    EXPECT_EQ(testsupport::LogField(lost[0], "level"), "warning");
    EXPECT_THAT(testsupport::LogField(lost[0], "error").value_or(""), Not(IsEmpty()));
    const std::vector<std::string> messages = Messages(text);
    auto at = std::find(messages.begin(), messages.end(), "IMAP connection lost, reconnecting");
    EXPECT_NE(std::find(at, messages.end(), "Reconnected to IMAP server"), messages.end()) << text;
    EXPECT_GE(proxy_->connections(), 2u);
  }

  // "Draft already exists for email" names exactly the messages whose draft was already stored.
  std::set<std::string> expected_found;
  if (row.draft_found == DraftFound::kFirstProcessed) {
    const std::vector<std::string> processing = LinesWith(text, "Processing email");
    ASSERT_FALSE(processing.empty()) << text;
    expected_found.insert(testsupport::LogField(processing[0], "messageId").value_or("?"));
  } else if (row.draft_found == DraftFound::kEvery) {
    for (const SeedMail& m : unread) expected_found.insert(m.id);
  }
  std::set<std::string> found;
  for (const std::string& line : LinesWith(text, "Draft already exists for email")) {
    EXPECT_EQ(testsupport::LogField(line, "level"), "info");
    EXPECT_EQ(testsupport::LogField(line, "draftBox"), "Drafts");
    found.insert(testsupport::LogField(line, "messageId").value_or("?"));
  }
  EXPECT_EQ(found, expected_found) << text;

  // The mailbox: one draft per message, matched by In-Reply-To; every original read in the
  // processed folder; the inbox back to the message that was read from the start.
  std::vector<Stored> drafts = Contents(*inspector_, "Drafts");
  EXPECT_EQ(drafts.size(), unread.size());
  std::vector<Stored> processed = Contents(*inspector_, "Processed");
  EXPECT_EQ(processed.size(), unread.size());
  for (const SeedMail& m : unread) {
    SCOPED_TRACE(m.id);
    std::vector<const Stored*> answers;
    for (const Stored& d : drafts) {
      if (HeaderOf(ToLf(d.raw), "In-Reply-To") == m.id) answers.push_back(&d);
    }
    ASSERT_EQ(answers.size(), 1u);
    ExpectDraftFor(*answers[0], m);
    const auto moved = std::count_if(processed.begin(), processed.end(),
                                     [&](const Stored& p) { return p.raw == m.raw; });
    EXPECT_EQ(moved, 1);
  }
  for (const Stored& p : processed) EXPECT_THAT(p.flags.flags, ElementsAre("\\Seen"));
  std::vector<Stored> inbox = Contents(*inspector_, "INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].raw, kReadMail);
  EXPECT_THAT(inbox[0].flags.flags, ElementsAre("\\Seen"));
}

INSTANTIATE_TEST_SUITE_P(
    Service, FaultTest,
    ::testing::Values(
        FaultRow{"AppendAnswerLost", Fault::DropAnswer("APPEND"), Disturbance::kNone,
                 DraftFound::kFirstProcessed},
        // The batch is marked together once its drafts are saved: every draft was stored before
        // the link went, and each is found again instead of a second model call.
        FaultRow{"CutBeforeUidStore", Fault::Cut("UID STORE"), Disturbance::kNone,
                 DraftFound::kEvery},
        FaultRow{"CutBeforeUidMove", Fault::Cut("UID MOVE"), Disturbance::kNone,
                 DraftFound::kEvery},
        // The server moved the message; the client never hears so, and never sees it again.
        FaultRow{"CutAfterUidMove", Fault::Cut("UID MOVE", CutPoint::kAtTaggedAnswer),
                 Disturbance::kNone, DraftFound::kNone},
        // Part of the first body is through when the link goes; no draft was stored yet.
        FaultRow{
            "FetchCutHalfway",
            Fault::Cut("UID FETCH", CutPoint::kAfterCommand, 100).WhereLineHolds("BODY.PEEK[]"),
            Disturbance::kNone, DraftFound::kNone},
        // Every draft was stored before its move failed.
        FaultRow{"ProcessedFolderUnwritable", std::nullopt, Disturbance::kProcessedUnwritable,
                 DraftFound::kEvery},
        FaultRow{"DraftFolderUnwritable", std::nullopt, Disturbance::kDraftsUnwritable,
                 DraftFound::kNone},
        FaultRow{"LinkFrozenWhileIdle", std::nullopt, Disturbance::kFrozenWhileIdle,
                 DraftFound::kNone}),
    ByCaseName());

}  // namespace
}  // namespace testsupport::e2e
