// Tests of FaultProxy against a throwaway Dovecot: bytes go through unchanged, literals are told
// from commands, and each fault acts at the command it names and nowhere else. The end-to-end
// fault tests lean on it, so a fault here would blame the service for the proxy's mistakes.
#include "testing/fault_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/dovecot.h"
#include "testing/dovecot_fixture.h"
#include "testing/imap_wire.h"
#include "testing/loopback.h"
#include "testing/param_names.h"

namespace testsupport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Generous on purpose: the machine may be loaded. Nothing here measures time.
constexpr std::chrono::milliseconds kLimit = 30s;

// A plain TCP client that sees every byte, for the checks the IMAP-aware WireClient hides: how
// many bytes came before a cut, whether anything is waiting, whether the peer has closed.
class RawConnection {
 public:
  static std::optional<RawConnection> To(int port) {
    auto fd = ConnectLoopback(port, kLimit);
    if (!fd) {
      ADD_FAILURE() << fd.error().message;
      return std::nullopt;
    }
    return RawConnection(std::move(*fd));
  }

  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads until what arrived since the last Take() holds `text` and the rest of the line it is
  // on; false when the peer closes or `limit` passes first.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto complete = [&] {
      const size_t at = received_.find(text);
      return at != std::string::npos && received_.find("\r\n", at) != std::string::npos;
    };
    while (!complete()) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // ReadUntil, then forgets what came up to the end of that line: the next Await looks only at
  // what follows.
  bool Await(std::string_view text, std::chrono::milliseconds limit = kLimit) {
    if (!ReadUntil(text, limit)) return false;
    received_.erase(0, received_.find("\r\n", received_.find(text)) + 2);
    return true;
  }

  // Reads until the peer closes; false after `limit`.
  bool ReadToEnd(std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (!ReadSome(deadline) && !closed_) return false;
    }
    return true;
  }

  // True when bytes, or the end of the stream, are waiting right now.
  bool Pending() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // What arrived since the last Take(), and forgets it.
  std::string Take() { return std::exchange(received_, {}); }
  bool closed() const { return closed_; }

 private:
  explicit RawConnection(ScopedFd fd) : fd_(std::move(fd)) {}

  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  ScopedFd fd_;
  std::string received_;
  bool closed_ = false;
};

// A message whose body holds lines that look like commands, some 8-bit bytes and enough text to
// cross many reads; the proxy must take none of it for a command.
std::string LargeMessage() {
  std::string m =
      "From: sender@example.net\r\n"
      "Subject: Look-alike commands\r\n"
      "Message-ID: <large-1@example.net>\r\n"
      "\r\n"
      "a9 UID STORE 1 +FLAGS (\\Deleted)\r\n"
      "x1 LOGOUT\r\n"
      "{5}\r\n"
      "Gr\xc3\xbc\xc3\x9f"
      "e\r\n";
  while (m.size() < 300000)
    m += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n";
  return m;
}

const std::string kSmallMessage =
    "From: ann@example.org\r\n"
    "Subject: Small\r\n"
    "Message-ID: <small-1@example.org>\r\n"
    "\r\n"
    "Hello.\r\n";

std::vector<std::string> Names(const std::vector<ProxiedCommand>& commands) {
  std::vector<std::string> names;
  for (const ProxiedCommand& c : commands) names.push_back(c.name);
  return names;
}

class FaultProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DOVECOT();
    dovecot_ = MustStartDovecot();
    ASSERT_TRUE(dovecot_);
    auto proxy = FaultProxy::Start(dovecot_->host(), dovecot_->imap_port());
    ASSERT_TRUE(proxy) << proxy.error().message;
    proxy_ = std::move(*proxy);
  }

  // Straight to Dovecot, past the proxy.
  WireClient Direct() { return MustLoginWire(*dovecot_); }

  // A logged-in raw client through the proxy with INBOX selected (tags a1 and a2).
  // A logged-in raw client with INBOX selected (tags a1 and a2), through the proxy unless another
  // port is given; whatever the server said so far is taken.
  std::optional<RawConnection> Selected(int port = 0) {
    std::optional<RawConnection> raw = RawConnection::To(port != 0 ? port : proxy_->port());
    if (!raw) return raw;
    raw->Send("a1 LOGIN " + WireClient::Quote(dovecot_->user()) + " " +
              WireClient::Quote(dovecot_->password()) + "\r\n");
    EXPECT_TRUE(raw->Await("a1 OK")) << raw->Take();
    raw->Send("a2 SELECT INBOX\r\n");
    EXPECT_TRUE(raw->Await("a2 OK")) << raw->Take();
    return raw;
  }

  // Seeds kSmallMessage into INBOX; returns its UID.
  uint32_t SeedSmall() {
    WireClient direct = Direct();
    auto uid = direct.Append("INBOX", {}, kSmallMessage);
    EXPECT_TRUE(uid) << uid.error().message;
    return uid ? *uid : 0;
  }

  std::vector<std::string> InboxFlags() {
    WireClient direct = Direct();
    auto flags = direct.FetchFlags("INBOX");
    EXPECT_TRUE(flags) << flags.error().message;
    if (!flags || flags->empty()) return {};
    return flags->front().flags;
  }

  std::unique_ptr<DovecotServer> dovecot_;
  std::unique_ptr<FaultProxy> proxy_;
};

TEST_F(FaultProxyTest, ForwardsBothDirectionsUnchanged) {
  // Armed at a command that only the message body names: it must never fire.
  proxy_->Arm(Fault::Cut("UID STORE"));
  proxy_->Arm(Fault::Cut("LOGOUT"));

  auto wire = WireClient::Connect("127.0.0.1", proxy_->port());
  ASSERT_TRUE(wire) << wire.error().message;
  EXPECT_EQ(wire->greeting(), Direct().greeting());
  ASSERT_TRUE(wire->Login(dovecot_->user(), dovecot_->password()));
  const std::string message = LargeMessage();
  auto uid = wire->Append("INBOX", {"\\Flagged"}, message);  // a synchronising literal
  ASSERT_TRUE(uid) << uid.error().message;
  auto through = wire->FetchRaw("INBOX", *uid);
  ASSERT_TRUE(through) << through.error().message;
  EXPECT_TRUE(*through == message) << "the message came back changed through the proxy";

  WireClient direct = Direct();
  auto stored = direct.FetchRaw("INBOX", *uid);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(*stored == message) << "the message reached the server changed";

  EXPECT_EQ(proxy_->fired(), 0u);
  EXPECT_EQ(proxy_->connections(), 1u);
  const std::vector<ProxiedCommand> commands = proxy_->commands();
  EXPECT_THAT(Names(commands), ElementsAre("LOGIN", "APPEND", "EXAMINE", "UID FETCH"));
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[1].connection, 1);
  EXPECT_EQ(commands[1].line, commands[1].tag + " APPEND \"INBOX\" (\\Flagged) {" +
                                  std::to_string(message.size()) + "}");
  EXPECT_EQ(commands[3].line,
            commands[3].tag + " UID FETCH " + std::to_string(*uid) + " BODY.PEEK[]");
}

TEST_F(FaultProxyTest, TellsLiteralsAndIdleFromCommands) {
  // DONE ends an IDLE; it is no command. LITERAL+ and several literals in one command.
  proxy_->Arm(Fault::Cut("DONE"));
  std::optional<RawConnection> raw = RawConnection::To(proxy_->port());
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->Await("\r\n"));
  raw->Send("a1 LOGIN {" + std::to_string(dovecot_->user().size()) + "}\r\n");
  ASSERT_TRUE(raw->Await("+ ")) << raw->Take();
  raw->Send(dovecot_->user() + " {" + std::to_string(dovecot_->password().size()) + "}\r\n");
  ASSERT_TRUE(raw->Await("+ ")) << raw->Take();
  raw->Send(dovecot_->password() + "\r\n");
  ASSERT_TRUE(raw->Await("a1 OK")) << raw->Take();

  const std::string message = "Subject: literal plus\r\n\r\na7 NOOP\r\nDONE\r\n";
  raw->Send("a2 APPEND INBOX {" + std::to_string(message.size()) + "+}\r\n" + message + "\r\n");
  ASSERT_TRUE(raw->Await("a2 OK")) << raw->Take();
  raw->Send("a3 IDLE\r\n");
  ASSERT_TRUE(raw->Await("+ ")) << raw->Take();
  raw->Send("DONE\r\n");
  ASSERT_TRUE(raw->Await("a3 OK")) << raw->Take();
  raw->Send("a4 NOOP\r\n");
  ASSERT_TRUE(raw->Await("a4 OK")) << raw->Take();

  EXPECT_EQ(proxy_->fired(), 0u);
  const std::vector<ProxiedCommand> commands = proxy_->commands();
  EXPECT_THAT(Names(commands), ElementsAre("LOGIN", "APPEND", "IDLE", "NOOP"));
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].line, "a1 LOGIN {" + std::to_string(dovecot_->user().size()) + "}");
  WireClient direct = Direct();
  auto uids = direct.Search("INBOX", "ALL");
  ASSERT_TRUE(uids) << uids.error().message;
  ASSERT_EQ(uids->size(), 1u);
  auto stored = direct.FetchRaw("INBOX", uids->front());
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, message);
}

TEST_F(FaultProxyTest, LiteralRefusedBeforeItsBytesLeavesTheNextCommandACommand) {
  // Dovecot refuses an APPEND to a missing folder instead of asking for the literal, so the
  // literal never comes and the next line is a command again.
  proxy_->Arm(Fault::Cut("NOOP"));
  std::optional<RawConnection> raw = Selected();
  ASSERT_TRUE(raw);
  raw->Send("a3 APPEND Missing {20}\r\n");
  ASSERT_TRUE(raw->Await("a3 NO")) << raw->Take();
  raw->Send("a4 NOOP\r\n");
  EXPECT_TRUE(raw->ReadToEnd()) << raw->Take();
  EXPECT_THAT(raw->Take(), Not(HasSubstr("a4 ")));
  EXPECT_EQ(proxy_->fired(), 1u);
}

// One command sent on one of two connections through the proxy.
struct Step {
  int connection;  // 0 or 1
  const char* command;
};

struct MatchCase {
  const char* name;
  Fault fault;
  std::vector<Step> steps;
  int cut_step;  // the index of the step the fault cuts; -1: none
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class FaultMatchTest : public FaultProxyTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(FaultMatchTest, CutsExactlyTheNamedOccurrence) {
  const MatchCase& c = GetParam();
  ASSERT_NE(SeedSmall(), 0u);
  // Both connections log in and select before the fault is armed: LOGIN and SELECT would count.
  std::vector<WireClient> wires;
  for (int i = 0; i < 2; ++i) {
    auto wire = WireClient::Connect("127.0.0.1", proxy_->port());
    ASSERT_TRUE(wire) << wire.error().message;
    ASSERT_TRUE(wire->Login(dovecot_->user(), dovecot_->password()));
    ASSERT_TRUE(wire->Select("INBOX"));
    wires.push_back(std::move(*wire));
  }
  proxy_->Arm(c.fault);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE(c.steps[i].command);
    auto response = wires[c.steps[i].connection].Command(c.steps[i].command);
    if (static_cast<int>(i) == c.cut_step) {
      ASSERT_FALSE(response) << response->tagged;
      EXPECT_THAT(response.error().message, HasSubstr("connection closed"));
      break;
    }
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_TRUE(response->ok()) << response->tagged;
  }
  EXPECT_EQ(proxy_->fired(), c.cut_step < 0 ? 0u : 1u);
  EXPECT_EQ(proxy_->connections(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    FaultProxy, FaultMatchTest,
    ::testing::Values(
        MatchCase{"CaseIsIgnored", Fault::Cut("NOOP"), {{0, "noop"}}, 0},
        MatchCase{"OccurrencesCountOverConnections",
                  Fault::Cut("NOOP").At(3),
                  {{0, "NOOP"}, {1, "NOOP"}, {0, "CHECK"}, {1, "NOOP"}},
                  3},
        MatchCase{"UidStoreIsNoStore",
                  Fault::Cut("STORE"),
                  {{0, "UID STORE 1 +FLAGS (\\Flagged)"}, {0, "STORE 1 -FLAGS (\\Flagged)"}},
                  1},
        MatchCase{"BothWordsOfAUidCommand",
                  Fault::Cut("UID STORE"),
                  {{0, "STORE 1 +FLAGS (\\Flagged)"}, {1, "uid store 1 -FLAGS (\\Flagged)"}},
                  1},
        MatchCase{"FetchIsNoUidFetch",
                  Fault::Cut("FETCH"),
                  {{0, "UID FETCH 1 (FLAGS)"}, {1, "FETCH 1 (FLAGS)"}},
                  1},
        MatchCase{"LineMustHoldTheText",
                  Fault::Cut("UID FETCH").WhereLineHolds("body.peek[]"),
                  {{0, "UID FETCH 1 (UID ENVELOPE)"},
                   {0, "UID FETCH 1 (BODY.PEEK[HEADER])"},
                   {0, "UID FETCH 1 (UID BODY.PEEK[])"}},
                  2},
        MatchCase{"UnnamedCommandNeverFires",
                  Fault::Cut("EXPUNGE"),
                  {{0, "NOOP"}, {1, "UID FETCH 1 (FLAGS)"}, {0, "CHECK"}},
                  -1}),
    ByCaseName());

TEST_F(FaultProxyTest, CutBeforeTheCommandKeepsItFromTheServer) {
  const uint32_t uid = SeedSmall();
  std::optional<RawConnection> raw = Selected();
  ASSERT_TRUE(raw);
  proxy_->Arm(Fault::Cut("UID STORE"));
  raw->Send("a3 UID STORE " + std::to_string(uid) + " +FLAGS (\\Seen)\r\n");
  ASSERT_TRUE(raw->ReadToEnd()) << raw->Take();
  EXPECT_THAT(raw->Take(), IsEmpty());
  EXPECT_EQ(proxy_->fired(), 1u);
  EXPECT_THAT(InboxFlags(), IsEmpty());
  // Later connections go through as before.
  auto wire = WireClient::Connect("127.0.0.1", proxy_->port());
  ASSERT_TRUE(wire) << wire.error().message;
  EXPECT_TRUE(wire->Login(dovecot_->user(), dovecot_->password()));
}

TEST_F(FaultProxyTest, CutAtTheTaggedAnswerAfterTheServerDidTheCommand) {
  const uint32_t uid = SeedSmall();
  std::optional<RawConnection> raw = Selected();
  ASSERT_TRUE(raw);
  proxy_->Arm(Fault::Cut("UID STORE", CutPoint::kAtTaggedAnswer));
  raw->Send("a3 UID STORE " + std::to_string(uid) + " +FLAGS (\\Seen)\r\n");
  ASSERT_TRUE(raw->ReadToEnd()) << raw->Take();
  const std::string heard = raw->Take();
  EXPECT_THAT(heard, StartsWith("* 1 FETCH ("));  // the untagged answer goes through
  EXPECT_THAT(heard, Not(HasSubstr("a3 ")));
  EXPECT_GT(proxy_->swallowed(), 0u);
  EXPECT_THAT(InboxFlags(), ElementsAre("\\Seen"));
}

// How many bytes of a body fetch's answer reach the client before the cut.
struct PartialCase {
  const char* name;
  size_t answer_bytes;
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class FaultPartialAnswerTest : public FaultProxyTest,
                               public ::testing::WithParamInterface<PartialCase> {};

TEST_P(FaultPartialAnswerTest, CutAfterTheCommandPassesThatMuchOfTheAnswer) {
  const uint32_t uid = SeedSmall();
  const std::string fetch = "a3 UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])\r\n";
  // The whole answer, as Dovecot gives it without the proxy.
  std::optional<RawConnection> direct = Selected(dovecot_->imap_port());
  ASSERT_TRUE(direct);
  direct->Send(fetch);
  ASSERT_TRUE(direct->ReadUntil("a3 OK"));
  const std::string whole = direct->Take();
  ASSERT_GT(whole.size(), GetParam().answer_bytes + kSmallMessage.size() / 2);

  std::optional<RawConnection> raw = Selected();
  ASSERT_TRUE(raw);
  proxy_->Arm(Fault::Cut("UID FETCH", CutPoint::kAfterCommand, GetParam().answer_bytes)
                  .WhereLineHolds("BODY.PEEK[]"));
  raw->Send(fetch);
  ASSERT_TRUE(raw->ReadToEnd()) << raw->Take();
  EXPECT_EQ(raw->Take(), whole.substr(0, GetParam().answer_bytes));
  EXPECT_EQ(proxy_->fired(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FaultProxy, FaultPartialAnswerTest,
                         ::testing::Values(PartialCase{"NothingOfTheAnswer", 0},
                                           PartialCase{"FirstLineAndSomeOfTheBody", 40}),
                         ByCaseName());

TEST_F(FaultProxyTest, FreezeHoldsTheCommandUntilThawed) {
  const uint32_t uid = SeedSmall();
  std::optional<RawConnection> raw = Selected();
  ASSERT_TRUE(raw);
  proxy_->Arm(Fault::Freeze("UID STORE"));
  raw->Send("a3 UID STORE " + std::to_string(uid) + " +FLAGS (\\Seen)\r\n");
  ASSERT_TRUE(proxy_->WaitForFrozen(1, kLimit));
  // The proxy holds the command: the server has not had it, and the client hears nothing.
  EXPECT_THAT(InboxFlags(), IsEmpty());
  EXPECT_FALSE(raw->Pending());
  // Other connections are not touched.
  auto other = WireClient::Connect("127.0.0.1", proxy_->port());
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(other->Login(dovecot_->user(), dovecot_->password()));
  EXPECT_EQ(proxy_->frozen(), 1u);

  proxy_->ThawAll();
  EXPECT_TRUE(raw->ReadUntil("a3 OK")) << raw->Take();
  EXPECT_EQ(proxy_->frozen(), 0u);
  EXPECT_THAT(InboxFlags(), ElementsAre("\\Seen"));
}

// How a connection comes to be frozen between commands.
struct IdleFreezeCase {
  const char* name;
  bool on_demand;  // FreezeAll; otherwise FreezeWhenIdle
};

void PrintTo(const IdleFreezeCase& c, std::ostream* os) { *os << c.name; }

class FaultIdleFreezeTest : public FaultProxyTest,
                            public ::testing::WithParamInterface<IdleFreezeCase> {};

TEST_P(FaultIdleFreezeTest, NextCommandHangsUntilThawed) {
  std::optional<RawConnection> raw = Selected();
  ASSERT_TRUE(raw);
  if (GetParam().on_demand) {
    proxy_->FreezeAll();
  } else {
    proxy_->FreezeWhenIdle(50ms);
  }
  ASSERT_TRUE(proxy_->WaitForFrozen(1, kLimit));
  raw->Send("a3 NOOP\r\n");
  // A connection opened after the freeze is not frozen until it idles itself.
  if (!GetParam().on_demand) proxy_->FreezeWhenIdle(0ms);
  auto fresh = WireClient::Connect("127.0.0.1", proxy_->port());
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fresh->Login(dovecot_->user(), dovecot_->password()));
  EXPECT_TRUE(fresh->Command("NOOP"));
  EXPECT_FALSE(raw->Pending());
  EXPECT_EQ(proxy_->frozen(), 1u);
  ASSERT_TRUE(proxy_->WaitForCommand("NOOP", 1, kLimit));
  EXPECT_EQ(proxy_->commands().back().connection, 2);  // the NOOP of the frozen one is unread

  proxy_->ThawAll();
  EXPECT_TRUE(raw->ReadUntil("a3 OK")) << raw->Take();
  EXPECT_TRUE(proxy_->WaitForCommand("NOOP", 2, kLimit));
}

INSTANTIATE_TEST_SUITE_P(FaultProxy, FaultIdleFreezeTest,
                         ::testing::Values(IdleFreezeCase{"FreezeAll", true},
                                           IdleFreezeCase{"FreezeWhenIdle", false}),
                         ByCaseName());

TEST_F(FaultProxyTest, DroppedAnswerLeavesTheConnectionOpenAndSilent) {
  const uint32_t uid = SeedSmall();
  std::optional<RawConnection> raw = Selected();
  ASSERT_TRUE(raw);
  proxy_->Arm(Fault::DropAnswer("UID STORE"));
  raw->Send("a3 UID STORE " + std::to_string(uid) + " +FLAGS (\\Seen)\r\n");
  // The untagged FETCH comes before the tagged answer, and gets through.
  ASSERT_TRUE(raw->ReadUntil("\r\n")) << raw->Take();
  EXPECT_THAT(raw->Take(), StartsWith("* 1 FETCH ("));
  ASSERT_TRUE(proxy_->WaitForSwallowed(std::string_view("a3 OK").size(), kLimit));
  EXPECT_THAT(InboxFlags(), ElementsAre("\\Seen"));  // the server did it

  // Nothing more reaches the client, not even the answers to later commands, and the
  // connection is not closed.
  const size_t swallowed = proxy_->swallowed();
  raw->Send("a4 NOOP\r\n");
  ASSERT_TRUE(proxy_->WaitForSwallowed(swallowed + std::string_view("a4 OK").size(), kLimit));
  EXPECT_FALSE(raw->Pending());
  EXPECT_EQ(proxy_->open_connections(), 1u);
  EXPECT_EQ(proxy_->fired(), 1u);
}

TEST_F(FaultProxyTest, DestructionClosesFrozenConnections) {
  std::optional<RawConnection> raw = Selected();
  ASSERT_TRUE(raw);
  proxy_->FreezeAll();
  ASSERT_TRUE(proxy_->WaitForFrozen(1, kLimit));
  proxy_.reset();
  EXPECT_TRUE(raw->ReadToEnd());
  EXPECT_THAT(raw->Take(), IsEmpty());
}

}  // namespace
}  // namespace testsupport
