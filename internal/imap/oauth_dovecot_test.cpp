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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/imap/client.h"
#include "testing/curl_environment.h"
#include "testing/dovecot_fixture.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"

namespace imap {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
using namespace std::chrono_literals;

constexpr char kClientSecret[] = "client-secret-7f3a";
constexpr char kRefreshToken[] = "refresh-token-91c2";

// The value of form field `name` in `body` (the test's own tokens need no decoding).
std::string FormField(const std::string& body, const std::string& name) {
  const std::string key = name + "=";
  for (size_t at = 0; at <= body.size();) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    if (body.compare(at, key.size(), key) == 0)
      return body.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return "";
}

// The token endpoint and the introspection endpoint Dovecot asks, sharing which access tokens
// are valid. Handlers run on the server's threads.
class Authority {
 public:
  explicit Authority(HttpServer& server) : server_(server) {
    server.Route("/token", [this](const RecordedRequest& r) { return Token(r); });
    server.Route("/introspect", [this](const RecordedRequest& r) { return Introspect(r); });
  }

  std::string token_url() const { return server_.base_url() + "/token"; }
  std::string introspection_url() const { return server_.base_url() + "/introspect"; }

  void Revoke(const std::string& token) {
    std::lock_guard lock(mu_);
    valid_.erase(token);
  }
  void RefuseRefresh(bool refuse) { refuse_.store(refuse); }
  void RotateTo(const std::string& refresh_token) {
    std::lock_guard lock(mu_);
    rotate_to_ = refresh_token;
  }
  std::vector<std::string> issued() const {
    std::lock_guard lock(mu_);
    return issued_;
  }
  // Every token Dovecot asked about, with the answer: true for active.
  std::vector<std::pair<std::string, bool>> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // The refresh tokens the grant requests carried.
  std::vector<std::string> refresh_tokens_seen() const {
    std::lock_guard lock(mu_);
    return refresh_seen_;
  }

 private:
  Reply Token(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    refresh_seen_.push_back(FormField(r.body, "refresh_token"));
    if (refuse_.load() || FormField(r.body, "grant_type") != "refresh_token" ||
        FormField(r.body, "client_secret") != kClientSecret) {
      return Reply::With(
          400,
          R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
          "application/json");
    }
    const std::string token = "access-" + std::to_string(issued_.size() + 1) + "-b6d0";
    issued_.push_back(token);
    valid_.insert(token);
    std::string body =
        R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":3600)";
    if (!rotate_to_.empty()) body += R"(,"refresh_token":")" + rotate_to_ + "\"";
    return Reply::With(200, body + "}", "application/json");
  }

  Reply Introspect(const RecordedRequest& r) {
    std::string token = FormField(r.body, "token");
    if (token.empty() && r.Header("Authorization").starts_with("Bearer ")) {
      token = r.Header("Authorization").substr(7);
    }
    std::lock_guard lock(mu_);
    const bool active = valid_.count(token) > 0;
    asked_.emplace_back(token, active);
    return Reply::With(
        200, std::string(R"({"username":"alice","active":)") + (active ? "true" : "false") + "}",
        "application/json");
  }

  HttpServer& server_;
  std::atomic<bool> refuse_{false};
  mutable std::mutex mu_;
  std::set<std::string> valid_;                      // guarded by mu_
  std::vector<std::string> issued_;                  // guarded by mu_
  std::vector<std::pair<std::string, bool>> asked_;  // guarded by mu_
  std::vector<std::string> refresh_seen_;            // guarded by mu_
  std::string rotate_to_;                            // guarded by mu_
};

class OAuthDovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DOVECOT();
    auto http = HttpServer::Start();
    ASSERT_TRUE(http) << http.error().message;
    http_ = std::move(*http);
    authority_ = std::make_unique<Authority>(*http_);
    testsupport::DovecotOptions options;
    options.oauth2_introspection_url = authority_->introspection_url();
    dovecot_ = testsupport::MustStartDovecot(options);
    ASSERT_NE(dovecot_, nullptr);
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

  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<Authority> authority_;
  std::unique_ptr<testsupport::DovecotServer> dovecot_;
  std::string dir_;
  std::atomic<std::chrono::system_clock::duration> skew_{std::chrono::system_clock::duration{0}};
};

TEST_F(OAuthDovecotTest, EachMechanismSignsIn) {
  Seed();
  for (const std::string auth : {"xoauth2", "oauthbearer"}) {
    SCOPED_TRACE(auth);
    testsupport::LogCapture log;
    const size_t issued_before = authority_->issued().size();
    std::unique_ptr<IMAPClient> client = MustNew(Config(auth));
    ASSERT_NE(client, nullptr);
    ExpectInboxRead(*client);
    ASSERT_EQ(authority_->issued().size(), issued_before + 1);
    const auto asked = authority_->asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), std::make_pair(authority_->issued().back(), true));
    EXPECT_EQ(log.Events("IMAP server refused the OAuth2 access token, fetching a new one").size(),
              0u);
    (void)client->Close();
    ExpectNoSecretIn(log);
  }
  // The server's record: one successful login per mechanism.
  auto dovecot_log = base::ReadFile(dovecot_->log_path());
  ASSERT_TRUE(dovecot_log);
  EXPECT_THAT(*dovecot_log, HasSubstr("method=XOAUTH2"));
  EXPECT_THAT(*dovecot_log, HasSubstr("method=OAUTHBEARER"));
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
  ASSERT_TRUE(dovecot_->Kick(dovecot_->user())) << dovecot_->LogTail();

  ExpectInboxRead(*client);
  ASSERT_EQ(authority_->issued().size(), 2u);
  for (const auto& [token, active] : authority_->asked()) {
    EXPECT_TRUE(active) << "the server was offered a token it had to refuse";
  }
  EXPECT_EQ(log.Events("IMAP server refused the OAuth2 access token, fetching a new one").size(),
            0u);
  ExpectNoSecretIn(log);
}

// A token revoked while the service runs: the next sign-in is refused once, the token is renewed
// once, and the operation goes on.
TEST_F(OAuthDovecotTest, RevokedTokenIsRenewedOnceAndTheCycleGoesOn) {
  Seed();
  for (const std::string auth : {"xoauth2", "oauthbearer"}) {
    SCOPED_TRACE(auth);
    testsupport::LogCapture log;
    const size_t issued_before = authority_->issued().size();
    std::unique_ptr<IMAPClient> client = MustNew(Config(auth));
    ASSERT_NE(client, nullptr);
    authority_->Revoke(authority_->issued().back());
    ASSERT_TRUE(dovecot_->Kick(dovecot_->user())) << dovecot_->LogTail();

    ExpectInboxRead(*client);
    EXPECT_EQ(authority_->issued().size(), issued_before + 2);
    std::vector<std::string> refused =
        log.Events("IMAP server refused the OAuth2 access token, fetching a new one");
    ASSERT_EQ(refused.size(), 1u) << log.Text();
    // Dovecot's error challenge, decoded, is part of the reason.
    EXPECT_THAT(refused[0], HasSubstr("(challenge: {"));
    EXPECT_EQ(log.Events("Reconnected to IMAP server").size(), 1u);
    (void)client->Close();
    ExpectNoSecretIn(log);
  }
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
  ASSERT_TRUE(dovecot_->Kick(dovecot_->user()));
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
  ASSERT_TRUE(dovecot_->Kick(dovecot_->user()));
  ExpectInboxRead(*client);
  EXPECT_EQ(authority_->refresh_tokens_seen(),
            (std::vector<std::string>{kRefreshToken, "rotated-refresh-44e1"}));
  ExpectNoSecretIn(log);
}

}  // namespace
}  // namespace imap
