// Tests of the IMAP test support itself: the throwaway Dovecot, the raw client, the scripted fake
// server and the GoogleTest helpers over them. The imap tests lean on these, so a fault here would
// hide faults there.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/dovecot.h"
#include "testing/dovecot_fixture.h"
#include "testing/fake_imap_fixtures.h"
#include "testing/fake_imap_server.h"
#include "testing/imap_wire.h"
#include "testing/loopback.h"
#include "testing/scoped_env.h"

namespace testsupport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Connects to the plain-text IMAP port and logs in on it. The first failing step ends the helper
// and its error is handed on. LOGIN takes the client's first tag, W1, so a test that starts with
// this helper sends its own first command as W2; several expected strings below count on that.
base::Result<WireClient> LoginAs(const DovecotServer& server, const std::string& user,
                                 const std::string& password) {
  auto client = WireClient::Connect(server.host(), server.imap_port());
  if (!client) return client.error();
  if (auto login = client->Login(user, password); !login) return login.error();
  return client;
}

// Reads the user and password from the server at the time of the call, so it keeps working after
// SetPassword has changed the main user's password.
base::Result<WireClient> LoginAs(const DovecotServer& server) {
  return LoginAs(server, server.user(), server.password());
}

// One TLS connection checked the way the service's transport checks it: chain against `ca_file`
// (empty: the system's roots) and `name` against the certificate. Optionally logs in.
struct TlsOutcome {
  // Also holds the connect error when the TCP connection itself failed; both later fields are then
  // empty.
  std::string error;  // empty when the handshake passed
  std::string greeting;
  std::string login_reply;
};

// Builds a fresh context per call, so the roots trusted by one call never carry over to the next.
// `name` is not resolved: the connection goes to the loopback port whatever the name, and the name
// serves only for the certificate check and SNI. `login` is the ready-made argument text of a
// LOGIN command; empty means stop after the greeting.
TlsOutcome TlsConnect(int port, const std::string& ca_file, const std::string& name,
                      const std::string& login = "") {
  TlsOutcome out;
  auto fd = ConnectLoopback(port, 10s);
  if (!fd) {
    out.error = fd.error().message;
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ca_file.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else {
    SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  }
  // With SSL_VERIFY_PEER a client handshake fails when the chain or the name does not verify.
  // Without it SSL_connect would succeed and the verdict would only be recorded. The null callback
  // keeps OpenSSL's own decision.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  // OpenSSL uses the descriptor but does not take it over: SSL_free leaves it open, and `fd` has
  // to outlive `ssl`.
  SSL_set_fd(ssl, fd->get());
  // Makes the name part of verification, so a mismatch fails SSL_connect instead of needing a
  // check afterwards. A dotted address is compared with the certificate's IP entries, which is why
  // the tests see "IP address mismatch" for such names.
  SSL_set1_host(ssl, name.c_str());
  in_addr ip;
  if (::inet_pton(AF_INET, name.c_str(), &ip) != 1) SSL_set_tlsext_host_name(ssl, name.c_str());
  // Takes one byte at a time so that it stops right after the newline and leaves the next line for
  // the next call. The line end is stripped. End of stream or a read error ends the line too, so
  // an empty result can mean that the connection is gone.
  auto read_line = [&] {
    std::string line;
    char c;
    while (SSL_read(ssl, &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  if (SSL_connect(ssl) != 1) {
    // The verify result says why certificate checking refused the peer, in OpenSSL's fixed
    // wording, which the tests compare word for word.
    out.error = X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  } else {
    out.greeting = read_line();
    if (!login.empty()) {
      std::string command = "t1 LOGIN " + login + "\r\n";
      SSL_write(ssl, command.data(), static_cast<int>(command.size()));
      // Skips untagged lines until the one tagged t1 arrives; rfind with position 0 is a prefix
      // test. An empty line ends the loop as well, otherwise a closed connection would keep it
      // spinning.
      do {
        out.login_reply = read_line();
      } while (!out.login_reply.empty() && out.login_reply.rfind("t1 ", 0) != 0);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // The error queue belongs to the thread, not to the connection. Entries left by an expected
  // handshake failure could be mistaken for errors of later OpenSSL calls in the same process.
  ERR_clear_error();
  return out;
}

// Gives the two quoted arguments for TlsConnect's `login`; with the default user that is "alice"
// "secret-pass", each in its quotes.
std::string Login(const DovecotServer& s) {
  return WireClient::Quote(s.user()) + " " + WireClient::Quote(s.password());
}

// ---- Option checks (no Dovecot needed) ----

TEST(DovecotOptionsTest, RefusesWhatCannotBeConfigured) {
  struct Case {
    DovecotOptions options;
    std::string error;
  };
  // Each case starts from the default options and changes a single field, so the error can only
  // come from that field.
  std::vector<Case> cases(4);
  cases[0].options.separator = '#';
  cases[0].error = "unsupported hierarchy separator '#'";
  cases[1].options.user = "al:ice";
  cases[1].error = "unusable user name \"al:ice\"";
  cases[2].options.password = "pass:word";
  // The message names the user, here the default one, and does not repeat the refused password.
  cases[2].error = "unusable password for user \"alice\"";
  cases[3].options.extra_users = {{"bob smith", "x"}};
  // Extra users go through the same name check as the main user: the wording matches the case
  // before last, with a space as the offending character instead of a colon.
  cases[3].error = "unusable user name \"bob smith\"";
  for (const Case& c : cases) {
    // Start hands the refusal back as a value, so the error text can be compared directly.
    auto server = DovecotServer::Start(c.options);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message, c.error);
  }
}

// ---- The default Dovecot, shared by the tests of this suite ----

class DovecotTest : public DovecotSuite<DovecotTest> {
 protected:
  // GoogleTest runs this once, before the first test of the suite. Mailboxes and messages
  // therefore outlive the test that made them, so these tests use mailbox names of their own or
  // avoid assuming an exact list. Tests that change a password or the configuration start their
  // own instance further down.
  static void SetUpTestSuite() {
    DovecotOptions options;
    // A second user lets tests show that passwords, mail and sessions are kept per user, and lets
    // the kick test leave alice's sessions alone.
    options.extra_users = {{"bob", "bob-pass"}};
    StartSuiteServer(options);
  }
};

TEST_F(DovecotTest, BothPortsGreetAndLoginWorks) {
  // Pins the defaults that other tests write out as literals, such as the user and password in the
  // refusal cases.
  EXPECT_EQ(server_->host(), "127.0.0.1");
  EXPECT_NE(server_->imap_port(), server_->imaps_port());
  EXPECT_EQ(server_->user(), "alice");
  EXPECT_EQ(server_->password(), "secret-pass");

  auto plain = WireClient::Connect(server_->host(), server_->imap_port());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_THAT(plain->greeting(), StartsWith("* OK [CAPABILITY IMAP4rev1"));
  EXPECT_THAT(plain->greeting(), ::testing::EndsWith(std::string(kDovecotGreeting)));
  auto login = plain->Login("alice", "secret-pass");
  EXPECT_TRUE(login) << login.error().message;

  TlsOutcome tls =
      TlsConnect(server_->imaps_port(), server_->ca_file(), "localhost", Login(*server_));
  EXPECT_EQ(tls.error, "");
  EXPECT_THAT(tls.greeting, StartsWith("* OK "));
  EXPECT_THAT(tls.login_reply, StartsWith("t1 OK "));
}

TEST_F(DovecotTest, LoginRefusals) {
  struct Case {
    std::string user, password;
  };
  // In order: a wrong password, an unknown user, and a real user with somebody else's password.
  // All three get the same reply, so the reply does not tell whether the user exists.
  for (const Case& c :
       std::vector<Case>{{"alice", "wrong"}, {"mallory", "secret-pass"}, {"bob", "secret-pass"}}) {
    // A new connection per case keeps one refused login from affecting the next.
    auto client = WireClient::Connect(server_->host(), server_->imap_port());
    ASSERT_TRUE(client) << client.error().message;
    auto login = client->Login(c.user, c.password);
    ASSERT_FALSE(login) << c.user;
    EXPECT_THAT(login.error().message, HasSubstr("NO [AUTHENTICATIONFAILED]")) << c.user;
  }
}

TEST_F(DovecotTest, CertificateIsCheckedByChainAndName) {
  struct Case {
    bool with_ca;
    std::string name;
    std::string error;
  };
  // The first two rows show that the default certificate covers both a DNS name and an IP address.
  // The others each break one thing: the trusted root, the DNS name, the address.
  const std::vector<Case> cases = {
      {true, "localhost", ""},
      {true, "127.0.0.1", ""},
      {false, "localhost", "unable to get local issuer certificate"},
      {true, "mail.invalid", "hostname mismatch"},
      {true, "127.0.0.2", "IP address mismatch"},
  };
  for (const Case& c : cases) {
    TlsOutcome out = TlsConnect(server_->imaps_port(), c.with_ca ? server_->ca_file() : "", c.name);
    EXPECT_EQ(out.error, c.error) << c.name << (c.with_ca ? " with CA" : " without CA");
    // TlsConnect reads the greeting only after a successful handshake, so there is nothing to
    // compare in the failing cases.
    if (c.error.empty()) {
      EXPECT_THAT(out.greeting, StartsWith("* OK ")) << c.name;
    }
  }
}

TEST_F(DovecotTest, AppendSearchFetchRoundTrip) {
  auto wire = LoginAs(*server_);
  ASSERT_TRUE(wire) << wire.error().message;
  ASSERT_TRUE(wire->Create("RoundTrip"));
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    // What APPEND sends and what FETCH must give back are kept apart because they differ for the
    // message with bare LF line ends.
    std::string stored;
    std::string fetched;
  };
  const std::string crlf =
      "Message-ID: <crlf@test>\r\nSubject: plain\r\n\r\nline one\r\nline two\r\n";
  // Puts bytes above 0x7F through both directions unchanged. The literal is split after \x9f
  // because a hex escape swallows every hex digit that follows it, and the next letter, e, is one.
  const std::string utf8 =
      "Message-ID: <utf8@test>\r\nSubject: =?UTF-8?B?w6TDtsO8?=\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "Gr\xc3\xbc\xc3\x9f"
      "e, \xe6\x97\xa5\xe6\x9c\xac\r\n";
  const std::vector<Case> cases = {
      {"crlf", {}, crlf, crlf},
      {"seen",
       {"\\Seen"},
       "Message-ID: <seen@test>\r\n\r\nread already\r\n",
       "Message-ID: <seen@test>\r\n\r\nread already\r\n"},
      {"eight-bit", {"\\Flagged"}, utf8, utf8},
      // Dovecot keeps mail with LF line ends and sends CRLF, whatever the APPEND carried.
      {"bare-lf", {}, "Message-ID: <lf@test>\n\nbody\n", "Message-ID: <lf@test>\r\n\r\nbody\r\n"},
  };
  // Filled in the order of `cases`. The mailbox is new and UIDs only grow, so uids[i] belongs to
  // cases[i], which has sequence number i + 1; the checks below rely on both.
  std::vector<uint32_t> uids;
  for (const Case& c : cases) {
    auto uid = wire->Append("RoundTrip", c.flags, c.stored);
    ASSERT_TRUE(uid) << c.name << ": " << uid.error().message;
    uids.push_back(*uid);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    auto raw = wire->FetchRaw("RoundTrip", uids[i]);
    ASSERT_TRUE(raw) << cases[i].name << ": " << raw.error().message;
    EXPECT_EQ(*raw, cases[i].fetched) << cases[i].name;
  }

  auto all = wire->Search("RoundTrip", "ALL");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, uids);
  // Only index 1 was appended with \Seen, so 0, 2 and 3 remain. Running this after the fetch loop
  // also shows that fetching a body did not mark it as read.
  auto unseen = wire->Search("RoundTrip", "UNSEEN");
  ASSERT_TRUE(unseen) << unseen.error().message;
  EXPECT_THAT(*unseen, ElementsAre(uids[0], uids[2], uids[3]));
  // With by_uid off the answer is in sequence numbers: the utf8 message was appended third, hence
  // 3 whatever its UID is.
  auto by_id = wire->Search("RoundTrip", "HEADER Message-ID \"<utf8@test>\"", /*by_uid=*/false);
  ASSERT_TRUE(by_id) << by_id.error().message;
  EXPECT_THAT(*by_id, ElementsAre(3u));

  // BODY.PEEK[] and EXAMINE left every flag as appended.
  auto flags = wire->FetchFlags("RoundTrip");
  ASSERT_TRUE(flags) << flags.error().message;
  // An assertion and not an expectation, because the loop below indexes the result by position.
  ASSERT_EQ(flags->size(), 4u);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*flags)[i].seq, i + 1);
    EXPECT_EQ((*flags)[i].uid, uids[i]);
    EXPECT_EQ((*flags)[i].flags, cases[i].flags) << cases[i].name;
  }

  // Marks the first message as read, and the repeated search must lose exactly that one. This
  // shows that UNSEEN follows the stored flags, and that Store gets write access although the
  // reading helpers leave the mailbox unchanged.
  ASSERT_TRUE(wire->Store("RoundTrip", uids[0], "+FLAGS (\\Seen)"));
  unseen = wire->Search("RoundTrip", "UNSEEN");
  ASSERT_TRUE(unseen);
  EXPECT_THAT(*unseen, ElementsAre(uids[2], uids[3]));

  // The last UID is the highest one handed out here, so 100 beyond it names no message. IMAP
  // answers a fetch of an unknown UID with a plain OK and no data, so the client has to turn the
  // missing data into an error itself.
  auto missing = wire->FetchRaw("RoundTrip", uids.back() + 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "no message with UID " + std::to_string(uids.back() + 100) + " in RoundTrip");
}

TEST_F(DovecotTest, FoldersUseTheSlashSeparator) {
  auto wire = LoginAs(*server_);
  ASSERT_TRUE(wire) << wire.error().message;
  ASSERT_TRUE(wire->Create("Projects/2024"));
  auto again = wire->Create("Projects/2024");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message, HasSubstr("NO [ALREADYEXISTS] Mailbox already exists"));
  auto missing = wire->Select("Nowhere");
  ASSERT_FALSE(missing);
  // The tag in the text counts commands: W1 is the LOGIN, W2 and W3 are the two Creates, W4 this
  // Select. A command added before it changes the expected string.
  EXPECT_THAT(missing.error().message,
              StartsWith("SELECT Nowhere: W4 NO Mailbox doesn't exist: Nowhere"));

  auto list = wire->ListMailboxes();
  ASSERT_TRUE(list) << list.error().message;
  // Looks for the one mailbox instead of comparing the whole list, since other tests of the suite
  // create mailboxes for the same user on the same server.
  bool found = false;
  for (const MailboxEntry& e : *list) {
    EXPECT_EQ(e.delimiter, "/") << e.name;
    if (e.name == "Projects/2024") found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(DovecotTest, UsersHaveSeparateMail) {
  auto alice = LoginAs(*server_);
  ASSERT_TRUE(alice) << alice.error().message;
  auto bob = WireClient::Connect(server_->host(), server_->imap_port());
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->Login("bob", "bob-pass"));
  ASSERT_TRUE(bob->Create("BobOnly"));
  ASSERT_TRUE(bob->Append("BobOnly", {}, "Subject: for bob\r\n\r\nhi\r\n"));
  // The mailbox exists at this moment, but in bob's mail; alice's Select must fail even so.
  auto alice_select = alice->Select("BobOnly");
  EXPECT_FALSE(alice_select);
}

TEST_F(DovecotTest, KickDropsTheUsersSessions) {
  auto bob = WireClient::Connect(server_->host(), server_->imap_port());
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->Login("bob", "bob-pass"));
  auto kick = server_->Kick("bob");
  ASSERT_TRUE(kick) << kick.error().message;
  // Nothing was sent since the login, so this reads what the server says unasked: first the BYE,
  // then the end of the connection.
  auto bye = bob->ReadResponse();
  ASSERT_TRUE(bye) << bye.error().message;
  EXPECT_THAT(*bye, StartsWith("* BYE "));
  auto after = bob->ReadResponse();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "connection closed");

  // Bob has no session left, so doveadm reports failure. This proves that the first kick really
  // removed the session, and that Kick passes on both the exit status and the tool's message.
  auto nobody = server_->Kick("bob");
  ASSERT_FALSE(nobody);
  EXPECT_THAT(nobody.error().message, StartsWith("doveadm kick bob: exit status "));
  EXPECT_THAT(nobody.error().message, HasSubstr("no users kicked"));
}

TEST_F(DovecotTest, RawlogRecordsTheSessionBytes) {
  auto wire = LoginAs(*server_);  // W1 is the LOGIN, before the rawlog starts
  ASSERT_TRUE(wire) << wire.error().message;
  // The second line begins with digits shaped like a log timestamp. A rawlog reader that strips
  // such prefixes from message data too would lose bytes, and the exact comparison below would
  // show it.
  const std::string message =
      "Message-ID: <rawlog@test>\r\n1234.567890 looks like a timestamp\r\n\r\nbody\r\n";
  auto append = wire->Append("INBOX", {"\\Seen"}, message);
  ASSERT_TRUE(append) << append.error().message;
  auto noop = wire->Command("NOOP");
  ASSERT_TRUE(noop);
  ASSERT_TRUE(wire->Logout());

  // Dovecot writes the log in its own process, so the test waits for it instead of reading once.
  // W4 is right because the APPEND is W2 and the NOOP W3.
  auto session = server_->WaitForRawlog("W4 LOGOUT\r\n", 10s);
  ASSERT_TRUE(session.has_value()) << "no rawlog session with the LOGOUT";
  // The whole client side is compared byte for byte. The message is 71 bytes long, so the literal
  // is announced as {71}; the CRLF after the message ends the APPEND line and is not part of the
  // literal.
  EXPECT_EQ(session->client, "W2 APPEND \"INBOX\" (\\Seen) {" + std::to_string(message.size()) +
                                 "}\r\n" + message + "\r\nW3 NOOP\r\nW4 LOGOUT\r\n");
  // The literal was announced without a plus sign, so the server had to grant it with a
  // continuation line before the client sent the message.
  EXPECT_THAT(session->server, HasSubstr("+ OK\r\n"));
  EXPECT_THAT(session->server, HasSubstr("W3 OK NOOP completed"));
  EXPECT_THAT(session->server, HasSubstr("* BYE Logging out\r\nW4 OK Logout completed"));
}

// ---- Dovecot instances with their own options ----

TEST(DovecotInstanceTest, CapabilityOverrideIsAdvertised) {
  REQUIRE_DOVECOT();
  DovecotOptions options;
  options.imap_capability = "IMAP4rev1 LITERAL+ UIDPLUS";
  auto server = MustStartDovecot(options);
  ASSERT_TRUE(server);
  auto wire = LoginAs(*server);
  ASSERT_TRUE(wire) << wire.error().message;
  // Before login Dovecot adds what the login process offers.
  EXPECT_THAT(wire->greeting(),
              StartsWith("* OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS STARTTLS AUTH=PLAIN"));
  // After login the list is exactly the override, without the login process's additions seen in
  // the greeting.
  auto caps = wire->Capabilities();
  ASSERT_TRUE(caps) << caps.error().message;
  EXPECT_THAT(*caps, ElementsAre("IMAP4rev1", "LITERAL+", "UIDPLUS"));

  // The default list, for contrast: what the override hides is really there otherwise.
  auto plain = MustStartDovecot();
  ASSERT_TRUE(plain);
  auto other = LoginAs(*plain);
  ASSERT_TRUE(other) << other.error().message;
  auto full = other->Capabilities();
  ASSERT_TRUE(full);
  // A superset check, because the default list holds more than these four. MOVE is the one named
  // here that the override left out.
  EXPECT_THAT(*full, ::testing::IsSupersetOf({"IMAP4rev1", "LITERAL+", "UIDPLUS", "MOVE"}));
}

TEST(DovecotInstanceTest, PasswordChangeAppliesToTheNextLogin) {
  REQUIRE_DOVECOT();
  auto server = MustStartDovecot();
  ASSERT_TRUE(server);
  // Opened before the change, to be used again at the end: a new password affects logins, not
  // sessions that are already authenticated.
  auto before = LoginAs(*server);
  ASSERT_TRUE(before) << before.error().message;
  ASSERT_TRUE(server->SetPassword("alice", "changed"));
  // The accessor must follow the change, or the short form of LoginAs would go on using the old
  // password.
  EXPECT_EQ(server->password(), "changed");
  auto old_password = LoginAs(*server, "alice", "secret-pass");
  ASSERT_FALSE(old_password);
  EXPECT_THAT(old_password.error().message, HasSubstr("NO [AUTHENTICATIONFAILED]"));
  auto new_password = LoginAs(*server, "alice", "changed");
  EXPECT_TRUE(new_password) << new_password.error().message;
  EXPECT_TRUE(before->Command("NOOP"));  // the session from before goes on

  // Changing the password of an unknown user is refused; it does not create the user.
  auto unknown = server->SetPassword("carol", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no user \"carol\"");
}

TEST(DovecotInstanceTest, ExtraConfigLinesApply) {
  REQUIRE_DOVECOT();
  DovecotOptions options;
  // The limit counts connections per user and address. All clients here come from the same
  // loopback address, so one open session uses it up.
  options.extra_config = {"mail_max_userip_connections = 1"};
  auto server = MustStartDovecot(options);
  ASSERT_TRUE(server);
  // Has to stay open until the second login has been tried; if it closed earlier, the limit would
  // not be reached.
  auto first = LoginAs(*server);
  ASSERT_TRUE(first) << first.error().message;
  auto second = LoginAs(*server);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message,
              HasSubstr("NO [LIMIT] Maximum number of connections from user+IP exceeded"));
}

TEST(DovecotInstanceTest, StartFailureShowsTheLog) {
  REQUIRE_DOVECOT();
  DovecotOptions options;
  options.extra_config = {"no_such_setting = 1"};
  // Calls Start directly because the failure is the expected result and its message is what gets
  // examined.
  auto server = DovecotServer::Start(options);
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error().message,
              StartsWith("dovecot exited during start-up (exit status 89); log tail:\n"));
  // A substring check, since the log tail may hold other lines around this one.
  EXPECT_THAT(server.error().message, HasSubstr("Unknown setting: no_such_setting"));
}

TEST(DovecotInstanceTest, DotSeparator) {
  REQUIRE_DOVECOT();
  DovecotOptions options;
  options.separator = '.';
  auto server = MustStartDovecot(options);
  ASSERT_TRUE(server);
  auto wire = LoginAs(*server);
  ASSERT_TRUE(wire) << wire.error().message;
  ASSERT_TRUE(wire->Create("Projects.2024"));
  auto list = wire->ListMailboxes();
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> names;
  for (const MailboxEntry& e : *list) {
    EXPECT_EQ(e.delimiter, ".") << e.name;
    names.push_back(e.name);
  }
  // The exact list can be checked because this server is new and nobody else has used it. Creating
  // the child makes its parent "Projects" appear as well, which also shows that the dot really
  // splits the name into levels.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("INBOX", "Projects", "Projects.2024"));
}

TEST(DovecotInstanceTest, CertificateNamesOption) {
  REQUIRE_DOVECOT();
  DovecotOptions options;
  options.cert_names = {"DNS:mail.invalid"};
  auto server = MustStartDovecot(options);
  ASSERT_TRUE(server);
  EXPECT_EQ(TlsConnect(server->imaps_port(), server->ca_file(), "localhost").error,
            "hostname mismatch");
  EXPECT_EQ(TlsConnect(server->imaps_port(), server->ca_file(), "127.0.0.1").error,
            "IP address mismatch");
  // The name need not resolve, since TlsConnect dials the loopback port and uses the name only for
  // SNI and the certificate check.
  EXPECT_EQ(TlsConnect(server->imaps_port(), server->ca_file(), "mail.invalid").error, "");
}

TEST(DovecotInstanceTest, InstancesAreIndependentAndLeaveNothingBehind) {
  REQUIRE_DOVECOT();
  auto first = MustStartDovecot();
  auto second = MustStartDovecot();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->dir(), second->dir());
  std::vector<int> ports = {first->imap_port(), first->imaps_port(), second->imap_port(),
                            second->imaps_port()};
  // std::unique only drops equal neighbours, so the ports are sorted first. It returns end()
  // exactly when nothing was dropped, that is, when all four ports differ.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end());

  // Directory and process id are copied now because the object they come from is gone after the
  // reset.
  std::string dir = first->dir();
  pid_t pid = first->pid();
  // Checked before the kill below, since kill treats 0 and negative ids as process groups, and the
  // probe would then say nothing about this process.
  ASSERT_GT(pid, 0);
  // Shows that the directory was there and in use, so that its absence after the reset means
  // something.
  EXPECT_TRUE(std::filesystem::exists(dir + "/dovecot.conf"));
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Cleared so that an ESRCH left over from an earlier call cannot satisfy the check below.
  errno = 0;
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
  // existing, so the call would succeed for a child that had exited but was not waited for.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, so not even a zombie is left
  EXPECT_EQ(errno, ESRCH);

  // The other instance is unaffected.
  auto wire = LoginAs(*second);
  ASSERT_TRUE(wire) << wire.error().message;
  EXPECT_TRUE(wire->Command("NOOP"));
}

// ---- Raw client parsing ----

TEST(ParseWireItemsTest, Elements) {
  using I = WireItem;
  // Builders for the expected trees. Quoted strings and literals both come out as kString, so the
  // table does not record which form was sent.
  auto atom = [](std::string t) { return I{I::kAtom, std::move(t), {}}; };
  auto str = [](std::string t) { return I{I::kString, std::move(t), {}}; };
  auto list = [](std::vector<I> items) { return I{I::kList, "", std::move(items)}; };
  struct Case {
    std::string raw;
    std::vector<I> items;
  };
  // In the FETCH row, {6} covers a, CR, LF, b, ) and c, so that parenthesis is data and the last
  // one closes the list. NIL stays an atom while {0} gives an empty string, which keeps the two
  // apart. A bracketed section with a space and parentheses inside is one atom.
  const std::vector<Case> cases = {
      {"* 3 EXISTS", {atom("*"), atom("3"), atom("EXISTS")}},
      {"* 1 FETCH (UID 5 FLAGS (\\Seen $Label) BODY[] {6}\r\na\r\nb)c)",
       {atom("*"), atom("1"), atom("FETCH"),
        list({atom("UID"), atom("5"), atom("FLAGS"), list({atom("\\Seen"), atom("$Label")}),
              atom("BODY[]"), str("a\r\nb)c")})}},
      {"* LIST (\\HasNoChildren) \"/\" \"a \\\"b\\\" \\\\c\"",
       {atom("*"), atom("LIST"), list({atom("\\HasNoChildren")}), str("/"), str("a \"b\" \\c")}},
      {"* LIST () NIL {0}\r\n", {atom("*"), atom("LIST"), list({}), atom("NIL"), str("")}},
      {"BODY[HEADER.FIELDS (SUBJECT)] {3+}\r\nabc",
       {atom("BODY[HEADER.FIELDS (SUBJECT)]"), str("abc")}},
      {"(((x)))", {list({list({list({atom("x")})})})}},
  };
  for (const Case& c : cases) {
    auto got = ParseWireItems(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message;
    EXPECT_EQ(*got, c.items) << c.raw;
  }
}

TEST(ParseWireItemsTest, Errors) {
  // Offsets count from 0 and point at where the faulty element begins, not at where reading
  // stopped: in the fourth row the brace stands at offset 2, though the data runs out only after
  // three of the five promised bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(a", "unclosed ("},
      {"a)", "unbalanced ) at offset 1"},
      {"\"abc", "unterminated quoted string at offset 0"},
      {"x {5}\r\nabc", "short literal at offset 2"},
      {"{5}abcde", "no CRLF after literal size at offset 0"},
      {"{x}\r\n", "bad literal size at offset 0"},
      {"{12", "unterminated literal size at offset 0"},
      {"BODY[1", "unterminated [ at offset 4"},
      {"a\r\nb", "unexpected byte at offset 1"},
  };
  for (const auto& [raw, error] : cases) {
    auto got = ParseWireItems(raw);
    ASSERT_FALSE(got) << raw;
    EXPECT_EQ(got.error().message, error) << raw;
  }
}

// ---- The scripted fake server, driven by the raw client ----

using S = FakeStep;

// The generous default keeps a slow machine from failing a test; a test that means to run into the
// timeout passes a short one.
base::Result<WireClient> Dial(const FakeImapServer& s,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return WireClient::Connect(s.host(), s.port(), timeout);
}

TEST(FakeImapServerTest, FollowsTheScriptAndEchoesTags) {
  // The outer braces hold one script per connection, the inner ones its steps. The first word of
  // an Expect stands for whatever tag the client uses, so "A1 LOGIN" accepts this client's "W1
  // LOGIN", and $TAG in a later Send becomes W1.
  auto fake = Serve({{
      S::Send("* OK [CAPABILITY IMAP4rev1] fake ready\r\n"),
      S::Expect("A1 LOGIN \"alice\" \"secret\""),
      S::Send("$TAG OK logged in\r\n"),
      S::Expect("A2 NOOP"),
      S::Send("* 3 EXISTS\r\n$TAG OK done\r\n"),
      S::Expect("A3 LOGOUT"),
      S::Send("* BYE bye\r\n$TAG OK logged out\r\n"),
  }});
  auto client = Dial(*fake);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->greeting(), "* OK [CAPABILITY IMAP4rev1] fake ready");
  ASSERT_TRUE(client->Login("alice", "secret"));
  auto noop = client->Command("NOOP");
  ASSERT_TRUE(noop) << noop.error().message;
  // Replies come back split into untagged lines and the tagged one, all without their CRLF.
  EXPECT_THAT(noop->untagged, ElementsAre("* 3 EXISTS"));
  EXPECT_EQ(noop->tagged, "W2 OK done");
  ASSERT_TRUE(client->Logout());

  EXPECT_TRUE(fake->WaitUntilDone());
  EXPECT_EQ(fake->failure(), "");
  // Records the lines as the client sent them, with its real tags and not the placeholders of the
  // script.
  EXPECT_THAT(fake->received(),
              ElementsAre("W1 LOGIN \"alice\" \"secret\"", "W2 NOOP", "W3 LOGOUT"));
  EXPECT_EQ(fake->connections(), 1);
}

TEST(FakeImapServerTest, ReportsDepartures) {
  struct Case {
    std::string name;
    FakeScript script;
    std::string client_sends;  // raw bytes
    bool then_close;           // the client closes right after; else it reads until closed
    // Steps are counted from 1 with the greeting as step 1, so the first expected line is step 2.
    // A tag placeholder is shown as <TAG>.
    std::string failure;
  };
  const FakeScript greet_noop = {S::Send("* OK hi\r\n"), S::Expect("A NOOP"),
                                 S::Send("$TAG OK\r\n")};
  // The glob row fails because the pattern wants a space on both sides of the star, and "SEARCH
  // UNSEEN" has only one. In the last row the unfinished "c1 NO" is not reported as a received
  // line, only the close is.
  const std::vector<Case> cases = {
      {"wrong line", greet_noop, "c1 NOOP now\r\n", false,
       "connection 1, step 2: expected \"<TAG> NOOP\", got \"c1 NOOP now\""},
      {"no tag", greet_noop, " NOOP\r\n", false,
       "connection 1, step 2: expected \"<TAG> NOOP\", got \" NOOP\""},
      {"raw line",
       {S::Send("* OK hi\r\n"), S::ExpectRaw("DONE")},
       "done\r\n",
       false,
       "connection 1, step 2: expected \"DONE\", got \"done\""},
      {"glob",
       {S::Send("* OK hi\r\n"), S::ExpectGlob("A SEARCH * UNSEEN")},
       "c1 SEARCH UNSEEN\r\n",
       false,
       "connection 1, step 2: expected \"<TAG> SEARCH * UNSEEN\", got \"c1 SEARCH UNSEEN\""},
      {"line after the end", greet_noop, "c1 NOOP\r\nc2 NOOP\r\n", false,
       "connection 1: unexpected client line after the end of its script: \"c2 NOOP\""},
      {"early close", greet_noop, "", true,
       "connection 1, step 2: client closed the connection; expected \"<TAG> NOOP\""},
      {"half a line, then close", greet_noop, "c1 NO", true,
       "connection 1, step 2: client closed the connection; expected \"<TAG> NOOP\""},
  };
  for (const Case& c : cases) {
    auto fake = Serve({c.script});
    auto client = Dial(*fake);
    ASSERT_TRUE(client) << c.name << ": " << client.error().message;
    ASSERT_TRUE(client->SendRaw(c.client_sends)) << c.name;
    if (c.then_close) {
      client->Close();
    } else {
      // A departure ends the connection; replies scripted before it still arrive.
      base::Result<std::string> r = std::string();
      while (r) r = client->ReadResponse();
      // The loop ends at the first error of any kind. The text tells a connection closed by the
      // server from a read that merely timed out.
      EXPECT_EQ(r.error().message, "connection closed") << c.name;
    }
    // Waiting also gives the server time to notice the departure, so the failure text is read only
    // afterwards.
    EXPECT_FALSE(fake->WaitUntilDone()) << c.name;
    EXPECT_EQ(fake->failure(), c.failure) << c.name;
    EXPECT_FALSE(fake->done()) << c.name;
  }
}

TEST(FakeImapServerTest, GlobMatchesAnyRun) {
  // The first star has to match a run with spaces in it, the date "01-Jan-2024 10:00:00 +0000",
  // and the one in braces matches the literal size, here 2.
  auto fake = Serve({{
      S::Send("* OK hi\r\n"),
      S::ExpectGlob("A APPEND \"Drafts\" (\\Draft) \"*\" {*}"),
      S::Send("+ go ahead\r\n"),
      S::ExpectRaw("hi"),
      S::Send("$TAG OK [APPENDUID 1 9] saved\r\n"),
  }});
  auto client = Dial(*fake);
  ASSERT_TRUE(client);
  // The client appends the literal's size to the command itself and sends "hi" after the server's
  // go-ahead, so the script needs a Send between the two expectations.
  auto r = client->CommandWithLiteral("APPEND \"Drafts\" (\\Draft) \"01-Jan-2024 10:00:00 +0000\"",
                                      "hi");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->tagged, "W1 OK [APPENDUID 1 9] saved");
  EXPECT_TRUE(fake->WaitUntilDone());
  EXPECT_EQ(fake->failure(), "");
}

TEST(FakeImapServerTest, LiteralsFromTheClient) {
  const std::string message = "Subject: x\r\n\r\nline 1\r\nline 2\r\n";
  // Computed so that the announced size always fits the text; for this message it is 30.
  const std::string size = std::to_string(message.size());
  auto fake = Serve({{
      S::Send("* OK hi\r\n"),
      // Synchronising: the script grants the continuation itself.
      S::Expect("A APPEND \"Drafts\" (\\Draft) {" + size + "}"),
      S::Send("+ OK\r\n"),
      S::ExpectRaw(message),
      S::Send("$TAG OK [APPENDUID 7 42] saved\r\n"),
      // LITERAL+: the bytes follow at once; the rest of the line comes with them.
      S::Expect("A X {3+}"),
      S::ExpectRaw("abc tail"),
      S::Send("$TAG OK\r\n"),
  }});
  auto client = Dial(*fake);
  ASSERT_TRUE(client);
  auto uid = client->Append("Drafts", {"\\Draft"}, message);
  ASSERT_TRUE(uid) << uid.error().message;
  // APPENDUID carries the mailbox's UIDVALIDITY first and the new message's UID second, so 42 and
  // not 7 is the result.
  EXPECT_EQ(*uid, 42u);
  // Sent raw, with the data in the same write, since the plus form does not wait for a
  // continuation. The tag c9 is the test's own and comes back through $TAG.
  ASSERT_TRUE(client->SendRaw("c9 X {3+}\r\nabc tail\r\n"));
  auto reply = client->ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "c9 OK");
  EXPECT_TRUE(fake->WaitUntilDone());
  EXPECT_EQ(fake->failure(), "");
  // A literal is taken by its byte count, so the message with several line ends is one entry. In
  // the last entry the three counted bytes and the rest of the command line are joined.
  EXPECT_THAT(fake->received(), ElementsAre("W1 APPEND \"Drafts\" (\\Draft) {" + size + "}",
                                            message, "c9 X {3+}", "abc tail"));
}

TEST(FakeImapServerTest, LargeGeneratedLiteral) {
  // 50 times 1,048,576, that is 52,428,800 bytes.
  constexpr size_t kSize = 50u << 20;
  // The script follows FetchRaw's own order: a read-only EXAMINE, then the fetch by UID. The reply
  // is sent in three parts, and the size announced in the first must equal what SendBytes
  // produces, or the closing parenthesis would be read as message data.
  auto fake = Serve({{
      S::Send("* OK hi\r\n"),
      S::Expect("A EXAMINE \"INBOX\""),
      S::Send("* 1 EXISTS\r\n$TAG OK [READ-ONLY] examined\r\n"),
      S::Expect("A UID FETCH 7 BODY.PEEK[]"),
      S::Send("* 1 FETCH (UID 7 BODY[] {" + std::to_string(kSize) + "}\r\n"),
      S::SendBytes(kSize),
      S::Send(")\r\n$TAG OK fetched\r\n"),
  }});
  auto client = Dial(*fake);
  ASSERT_TRUE(client);
  auto body = client->FetchRaw("INBOX", 7);
  ASSERT_TRUE(body) << body.error().message;
  // Stops on a wrong length first, which gives a readable number before the contents are compared.
  ASSERT_EQ(body->size(), kSize);
  EXPECT_TRUE(*body == FakeImapServer::Payload(kSize));  // not EXPECT_EQ: no 50 MB diff
  EXPECT_TRUE(fake->WaitUntilDone());
}

TEST(FakeImapServerTest, PayloadShape) {
  // 62 characters and CRLF make a period of 64 bytes, so 130 bytes are two full lines and the
  // first two characters of a third. The content depends only on the length, so a test can rebuild
  // what the server sent.
  const std::string line = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\r\n";
  EXPECT_EQ(FakeImapServer::Payload(0), "");
  EXPECT_EQ(FakeImapServer::Payload(5), "01234");
  EXPECT_EQ(FakeImapServer::Payload(64), line);
  EXPECT_EQ(FakeImapServer::Payload(130), line + line + "01");
}

TEST(FakeImapServerTest, OneScriptPerConnection) {
  // Scripts are dealt out in the order in which connections arrive, so the order of the dials
  // below matters.
  auto fake = Serve({
      {S::Send("* OK first\r\n"), S::Expect("A NOOP"), S::Close()},
      {S::Send("* OK second\r\n"), S::Expect("A NOOP"), S::Send("$TAG OK\r\n")},
      {S::Send("* OK third\r\n")},
  });
  auto first = Dial(*fake);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->greeting(), "* OK first");
  // The first script closes after reading the command, without a reply, which the client must
  // report as an error and not as an empty answer.
  auto broken = first->Command("NOOP");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "connection closed");

  auto second = Dial(*fake);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->greeting(), "* OK second");
  EXPECT_TRUE(second->Command("NOOP"));
  // The second connection stays open (its script is over) while a third one is served: a
  // client may log in anew before it closes the old connection.
  auto third = Dial(*fake);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->greeting(), "* OK third");
  // The scripts count as played although the second and third connections are still open.
  EXPECT_TRUE(fake->WaitUntilDone());
  EXPECT_EQ(fake->connections(), 3);

  // One connection too many is a departure.
  auto fourth = WireClient::Connect(fake->host(), fake->port());
  EXPECT_FALSE(fourth);
  // The result can turn from true to false: the scripts were all played above, but the extra
  // connection counts as a failure of the server's whole run.
  EXPECT_FALSE(fake->WaitUntilDone());
  EXPECT_EQ(fake->failure(), "connection 4: unexpected connection (3 scripted)");
}

TEST(FakeImapServerTest, SilentKeepsTheConnectionOpenAndMovesOn) {
  auto fake = Serve({
      {S::Send("* OK hi\r\n"), S::Expect("A NOOP"), S::Silent()},
      {S::Send("* OK again\r\n")},
  });
  // The short timeout is the time this test spends waiting, as the NOOP is never answered.
  auto first = Dial(*fake, 300ms);
  ASSERT_TRUE(first);
  auto noop = first->Command("NOOP");
  ASSERT_FALSE(noop);
  EXPECT_EQ(noop.error().message, "read: timed out");  // no reply, and no close either
  // Dialled while the first connection is still open, so it also shows that a silent script does
  // not block the next one.
  auto second = Dial(*fake);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->greeting(), "* OK again");
  EXPECT_TRUE(fake->WaitUntilDone());
  EXPECT_EQ(fake->failure(), "");
}

// ---- The GoogleTest helpers ----

TEST(FakeImapFixturesTest, GreetingAndLoginOpenTheConnectionAsDescribed) {
  // Script joins the step lists into the script of one connection, so the steps of a test follow
  // the ready-made opening. The two capability lists differ so that a mix-up of greeting and login
  // reply would show.
  auto fake = Serve({Script({GreetingAndLogin({.user = "bob",
                                               .password = "pw",
                                               .greeting_capabilities = "IMAP4rev1 STARTTLS",
                                               .login_capabilities = "IMAP4rev1 MOVE"}),
                             {S::Expect("A NOOP"), S::Send("$TAG OK done\r\n")}})});
  ASSERT_TRUE(fake);
  auto client = Dial(*fake);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->greeting(), "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready");
  // Both commands go out in one write. The server has to split them into lines and answer each
  // with its own tag, in order.
  ASSERT_TRUE(client->SendRaw("c1 LOGIN bob pw\r\nc2 NOOP\r\n"));
  auto login = client->ReadResponse();
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(*login, "c1 OK [CAPABILITY IMAP4rev1 MOVE] in");
  auto noop = client->ReadResponse();
  ASSERT_TRUE(noop) << noop.error().message;
  EXPECT_EQ(*noop, "c2 OK done");
  ExpectScriptsPlayed(*fake);
  EXPECT_THAT(fake->received(), ElementsAre("c1 LOGIN bob pw", "c2 NOOP"));
}

TEST(LoopbackTest, ConnectsToAListenerAndIsRefusedWhereNoneListens) {
  auto fake = Serve({{S::Send("* OK hi\r\n")}});
  ASSERT_TRUE(fake);
  auto fd = ConnectLoopback(fake->port(), 10s);
  ASSERT_TRUE(fd) << fd.error().message;
  // Eight bytes for the text and one that stays zero, which makes the buffer a C string for the
  // comparison below.
  char greeting[9] = {};
  // TCP may deliver the greeting in pieces; MSG_WAITALL holds the call until all eight bytes are
  // there. They end with the CR, and the LF stays unread.
  EXPECT_EQ(::recv(fd->get(), greeting, 8, MSG_WAITALL), 8);
  EXPECT_STREQ(greeting, "* OK hi\r");
  ExpectScriptsPlayed(*fake);

  const int unused = UnusedLoopbackPort();
  // Zero is not a usable port, so the test stops here instead of reporting a confusing connect
  // error.
  ASSERT_NE(unused, 0);
  auto refused = ConnectLoopback(unused, 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "connect 127.0.0.1:" + std::to_string(unused) + ": Connection refused");
}

TEST(ScopedEnvTest, PutsBackWhatWasThere) {
  constexpr char kName[] = "VELLIMOR_SCOPED_ENV_TEST";
  // Starts from an absent variable, whatever the environment of the run, so that the last check
  // can tell a variable that was removed again from one left behind empty.
  unsetenv(kName);
  {
    ScopedEnv set(kName, "one");
    EXPECT_STREQ(getenv(kName), "one");
    {
      ScopedEnv replaced(kName, std::string("two"));
      EXPECT_STREQ(getenv(kName), "two");
      {
        // A null value removes the variable for the length of the scope, and the end of the scope
        // brings "two" back. The scopes nest, so each restores what it found and not the very
        // first state.
        ScopedEnv unset(kName, nullptr);
        EXPECT_EQ(getenv(kName), nullptr);
      }
      EXPECT_STREQ(getenv(kName), "two");
    }
    EXPECT_STREQ(getenv(kName), "one");
  }
  EXPECT_EQ(getenv(kName), nullptr);
}

TEST(ScopedEnvTest, TimeZoneAppliesAtOnceAndIsPutBack) {
  // Pins the surrounding zone, so that what the inner scope has to put back does not depend on the
  // machine.
  const ScopedTimeZone outer("UTC0");
  const std::time_t epoch = 0;
  std::tm local{};
  {
    // In a POSIX zone string the sign is reversed: -05:30 lies east of UTC. The epoch, 00:00 UTC,
    // is therefore 05:30 local time, or 330 minutes.
    const ScopedTimeZone east("XYZ-05:30");
    // localtime_r need not look at TZ again by itself, so this checks that the zone is really in
    // effect and not merely that the variable was set.
    ASSERT_NE(localtime_r(&epoch, &local), nullptr);
    EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 5 * 60 + 30);
  }
  // The same conversion after the scope must give midnight again, which shows that the C library's
  // zone state went back together with the variable.
  ASSERT_NE(localtime_r(&epoch, &local), nullptr);
  EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 0);
  EXPECT_STREQ(getenv("TZ"), "UTC0");
}

}  // namespace
}  // namespace testsupport
