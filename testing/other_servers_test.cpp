// Tests of the harnesses for IMAP servers other than Dovecot, run from their unpacked Debian
// packages: each set-up starts, greets, checks passwords, shows the namespace it was configured
// for, takes folders and messages, applies its message policy, and leaves nothing behind when
// stopped. The end-to-end tests against these servers lean on every one of these facts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/courier.h"
#include "testing/courier_fixture.h"
#include "testing/cyrus.h"
#include "testing/cyrus_fixture.h"
#include "testing/imap_wire.h"
#include "testing/param_names.h"
#include "testing/server_process.h"

namespace testsupport {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the tests need of a running server, whichever harness started it.
class Running {
 public:
  // Virtual because the fixture destroys the server through a pointer to this base.
  virtual ~Running() = default;
  virtual int port() const = 0;
  virtual std::string user() const = 0;
  virtual std::string password() const = 0;
  virtual std::string dir() const = 0;
  virtual pid_t pid() const = 0;
  virtual std::string LogTail() const = 0;
};

// Fits a harness to Running without asking the harnesses to share a base class; a type with these
// members will do. It owns the harness, so destroying the Held destroys the server object too.
template <typename Server>
class Held : public Running {
 public:
  explicit Held(std::unique_ptr<Server> s) : s_(std::move(s)) {}
  int port() const override { return s_->imap_port(); }
  std::string user() const override { return s_->user(); }
  std::string password() const override { return s_->password(); }
  std::string dir() const override { return s_->dir(); }
  pid_t pid() const override { return s_->pid(); }
  std::string LogTail() const override { return s_->LogTail(); }

 private:
  std::unique_ptr<Server> s_;
};

// One row of the test parameters. Starting is a function, so building the list of cases launches
// no server. When refuses_8bit_headers is set, stored_8bit_subject is not read.
struct ServerCase {
  const char* name;
  std::function<bool()> available;
  const char* skip_reason;
  std::function<base::Result<std::unique_ptr<Running>>()> start;
  std::string personal_prefix;  // first personal namespace of NAMESPACE
  std::string delimiter;
  bool refuses_8bit_headers;
  // When the header is taken: the Subject as stored ("GrXXXXe": Cyrus replaces each 8-bit byte).
  std::string stored_8bit_subject;
};

// GoogleTest finds this by argument-dependent lookup and shows the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

base::Result<std::unique_ptr<Running>> StartCyrus(const CyrusOptions& options) {
  auto s = CyrusServer::Start(options);
  if (!s) return s.error();
  return std::unique_ptr<Running>(new Held<CyrusServer>(std::move(*s)));
}

base::Result<std::unique_ptr<Running>> StartCourier() {
  auto s = CourierServer::Start();
  if (!s) return s.error();
  return std::unique_ptr<Running>(new Held<CourierServer>(std::move(*s)));
}

CyrusOptions CyrusWith(bool unixhierarchysep, bool reject8bit) {
  CyrusOptions o;
  o.unixhierarchysep = unixhierarchysep;
  o.reject8bit = reject8bit;
  return o;
}

std::vector<ServerCase> Cases() {
  const char* no_cyrus = CyrusServer::kUnavailable;
  // The second and third rows each change one option of the first: the separator option shows in
  // prefix and delimiter, the other in the fate of 8-bit headers. Courier's Subject is split
  // before its last "e" because a hex escape swallows the hex digits after it, so "\x9fe" would be
  // read as one character.
  return {
      {"CyrusDefault", &CyrusServer::Available, no_cyrus,
       [] { return StartCyrus(CyrusWith(false, false)); }, "INBOX.", ".", false, "GrXXXXe"},
      {"CyrusUnixHierarchySep", &CyrusServer::Available, no_cyrus,
       [] { return StartCyrus(CyrusWith(true, false)); }, "INBOX/", "/", false, "GrXXXXe"},
      {"CyrusReject8bit", &CyrusServer::Available, no_cyrus,
       [] { return StartCyrus(CyrusWith(false, true)); }, "INBOX.", ".", true, ""},
      {"Courier", &CourierServer::Available, CourierServer::kUnavailable, &StartCourier, "INBOX.",
       ".", false,
       "Gr\xc3\xbc\xc3\x9f"
       "e"},
  };
}

std::string Base64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The first personal namespace of a NAMESPACE response: (prefix, delimiter).
std::pair<std::string, std::string> PersonalNamespace(const std::string& untagged) {
  // For `* NAMESPACE (("INBOX." ".")) NIL NIL` this gives ("INBOX.", "."). An answer of another
  // shape gives two empty strings, which the callers' comparisons then report as a mismatch.
  auto items = ParseWireItems(untagged);
  // "*", "NAMESPACE", personal, other, shared
  if (!items || items->size() < 5 || (*items)[2].kind != WireItem::kList ||
      (*items)[2].items.empty() || (*items)[2].items[0].items.size() < 2) {
    return {};
  }
  const WireItem& first = (*items)[2].items[0];
  return {first.items[0].text, first.items[1].IsNil() ? "" : first.items[1].text};
}

// Each test starts a server of its own, so the message counts below can assume an INBOX that no
// other test has filled.
class OtherServerTest : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps GoogleTest from running the test body, so the
    // bodies use server_ without a null check.
    if (!GetParam().available()) GTEST_SKIP() << GetParam().skip_reason;
    auto started = GetParam().start();
    ASSERT_TRUE(started) << started.error().message;
    server_ = std::move(*started);
  }

  base::Result<WireClient> Connect() const {
    return WireClient::Connect("127.0.0.1", server_->port(), std::chrono::seconds(20));
  }

  // ASSERT macros return void and cannot be used in a function that returns a value. Without a
  // connection there is nothing to return, hence the abort; a failed login is recorded with the
  // server's log, and the client is still returned.
  WireClient LoggedIn() const {
    auto wire = Connect();
    EXPECT_TRUE(wire) << wire.error().message;
    if (!wire) std::abort();
    base::Status login = wire->Login(server_->user(), server_->password());
    EXPECT_TRUE(login) << login.error().message << "\n" << server_->LogTail();
    // The explicit move is needed: WireClient cannot be copied, and *wire is an lvalue inside the
    // Result.
    return std::move(*wire);
  }

  std::unique_ptr<Running> server_;
};

TEST_P(OtherServerTest, GreetsAndChecksThePassword) {
  auto wrong = Connect();
  ASSERT_TRUE(wrong) << wrong.error().message;
  EXPECT_THAT(wrong->greeting(), StartsWith("* OK"));
  // Sent through Command because Login would turn the expected NO into an Error, and the status is
  // what is checked here.
  auto refused = wrong->Command("LOGIN " + WireClient::Quote(server_->user()) + " " +
                                WireClient::Quote(server_->password() + "x"));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, "NO") << refused->tagged;
  // The same connection still takes the right password after a refusal.
  EXPECT_TRUE(wrong->Login(server_->user(), server_->password()));

  struct Plain {
    std::string password;
    bool ok;
  };
  for (const Plain& p :
       {Plain{server_->password(), true}, Plain{"not-" + server_->password(), false}}) {
    // A new connection for each password, since a session that has authenticated cannot do so
    // again.
    auto wire = Connect();
    ASSERT_TRUE(wire) << wire.error().message;
    // SASL PLAIN is an authorization identity (empty here), NUL, user, NUL, password. The first
    // NUL is built by count because a "\0" literal would convert to an empty string.
    std::string blob = std::string(1, '\0') + server_->user() + '\0' + p.password;
    // The credentials go on the command line as an initial response; otherwise the server would
    // send a continuation request, on which Command fails.
    auto answer = wire->Command("AUTHENTICATE PLAIN " + Base64(blob));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->ok(), p.ok) << answer->tagged;
  }
}

TEST_P(OtherServerTest, AdvertisesNamespaceWithTheConfiguredPrefix) {
  WireClient wire = LoggedIn();
  auto caps = wire.Capabilities();
  ASSERT_TRUE(caps) << caps.error().message;
  EXPECT_THAT(*caps, Contains("NAMESPACE"));
  auto answer = wire.Command("NAMESPACE");
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(answer->ok()) << answer->tagged;
  // Exactly one response, so that element 0 can only be the namespace line.
  ASSERT_EQ(answer->untagged.size(), 1u);
  EXPECT_EQ(PersonalNamespace(answer->untagged[0]),
            std::make_pair(GetParam().personal_prefix, GetParam().delimiter))
      << answer->untagged[0];
}

TEST_P(OtherServerTest, CreatesNestedFoldersAndTakesMessages) {
  WireClient wire = LoggedIn();
  const std::string& prefix = GetParam().personal_prefix;
  const std::string& sep = GetParam().delimiter;
  // For example "INBOX/Drafts/Sub" with the "/" separator. "Drafts" is not created beforehand, so
  // the server has to accept a folder whose parent the test did not make.
  const std::string nested = prefix + "Drafts" + sep + "Sub";
  ASSERT_TRUE(wire.Create(nested)) << server_->LogTail();
  auto list = wire.ListMailboxes();
  ASSERT_TRUE(list) << list.error().message;
  bool found = false;
  // LIST also returns other folders, so the new one is looked up by its full wire name.
  for (const MailboxEntry& e : *list) {
    if (e.name == nested) {
      found = true;
      EXPECT_EQ(e.delimiter, sep);
    }
  }
  EXPECT_TRUE(found) << "no " << nested << " in LIST";

  const std::string message =
      "From: a@example.org\r\nSubject: harness\r\nMessage-ID: <h1@example.org>\r\n\r\nbody\r\n";
  auto uid = wire.Append("INBOX", {}, message);
  ASSERT_TRUE(uid) << uid.error().message;
  auto raw = wire.FetchRaw("INBOX", *uid);
  ASSERT_TRUE(raw) << raw.error().message;
  // Compared as a whole, so a server that added a header or changed a line ending would fail here.
  EXPECT_EQ(*raw, message);
  auto count = wire.Select("INBOX");
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 1u);
}

TEST_P(OtherServerTest, EightBitHeadersFollowThePolicy) {
  WireClient wire = LoggedIn();
  const std::string message =
      "From: a@example.org\r\nSubject: Gr\xc3\xbc\xc3\x9f"
      "e\r\n\r\nbody\r\n";
  // Append would report a refusal as an Error and needs a UID in the reply; this call hands back
  // the plain status that both branches examine.
  auto answer = wire.CommandWithLiteral("APPEND \"INBOX\"", message);
  ASSERT_TRUE(answer) << answer.error().message;
  if (GetParam().refuses_8bit_headers) {
    EXPECT_EQ(answer->status, "NO") << answer->tagged;
    // A refusal must also leave nothing stored.
    auto count = wire.Select("INBOX");
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, 0u);
  } else {
    ASSERT_TRUE(answer->ok()) << answer->tagged;
    // UIDs are the default result of Search, and FetchRaw needs one.
    auto uid = wire.Search("INBOX", "ALL");
    ASSERT_TRUE(uid) << uid.error().message;
    ASSERT_EQ(uid->size(), 1u);
    auto raw = wire.FetchRaw("INBOX", uid->front());
    ASSERT_TRUE(raw) << raw.error().message;
    // The CRLFs on both sides pin the complete header line. The two non-ASCII letters are four
    // bytes in UTF-8, which is why the replaced form has four X's.
    EXPECT_THAT(*raw, HasSubstr("\r\nSubject: " + GetParam().stored_8bit_subject + "\r\n"));
  }
}

TEST_P(OtherServerTest, StopRemovesTheDirectoryAndTheProcesses) {
  // Copied now because server_ is null once it has been reset.
  const std::string dir = server_->dir();
  const pid_t pid = server_->pid();
  {
    WireClient wire = LoggedIn();  // a session process of its own, which must go too
    ASSERT_TRUE(wire.Select("INBOX"));
    ASSERT_TRUE(std::filesystem::exists(dir));
    ASSERT_TRUE(ProcessAlive(pid));
    // The client is still logged in at this point, as it is destroyed only at the closing brace.
    // Stopping therefore has to deal with a live session, not one that has already ended.
    server_.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(ProcessAlive(pid));
}

// Five tests for each of four rows make 20; a new row in Cases() gets all five.
INSTANTIATE_TEST_SUITE_P(Servers, OtherServerTest, ::testing::ValuesIn(Cases()), ByCaseName());

// The fixture itself: a suite-wide server with its options, and the logged-in client helper.
class CyrusAltNamespaceSuite : public CyrusSuite<CyrusAltNamespaceSuite> {
 protected:
  static void SetUpTestSuite() {
    CyrusOptions options;
    options.altnamespace = true;
    StartSuiteServer(options);
  }
};

TEST_F(CyrusAltNamespaceSuite, PersonalFoldersSitBesideInbox) {
  WireClient wire = MustLoginWire(*server_);
  auto answer = wire.Command("NAMESPACE");
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->untagged.size(), 1u);
  // An unparsable answer would give an empty prefix too; the "." delimiter shows that the
  // namespace was really read.
  EXPECT_EQ(PersonalNamespace(answer->untagged[0]),
            std::make_pair(std::string(), std::string(".")));
  // No "INBOX." in front, as the personal prefix is empty here.
  EXPECT_TRUE(wire.Create("Drafts.Sub"));
  base::Status again = wire.Create("Drafts.Sub");
  ASSERT_FALSE(again);
  // The Error carries the server's tagged line, so this matches the server's own wording.
  EXPECT_THAT(again.error().message, HasSubstr("already exists"));
}

// Courier's answers that differ from Dovecot's and Cyrus's and that a client must cope with: no
// MOVE, and a refusal of an existing folder without a response code.
class CourierDifferencesSuite : public CourierSuite<CourierDifferencesSuite> {};

TEST_F(CourierDifferencesSuite, NoMoveAndAPlainRefusalOfAnExistingFolder) {
  WireClient wire = MustLoginWire(*server_);
  auto caps = wire.Capabilities();
  ASSERT_TRUE(caps) << caps.error().message;
  // UIDPLUS is the extension that provides APPENDUID, without which WireClient::Append fails.
  EXPECT_THAT(*caps, Contains("UIDPLUS"));
  EXPECT_THAT(*caps, ::testing::Not(Contains("MOVE")));
  ASSERT_TRUE(wire.Create("INBOX.Twice"));
  // Through Command, so that the status and the tagged line can be checked separately.
  auto again = wire.Command("CREATE \"INBOX.Twice\"");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, "NO") << again->tagged;
  EXPECT_THAT(again->tagged, ::testing::Not(HasSubstr("[ALREADYEXISTS]")));
  // A folder outside the personal namespace is refused.
  auto top = wire.Command("CREATE \"Top\"");
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(top->status, "NO") << top->tagged;
}

}  // namespace
}  // namespace testsupport
