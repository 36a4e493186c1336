// OAuth2 sign-in of IMAPClient against a real Dovecot whose oauth2 passdb asks a local HTTP server
// of the test about every token, with the token endpoint on a local server too: each mechanism,
// a token renewed before it expires, a token revoked between connections, a refused refresh and a
// rotated refresh token. Every log of the run (the client's, Dovecot's) is searched for secrets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/imap/client.h"
#include "testing/curl_environment.h"
#include "testing/dovecot_fixture.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/oauth_authority.h"

namespace imap {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HttpServer;
using namespace std::chrono_literals;

constexpr char kClientSecret[] = "client-secret-7f3a";
constexpr char kRefreshToken[] = "refresh-token-91c2";
// An address, as the accounts of the OAuth2 providers are.
constexpr char kUser[] = "alice@example.test";
constexpr char kRefusedEvent[] = "IMAP server refused the OAuth2 access token, fetching a new one";

class OAuthDovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DOVECOT();
    auto http = HttpServer::Start();
    ASSERT_TRUE(http) << http.error().message;
    http_ = std::move(*http);
    authority_ = std::make_unique<testsupport::OAuthAuthority>(*http_, kClientSecret);
    testsupport::DovecotOptions options;
    options.oauth2_introspection_url = authority_->introspection_url();
    options.user = kUser;
    dovecot_ = testsupport::MustStartDovecot(options);
    ASSERT_NE(dovecot_, nullptr);
    authority_->SetUser(dovecot_->user());
    std::string tmpl = (std::filesystem::temp_directory_path() / "oauth_dovecot.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  config::IMAPConfig Config(const std::string& auth) const {
    config::IMAPConfig cfg;
    cfg.Server = dovecot_->host();
    cfg.Port = dovecot_->imap_port();
    cfg.Username = dovecot_->user();
    cfg.MailboxIn = "INBOX";
    cfg.Auth = auth;
    cfg.OAuth2.TokenURL = authority_->token_url();
    cfg.OAuth2.ClientID = "vellimor-test";
    cfg.OAuth2.ClientSecret = kClientSecret;
    cfg.OAuth2.RefreshToken = kRefreshToken;
    return cfg;
  }

  ClientSeams Seams() {
    ClientSeams seams;
    seams.now = [this] { return std::chrono::system_clock::now() + skew_.load(); };
    return seams;
  }

  std::unique_ptr<IMAPClient> MustNew(const config::IMAPConfig& cfg) {
    auto client = IMAPClient::New(cfg, {}, Seams());
    EXPECT_TRUE(client) << client.error().message << "\n" << dovecot_->LogTail();
    return client ? std::move(*client) : nullptr;
  }

  // One cycle's read of the inbox: the seeded message is there.
  void ExpectInboxRead(IMAPClient& client) {
    auto emails = client.FetchUnprocessedEmails();
    ASSERT_TRUE(emails) << emails.error().message << "\n" << dovecot_->LogTail();
    ASSERT_EQ(emails->size(), 1u);
    EXPECT_EQ((*emails)[0].Subject, "Hello");
  }

  void Seed() {
    testsupport::WireClient wire = testsupport::MustLoginWire(*dovecot_);
    auto appended = wire.Append("INBOX", {},
                                "Message-ID: <m1@example.org>\r\nFrom: bob@example.org\r\n"
                                "Subject: Hello\r\n\r\nHi.\r\n");
    ASSERT_TRUE(appended) << appended.error().message;
    (void)wire.Logout();
  }

  // Neither the client's log nor Dovecot's shows a secret of the run.
  void ExpectNoSecretIn(const testsupport::LogCapture& log) {
    auto dovecot_log = base::ReadFile(dovecot_->log_path());
    ASSERT_TRUE(dovecot_log) << dovecot_log.error().message;
    std::vector<std::string> secrets = authority_->issued();
    secrets.insert(secrets.end(), {kClientSecret, kRefreshToken, "rotated-refresh-44e1"});
    for (const std::string& secret : secrets) {
      EXPECT_THAT(log.Text(), Not(HasSubstr(secret)));
      EXPECT_THAT(*dovecot_log, Not(HasSubstr(secret)));
    }
  }

  // For each mechanism, under a capture of the log: `body` with a client signed in by it and
  // the number of tokens issued before; afterwards no log holds a secret.
  void ForEachMechanism(
      const std::function<void(IMAPClient&, const testsupport::LogCapture&, size_t)>& body) {
    for (const std::string auth : {"xoauth2", "oauthbearer"}) {
      SCOPED_TRACE(auth);
      testsupport::LogCapture log;
      const size_t issued_before = authority_->issued().size();
      std::unique_ptr<IMAPClient> client = MustNew(Config(auth));
      ASSERT_NE(client, nullptr);
      body(*client, log, issued_before);
      (void)client->Close();
      ExpectNoSecretIn(log);
    }
  }

  // A token revoked while the client runs: the next sign-in is refused once (the server's error
  // challenge answered, its decoded text part of the reason), the token is renewed once, and the
  // operation goes on on the new connection.
  void ExpectRevokedTokenRenewedOnce() {
    ForEachMechanism(
        [this](IMAPClient& client, const testsupport::LogCapture& log, size_t issued_before) {
          authority_->Revoke(authority_->issued().back());
          ASSERT_TRUE(dovecot_->KickAndWait(dovecot_->user())) << dovecot_->LogTail();
          ExpectInboxRead(client);
          EXPECT_EQ(authority_->issued().size(), issued_before + 2);
          std::vector<std::string> refused = log.Events(kRefusedEvent);
          ASSERT_EQ(refused.size(), 1u) << log.Text();
          EXPECT_THAT(refused[0], HasSubstr("(challenge: {"));
          EXPECT_EQ(log.Events("Reconnected to IMAP server").size(), 1u);
        });
  }

  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<testsupport::OAuthAuthority> authority_;
  std::unique_ptr<testsupport::DovecotServer> dovecot_;
  std::string dir_;
  std::atomic<std::chrono::system_clock::duration> skew_{std::chrono::system_clock::duration{0}};
};

TEST_F(OAuthDovecotTest, EachMechanismSignsIn) {
  Seed();
  ForEachMechanism(
      [this](IMAPClient& client, const testsupport::LogCapture& log, size_t issued_before) {
        ExpectInboxRead(client);
        ASSERT_EQ(authority_->issued().size(), issued_before + 1);
        const auto asked = authority_->asked();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back(), std::make_pair(authority_->issued().back(), true));
        EXPECT_EQ(log.Events(kRefusedEvent).size(), 0u);
      });
  // The server's record: one successful login per mechanism. Dovecot's log process writes the
  // login lines on its own time, so the file may lag behind the sessions for a moment.
  std::string dovecot_log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    auto read = base::ReadFile(dovecot_->log_path());
    dovecot_log = read ? *read : std::string();
    if (dovecot_log.find("method=XOAUTH2") != std::string::npos &&
        dovecot_log.find("method=OAUTHBEARER") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_THAT(dovecot_log, HasSubstr("method=XOAUTH2"));
  EXPECT_THAT(dovecot_log, HasSubstr("method=OAUTHBEARER"));
}

TEST_F(OAuthDovecotTest, RevokedTokenIsRenewedOnceAndTheCycleGoesOn) {
  Seed();
  ExpectRevokedTokenRenewedOnce();
}

// A server that does not offer SASL-IR gets the initial response after its continuation, and a
// refusal there is answered and renewed all the same.
TEST_F(OAuthDovecotTest, WithoutSaslIrAfterTheContinuation) {
  testsupport::DovecotOptions options;
  options.oauth2_introspection_url = authority_->introspection_url();
  options.user = kUser;
  options.imap_capability = "IMAP4rev1 LITERAL+ UIDPLUS MOVE";
  dovecot_ = testsupport::MustStartDovecot(options);
  ASSERT_NE(dovecot_, nullptr);
  authority_->SetUser(dovecot_->user());
  Seed();
  auto probe = Session::Open(dovecot_->host() + ":" + std::to_string(dovecot_->imap_port()), false);
  ASSERT_TRUE(probe) << probe.error().message;
  ASSERT_FALSE((*probe)->HasCapability("SASL-IR"));
  ASSERT_TRUE((*probe)->HasCapability("AUTH=OAUTHBEARER"));
  (*probe)->Close();
  ExpectRevokedTokenRenewedOnce();
}

// A reconnect when the kept token has less than a minute left renews it first: the server never
// sees the old one again.
TEST_F(OAuthDovecotTest, ExpiringTokenIsRenewedBeforeSignIn) {
  Seed();
  testsupport::LogCapture log;
  std::unique_ptr<IMAPClient> client = MustNew(Config("xoauth2"));
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(authority_->issued().size(), 1u);
  const std::string first = authority_->issued()[0];
  skew_ = std::chrono::seconds(3600 - 30);
  authority_->Revoke(first);  // it has expired for the server too
  ASSERT_TRUE(dovecot_->KickAndWait(dovecot_->user())) << dovecot_->LogTail();

  ExpectInboxRead(*client);
  ASSERT_EQ(authority_->issued().size(), 2u);
  for (const auto& [token, active] : authority_->asked()) {
    EXPECT_TRUE(active) << "the server was offered a token it had to refuse";
  }
  EXPECT_EQ(log.Events(kRefusedEvent).size(), 0u);
  ExpectNoSecretIn(log);
}

// Revoked at the server and refused by the endpoint: no token is ever tried twice, and the error
// names the endpoint's error.
TEST_F(OAuthDovecotTest, RefusedRefreshFailsTheSignIn) {
  testsupport::LogCapture log;
  authority_->RefuseRefresh(true);
  auto client = IMAPClient::New(Config("oauthbearer"), {}, Seams());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message,
            "failed to login: token endpoint refused the refresh: invalid_grant: Token has been "
            "expired or revoked.");
  EXPECT_TRUE(authority_->asked().empty());

  // Refused by the server, then by the endpoint: one grant request after the refusal.
  authority_->RefuseRefresh(false);
  std::unique_ptr<IMAPClient> ok = MustNew(Config("xoauth2"));
  ASSERT_NE(ok, nullptr);
  authority_->Revoke(authority_->issued().back());
  authority_->RefuseRefresh(true);
  ASSERT_TRUE(dovecot_->KickAndWait(dovecot_->user()));
  const size_t grants = authority_->refresh_tokens_seen().size();
  auto emails = ok->FetchUnprocessedEmails();
  ASSERT_FALSE(emails);
  EXPECT_EQ(emails.error().message,
            "failed to ensure IMAP connection: failed to login: token endpoint refused the "
            "refresh: invalid_grant: Token has been expired or revoked.");
  EXPECT_EQ(authority_->refresh_tokens_seen().size(), grants + 1);
  ExpectNoSecretIn(log);
}

// A refresh token the endpoint rotates replaces the file it came from, with mode 0600, and is the
// one sent from then on.
TEST_F(OAuthDovecotTest, RotatedRefreshTokenIsWrittenBackToItsFile) {
  Seed();
  testsupport::LogCapture log;
  const std::string path = dir_ + "/refresh-token";
  ASSERT_TRUE(base::ReplaceFile(path, std::string(kRefreshToken) + "\n", 0640));
  config::IMAPConfig cfg = Config("xoauth2");
  cfg.OAuth2.RefreshTokenFile = path;
  authority_->RotateTo("rotated-refresh-44e1");
  std::unique_ptr<IMAPClient> client = MustNew(cfg);
  ASSERT_NE(client, nullptr);
  auto written = base::ReadFile(path);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, "rotated-refresh-44e1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  authority_->Revoke(authority_->issued().back());
  ASSERT_TRUE(dovecot_->KickAndWait(dovecot_->user()));
  ExpectInboxRead(*client);
  EXPECT_EQ(authority_->refresh_tokens_seen(),
            (std::vector<std::string>{kRefreshToken, "rotated-refresh-44e1"}));
  ExpectNoSecretIn(log);
}

}  // namespace
}  // namespace imap
