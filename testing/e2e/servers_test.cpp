// The service against each IMAP server set-up people run: Dovecot as installed, Dovecot with a
// personal namespace "INBOX." (as Courier and Debian's Cyrus have it), Dovecot without MOVE and
// UIDPLUS, Cyrus IMAP from Debian's packages with its shipped namespace and with reject8bit, and
// Courier-IMAP from Debian's packages (root only: it runs in a mount namespace of its own).
// For each, one cycle over a small slice of real-world mail (non-ASCII subjects, multipart mail,
// a reply of one 3000-character line): nested draft and processed folders in the server's own
// namespace, one threaded draft per message that a strict reader accepts, every original moved,
// and no warning in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/courier.h"
#include "testing/cyrus.h"
#include "testing/e2e/service_fixture.h"
#include "testing/param_names.h"
#include "testing/strict_mail.h"

namespace testsupport::e2e {
namespace {

// A running IMAP server of one of the kinds, reached by plain IMAP on loopback.
struct Mailhost {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::function<std::string()> log_tail;
  std::shared_ptr<void> owner;  // the server object: the server runs as long as this lives
};

struct Setup {
  std::string name;
  std::function<bool()> available;
  std::function<base::Result<Mailhost>()> start;
  // Where the configured "Projects/Reply Drafts" and "Archive/Answered" land, as listed.
  std::string drafts;
  std::string processed;
};

// Any of the harness's servers: Start(options) and the accessors of DovecotServer.
template <typename Server, typename Options>
base::Result<Mailhost> StartServer(const Options& options) {
  auto server = Server::Start(options);
  if (!server) return server.error();
  std::shared_ptr<Server> owned = std::move(*server);
  return Mailhost{owned->host(),
                  owned->imap_port(),
                  owned->user(),
                  owned->password(),
                  [owned] { return owned->LogTail(); },
                  owned};
}

// The login name is the draft's From: an address where the server takes one as a login, so that
// a strict reader takes the draft. The Cyrus and Courier harnesses take plain names only (Cyrus
// would read the part after "@" as a domain of its own), so there the From is "alice".
constexpr char kUser[] = "alice@example.test";
// What the strict reader says of such a From (one defect, one line), and nothing else may it say.
constexpr char kFromDefect[] = "python email: field From: InvalidHeaderDefect: ";
constexpr char kWithoutDomain[] = " local part with no domain\n";

std::vector<Setup> Setups() {
  const auto dovecot = [](const std::string& name, DovecotOptions options, std::string drafts,
                          std::string processed) {
    return Setup{name, DovecotServer::Available,
                 [options] { return StartServer<DovecotServer>(options); }, std::move(drafts),
                 std::move(processed)};
  };
  const auto cyrus = [](const std::string& name, CyrusOptions options,
                        std::string drafts = "INBOX.Projects.Reply Drafts",
                        std::string processed = "INBOX.Archive.Answered") {
    return Setup{name, CyrusServer::Available,
                 [options] { return StartServer<CyrusServer>(options); }, std::move(drafts),
                 std::move(processed)};
  };
  // Courier: the personal namespace "INBOX." with ".", no MOVE, no LITERAL+, no SPECIAL-USE.
  const Setup courier{"Courier", CourierServer::Available,
                      [] { return StartServer<CourierServer>(CourierOptions{}); },
                      "INBOX.Projects.Reply Drafts", "INBOX.Archive.Answered"};
  DovecotOptions plain;
  plain.user = kUser;
  DovecotOptions prefixed;
  prefixed.user = kUser;
  prefixed.separator = '.';
  prefixed.namespace_prefix = "INBOX.";
  DovecotOptions no_move;
  no_move.user = kUser;
  no_move.imap_capability = "IMAP4rev1 LITERAL+ NAMESPACE";
  CyrusOptions slashes;
  slashes.unixhierarchysep = true;
  CyrusOptions alt;
  alt.altnamespace = true;
  CyrusOptions strict;
  strict.reject8bit = true;
  return {
      dovecot("DovecotAsInstalled", plain, "Projects/Reply Drafts", "Archive/Answered"),
      dovecot("DovecotInboxPrefix", prefixed, "INBOX.Projects.Reply Drafts",
              "INBOX.Archive.Answered"),
      dovecot("DovecotWithoutMoveOrUidplus", no_move, "Projects/Reply Drafts", "Archive/Answered"),
      // Debian's imapd.conf: altnamespace no, unixhierarchysep no.
      cyrus("CyrusAsShipped", {}),
      cyrus("CyrusUnixHierarchySep", slashes, "INBOX/Projects/Reply Drafts",
            "INBOX/Archive/Answered"),
      cyrus("CyrusAltNamespace", alt, "Projects.Reply Drafts", "Archive.Answered"),
      cyrus("CyrusReject8bit", strict),
      courier,
  };
}

// One message of the slice and what its draft must say.
struct Case {
  std::string token;    // the id-left of its Message-ID, which the fake model answers by
  std::string id;       // its Message-ID
  std::string raw;      // as appended
  std::string subject;  // the draft's Subject, decoded
};

std::string ReadTestdata(const std::string& name) {
  return ReadFileText(std::string(VELLIMOR_SOURCE_DIR) + "/internal/mail/testdata/" + name);
}

Case Mail(const std::string& token, const std::string& subject_field, const std::string& subject) {
  Case c;
  c.token = token;
  c.id = "<" + token + "@example.net>";
  c.raw = "From: Sender <sender@example.net>\r\nSubject: " + subject_field +
          "\r\nMessage-ID: " + c.id +
          "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
          "A question, please.\r\n";
  c.subject = "Re: " + subject;
  return c;
}

Case Corpus(const std::string& file, const std::string& token, const std::string& id,
            const std::string& subject) {
  return Case{token, id, Crlf(ReadTestdata(file)), subject};
}

std::vector<Case> Slice() {
  return {
      Mail("plain-1", "Opening hours", "Opening hours"),
      Mail("latin-1", "=?ISO-8859-1?Q?Nicolas_Fouch=E9?=", "Nicolas Fouch\xC3\xA9"),
      // "Größenänderung für 日本語 ✓": German, Japanese and a symbol, in one UTF-8 word.
      Mail("utf8-1", "=?UTF-8?B?R3LDtsOfZW7DpG5kZXJ1bmcgZsO8ciDml6XmnKzoqp4g4pyT?=",
           "Gr\xC3\xB6\xC3\x9F"
           "en\xC3\xA4nderung f\xC3\xBCr \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
           "\xE2\x9C\x93"),
      Mail("long-1", "A long answer", "A long answer"),
      Corpus("email_with_similar_boundaries.eml", "e4b473$b3jkq",
             "<e4b473$b3jkq@xxxx.xxxx.xxxxxxxx.xxx>", "Re: Xxxxxx"),
      Corpus("raw_email_with_nested_attachment.eml", "2CCE0408-10C7-4045-9B16-A1C11C31469B",
             "<2CCE0408-10C7-4045-9B16-A1C11C31469B@37signals.com>", "Re: Testing attachments"),
  };
}

// One line of 3000 characters, outside ASCII too: the reply to "long-1".
std::string LongReply() {
  std::string text = "<p>";
  while (text.size() < 3000) text += "Caf\xC3\xA9 ouvert de 9 \xC3\xA0 17 heures. ";
  return text + "</p>";
}

class ServersTest : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " is not installed";
    auto host = GetParam().start();
    ASSERT_TRUE(host) << host.error().message;
    host_ = std::move(*host);
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vellimor-servers-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::optional<WireClient> Wire() {
    auto wire = WireClient::Connect(host_.host, host_.port);
    if (!wire) {
      ADD_FAILURE() << wire.error().message;
      return std::nullopt;
    }
    if (auto login = wire->Login(host_.user, host_.password); !login) {
      ADD_FAILURE() << login.error().message;
      return std::nullopt;
    }
    return std::move(*wire);
  }

  std::string WriteConfig(const std::string& chat_url, const std::string& context_url,
                          bool skip_automated = false) {
    std::ofstream out(dir_ + "/config.yaml", std::ios::binary);
    out << "imap:\n"
        << "  server: " << host_.host << "\n"
        << "  port: " << host_.port << "\n"
        << "  username: " << host_.user << "\n"
        << "  password: \"" << host_.password << "\"\n"
        << "  mailbox_in: INBOX\n"
        << "  draft_box: Projects/Reply Drafts\n"
        << "  processed_box: Archive/Answered\n"
        << "  use_tls: false\n"
        << "ai:\n"
        << "  openrouter_api_key: test-key\n"
        << "  model: test/model\n"
        << "  api_url: \"" << chat_url << "\"\n"
        << "context:\n"
        << "  urls:\n"
        << "    - \"" << context_url << "\"\n"
        << (skip_automated ? "filters:\n  skip_automated: true\n" : "") << "polling:\n"
        << "  interval: 1s\n"
        << "logging:\n"
        << "  level: debug\n";
    return dir_ + "/config.yaml";
  }

  // Runs the service with the configuration file `config` until its first cycle has completed,
  // stops it with SIGTERM and hands back its standard error in `log`.
  void RunFirstCycle(const std::string& config, std::string& log) {
    SpawnOptions options{dir_, {"no_proxy=*", "NO_PROXY=*", "RUNTIME_DIRECTORY=" + dir_}, {}};
    auto child = ChildProcess::Start(kBinary, {"-config", config}, options);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Completed email processing cycle", kLimit))
        << child->err() << host_.log_tail();
    ASSERT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();
    log = child->err();
  }

  Mailhost host_;
  std::string dir_;
};

TEST_P(ServersTest, EveryMessageGetsOneStrictThreadedDraft) {
  const std::vector<Case> slice = Slice();
  {
    std::optional<WireClient> wire = Wire();
    ASSERT_TRUE(wire.has_value());
    for (const Case& c : slice) {
      auto appended = wire->Append("INBOX", {}, c.raw);
      ASSERT_TRUE(appended) << c.token << ": " << appended.error().message;
    }
  }
  auto context = HttpServer::Start();
  ASSERT_TRUE(context) << context.error().message;
  (*context)->Route("/faq", Reply::With(200, kFaqPage));
  auto chat = HttpServer::Start();
  ASSERT_TRUE(chat) << chat.error().message;
  const std::string long_reply = LongReply();
  (*chat)->Route(std::string(kChatPath), [&long_reply](const RecordedRequest& req) {
    const ChatRequest r = ParseChat(req.body);
    if (IsDetection(r)) return ChatAnswer("English");
    const std::string token = MailToken(r);
    return ChatAnswer(token == "long-1" ? long_reply : CannedReply(token));
  });

  const std::string config =
      WriteConfig((*chat)->base_url() + std::string(kChatPath), (*context)->base_url() + "/faq");
  std::string log;
  ASSERT_NO_FATAL_FAILURE(RunFirstCycle(config, log));

  const std::vector<std::string> totals = LinesWith(log, "Completed email processing cycle");
  ASSERT_FALSE(totals.empty()) << log;
  EXPECT_EQ(Totals(totals[0]), "errors=0 processed=" + std::to_string(slice.size()) +
                                   " totalEmails=" + std::to_string(slice.size()));
  for (const std::string& line : SplitLines(log)) {
    EXPECT_THAT(line, ::testing::Not(::testing::AnyOf(::testing::HasSubstr("level=warning"),
                                                      ::testing::HasSubstr("level=error"))));
  }

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  EXPECT_THAT(MailboxNames(*wire),
              ::testing::IsSupersetOf({GetParam().drafts, GetParam().processed}));
  EXPECT_THAT(Contents(*wire, "INBOX"), ::testing::IsEmpty());
  std::vector<Stored> processed = Contents(*wire, GetParam().processed);
  EXPECT_EQ(processed.size(), slice.size());

  // The drafts by the message they answer.
  std::map<std::string, Stored> drafts;
  for (Stored& d : Contents(*wire, GetParam().drafts)) {
    base::Result<std::string> parent = DecodedField(d.raw, "In-Reply-To");
    ASSERT_TRUE(parent) << parent.error().message << "\n" << d.raw;
    EXPECT_EQ(drafts.count(*parent), 0u) << "two drafts answer " << *parent;
    drafts[*parent] = std::move(d);
  }
  ASSERT_EQ(drafts.size(), slice.size());
  for (const Case& c : slice) {
    SCOPED_TRACE(c.token);
    ASSERT_EQ(drafts.count(c.id), 1u);
    const Stored& draft = drafts[c.id];
    EXPECT_THAT(draft.flags.flags, ::testing::ElementsAre("\\Draft"));
    base::Status strict = CheckStrictMessage(draft.raw);
    if (host_.user.find('@') == std::string::npos) {
      const std::string said = strict ? "" : strict.error().message;
      EXPECT_THAT(said, ::testing::AllOf(::testing::StartsWith(kFromDefect),
                                         ::testing::EndsWith(kWithoutDomain)));
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    } else {
      EXPECT_TRUE(strict) << strict.error().message;
    }
    base::Result<std::string> subject = DecodedField(draft.raw, "Subject");
    ASSERT_TRUE(subject) << subject.error().message;
    EXPECT_EQ(*subject, c.subject);
    base::Result<std::string> references = DecodedField(draft.raw, "References");
    ASSERT_TRUE(references) << references.error().message;
    EXPECT_THAT(*references, ::testing::EndsWith(c.id));
    base::Result<std::string> body = DecodedBody(draft.raw);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_THAT(*body,
                ::testing::StartsWith(c.token == "long-1" ? long_reply : CannedReply(c.token)));
  }
}

// Each server names the header-field section of the listing back in its own way; on each the
// automated messages are told from the fields alone and left unread in the inbox.
TEST_P(ServersTest, AutomatedMailIsToldFromItsFieldsAndLeftInTheInbox) {
  const Case person = Mail("person-1", "Opening hours", "Opening hours");
  Case listed = Mail("list-1", "Weekly digest", "Weekly digest");
  listed.raw = "List-Id: Users\r\n <users.lists.example.org>\r\n" + listed.raw;
  Case away = Mail("away-1", "Away", "Away");
  away.raw = "auto-submitted: Auto-Replied\r\n" + away.raw;
  {
    std::optional<WireClient> wire = Wire();
    ASSERT_TRUE(wire.has_value());
    for (const Case* c : std::vector<const Case*>{&person, &listed, &away}) {
      auto appended = wire->Append("INBOX", {}, c->raw);
      ASSERT_TRUE(appended) << c->token << ": " << appended.error().message;
    }
  }
  auto context = HttpServer::Start();
  ASSERT_TRUE(context) << context.error().message;
  (*context)->Route("/faq", Reply::With(200, kFaqPage));
  auto chat = HttpServer::Start();
  ASSERT_TRUE(chat) << chat.error().message;
  (*chat)->Route(std::string(kChatPath), [](const RecordedRequest& req) {
    const ChatRequest r = ParseChat(req.body);
    return IsDetection(r) ? ChatAnswer("English") : ChatAnswer(CannedReply(MailToken(r)));
  });

  const std::string config = WriteConfig((*chat)->base_url() + std::string(kChatPath),
                                         (*context)->base_url() + "/faq", true);
  std::string log;
  ASSERT_NO_FATAL_FAILURE(RunFirstCycle(config, log));

  const std::vector<std::string> totals = LinesWith(log, "Completed email processing cycle");
  ASSERT_FALSE(totals.empty()) << log;
  EXPECT_EQ(Totals(totals[0]), "errors=0 processed=1 totalEmails=3");
  EXPECT_EQ(LogField(totals[0], "skipped"), "2");
  std::vector<std::string> reasons;
  for (const std::string& line : LinesWith(log, "Skipping automated email")) {
    reasons.push_back(LogField(line, "reason").value_or("?"));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"List-Id", "Auto-Submitted: auto-replied"}));
  for (const RecordedRequest& req : (*chat)->requests()) {
    EXPECT_EQ(MailToken(ParseChat(req.body)), "person-1");
  }

  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  const std::vector<Stored> inbox = Contents(*wire, "INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].raw, listed.raw);
  EXPECT_EQ(inbox[1].raw, away.raw);
  for (const Stored& m : inbox) EXPECT_FALSE(HasFlag(m.flags, "\\Seen"));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServersTest, ::testing::ValuesIn(Setups()),
                         [](const ::testing::TestParamInfo<Setup>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace testsupport::e2e
