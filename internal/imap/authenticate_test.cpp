// Session::Authenticate against the scripted fake server: the initial response on the command line
// (SASL-IR) or after the continuation, the error challenge answered as each OAuth2 mechanism
// requires so that the tagged NO arrives, and the capabilities afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/imap/sasl.h"
#include "internal/imap/session.h"
#include "testing/fake_imap_fixtures.h"
#include "testing/fake_imap_server.h"

namespace imap {
namespace {

using testsupport::ExpectScriptsPlayed;
using testsupport::FakeImapServer;
using testsupport::FakeScript;
using testsupport::Serve;
using S = testsupport::FakeStep;

constexpr char kToken[] = "ya29.token";
constexpr char kChallenge[] = R"({"status":"401","schemes":"bearer","scope":"mail"})";

std::string Addr(const FakeImapServer& f) { return f.host() + ":" + std::to_string(f.port()); }

std::string Greeting(const std::string& caps) { return "* OK [CAPABILITY " + caps + "] ready\r\n"; }

std::string Initial(OAuthMechanism m) {
  return EncodeBase64(OAuthInitialResponse(m, "alice@example.com", kToken));
}

TEST(AuthenticateTest, Exchanges) {
  constexpr OAuthMechanism kX = OAuthMechanism::kXOAuth2;
  constexpr OAuthMechanism kB = OAuthMechanism::kOAuthBearer;
  const std::string challenge = "+ " + EncodeBase64(kChallenge) + "\r\n";
  const std::string ir_caps = "IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER";
  const std::string plain_caps = "IMAP4rev1 AUTH=XOAUTH2 AUTH=OAUTHBEARER";
  struct Case {
    std::string name;
    OAuthMechanism mechanism;
    FakeScript script;
    std::string error;  // empty: signed in
    std::string code;
    std::vector<std::string> caps_after;
  };
  const std::vector<Case> cases = {
      {"initial response on the command line, capabilities from the OK",
       kX,
       {S::Send(Greeting(ir_caps)), S::Expect("A AUTHENTICATE XOAUTH2 " + Initial(kX)),
        S::Send("$TAG OK [CAPABILITY IMAP4rev1 MOVE] signed in\r\n")},
       "",
       "",
       {"IMAP4REV1", "MOVE"}},
      {"without SASL-IR after the continuation, capabilities asked for",
       kB,
       {S::Send(Greeting(plain_caps)), S::Expect("A AUTHENTICATE OAUTHBEARER"), S::Send("+ \r\n"),
        S::ExpectRaw(Initial(kB)), S::Send("$TAG OK signed in\r\n"), S::Expect("A CAPABILITY"),
        S::Send("* CAPABILITY IMAP4rev1 UIDPLUS\r\n$TAG OK done\r\n")},
       "",
       "",
       {"IMAP4REV1", "UIDPLUS"}},
      // RFC 7628 3.2.3 and Google's XOAUTH2: the error challenge is answered, then comes the NO.
      {"XOAUTH2 answers the error challenge with an empty line",
       kX,
       {S::Send(Greeting(ir_caps)), S::Expect("A AUTHENTICATE XOAUTH2 " + Initial(kX)),
        S::Send(challenge), S::ExpectRaw(""),
        S::Send("$TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
       std::string("Authentication failed. (challenge: ") + kChallenge + ")",
       "AUTHENTICATIONFAILED",
       {"IMAP4REV1", "SASL-IR", "AUTH=XOAUTH2", "AUTH=OAUTHBEARER"}},
      {"OAUTHBEARER answers the error challenge with %x01",
       kB,
       {S::Send(Greeting(plain_caps)), S::Expect("A AUTHENTICATE OAUTHBEARER"), S::Send("+\r\n"),
        S::ExpectRaw(Initial(kB)), S::Send(challenge), S::ExpectRaw("AQ=="),
        S::Send("$TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
       std::string("Authentication failed. (challenge: ") + kChallenge + ")",
       "AUTHENTICATIONFAILED",
       {"IMAP4REV1", "AUTH=XOAUTH2", "AUTH=OAUTHBEARER"}},
      {"a NO without a challenge",
       kX,
       {S::Send(Greeting(ir_caps)), S::Expect("A AUTHENTICATE XOAUTH2 " + Initial(kX)),
        S::Send("$TAG NO AUTHENTICATE failed.\r\n")},
       "AUTHENTICATE failed.",
       "",
       {"IMAP4REV1", "SASL-IR", "AUTH=XOAUTH2", "AUTH=OAUTHBEARER"}},
      {"a server that keeps challenging is cancelled",
       kB,
       {S::Send(Greeting(ir_caps)), S::Expect("A AUTHENTICATE OAUTHBEARER " + Initial(kB)),
        S::Send(challenge), S::ExpectRaw("AQ=="), S::Send("+ more\r\n"), S::ExpectRaw("*"),
        S::Send("$TAG BAD cancelled\r\n")},
       std::string("cancelled (challenge: ") + kChallenge + ")",
       "",
       {"IMAP4REV1", "SASL-IR", "AUTH=XOAUTH2", "AUTH=OAUTHBEARER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({c.script});
    ASSERT_NE(fake, nullptr);
    auto session = Session::Open(Addr(*fake), false);
    ASSERT_TRUE(session) << session.error().message;
    base::Status st = (*session)->Authenticate(
        MechanismName(c.mechanism), OAuthInitialResponse(c.mechanism, "alice@example.com", kToken),
        OAuthErrorReply(c.mechanism));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
      EXPECT_EQ((*session)->state(), State::kAuthenticated);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.error);
      EXPECT_EQ(st.error().kind, base::ErrorKind::kRefused);
      EXPECT_EQ(st.error().code, c.code);
      EXPECT_EQ((*session)->state(), State::kNotAuthenticated);
      // The exchange ended on its tagged reply: the connection can be used again.
      EXPECT_TRUE((*session)->usable());
    }
    EXPECT_EQ((*session)->capabilities(), c.caps_after);
    ExpectScriptsPlayed(*fake);
  }
}

// Nothing is sent when the session cannot or need not authenticate.
TEST(AuthenticateTest, RefusedBeforeSending) {
  struct Case {
    std::string name;
    FakeScript script;
    bool login_first;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"mechanism not offered",
            {S::Send(Greeting("IMAP4rev1 SASL-IR AUTH=PLAIN"))},
            false,
            "server does not offer AUTH=XOAUTH2"},
           {"already logged in",
            testsupport::GreetingAndLogin({.login_capabilities = "IMAP4rev1 AUTH=XOAUTH2"}), true,
            "Already logged in"},
       }) {
    SCOPED_TRACE(c.name);
    auto fake = Serve({c.script});
    ASSERT_NE(fake, nullptr);
    auto session = Session::Open(Addr(*fake), false);
    ASSERT_TRUE(session) << session.error().message;
    if (c.login_first) {
      ASSERT_TRUE((*session)->Login("alice", "secret"));
    }
    base::Status st = (*session)->Authenticate("XOAUTH2", "x", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    ExpectScriptsPlayed(*fake);
  }
}

}  // namespace
}  // namespace imap
