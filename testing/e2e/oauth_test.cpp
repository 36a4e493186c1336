// End-to-end OAuth2 sign-in: the built program against a Dovecot whose oauth2 passdb asks a local
// stand-in provider about each token, the provider's token endpoint being the one the service
// renews its access token from. A token revoked while the service runs is renewed once and the
// cycles go on; a refused renewal at start-up ends the process with status 1 and the endpoint's
// error. The service's whole debug log and Dovecot's log are searched for every secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "testing/e2e/service_fixture.h"
#include "testing/oauth_authority.h"
#include "testing/process.h"

namespace testsupport::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kClientSecret[] = "e2e-client-secret-5d1e";
constexpr char kRefreshToken[] = "e2e-refresh-token-0b7c";
constexpr char kRefused[] = "IMAP server refused the OAuth2 access token, fetching a new one";

class OAuthServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (provider_ && dovecot_) provider_->SetUser(dovecot_->user());
  }

  DovecotOptions DovecotSettings() override {
    auto http = HttpServer::Start();
    EXPECT_TRUE(http) << http.error().message;
    if (http) {
      provider_http_ = std::move(*http);
      provider_ = std::make_unique<OAuthAuthority>(*provider_http_, kClientSecret);
    }
    DovecotOptions options;
    if (provider_) options.oauth2_introspection_url = provider_->introspection_url();
    return options;
  }

  ServiceConfig OAuthConfig(const std::string& auth) {
    ServiceConfig c = Config();
    c.password = "not-the-password";  // the password is not what signs in
    c.imap_lines = {"  auth: " + auth,
                    "  oauth2:",
                    "    token_url: \"" + provider_->token_url() + "\"",
                    "    client_id: vellimor-e2e",
                    "    client_secret: " + std::string(kClientSecret),
                    "    refresh_token: " + std::string(kRefreshToken)};
    return c;
  }

  void ExpectNoSecretIn(const std::string& service_log) {
    auto dovecot_log = base::ReadFile(dovecot_->log_path());
    ASSERT_TRUE(dovecot_log) << dovecot_log.error().message;
    std::vector<std::string> secrets = provider_->issued();
    secrets.insert(secrets.end(), {kClientSecret, kRefreshToken});
    for (const std::string& secret : secrets) {
      EXPECT_THAT(service_log, Not(HasSubstr(secret)));
      EXPECT_THAT(*dovecot_log, Not(HasSubstr(secret)));
    }
  }

  std::unique_ptr<HttpServer> provider_http_;
  std::unique_ptr<OAuthAuthority> provider_;
};

TEST_F(OAuthServiceTest, RevokedTokenIsRenewedOnceAndTheCyclesGoOn) {
  ASSERT_NE(provider_, nullptr);
  const SeedMail first = Simple("oauth-1", "First question");
  const SeedMail second = Simple("oauth-2", "Second question");
  ASSERT_NO_FATAL_FAILURE(Seed(first.raw));

  std::optional<ChildProcess> child = StartService(OAuthConfig("xoauth2"));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->WaitForText(Stream::kStderr, "Successfully processed email", kLimit))
      << child->err();
  ASSERT_EQ(provider_->issued().size(), 1u);

  // The provider revokes the token and the connection drops: the next cycle reconnects.
  provider_->Revoke(provider_->issued()[0]);
  ASSERT_TRUE(dovecot_->Kick(dovecot_->user())) << dovecot_->LogTail();
  ASSERT_NO_FATAL_FAILURE(Seed(second.raw));
  ASSERT_TRUE(PumpUntil(
      *child, [&] { return LinesWith(child->err(), "Successfully processed email").size() >= 2; },
      kLimit))
      << child->err();
  ASSERT_NO_FATAL_FAILURE(Stop(*child));

  const std::string log = child->err();
  EXPECT_EQ(LinesWith(log, kRefused).size(), 1u) << log;
  EXPECT_EQ(provider_->issued().size(), 2u);
  EXPECT_THAT(log, Not(HasSubstr("level=error")));
  std::optional<WireClient> wire = Wire();
  ASSERT_TRUE(wire.has_value());
  ASSERT_NO_FATAL_FAILURE(ExpectAllAnswered(*wire, {first, second}));
  ExpectNoSecretIn(log);
}

TEST_F(OAuthServiceTest, RefusedRefreshStopsStartUpWithStatus1) {
  ASSERT_NE(provider_, nullptr);
  provider_->RefuseRefresh(true);
  std::optional<ChildProcess> child = StartService(OAuthConfig("oauthbearer"));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(1)) << child->err();
  const std::vector<std::string> failed =
      LinesWith(child->err(), "Failed to initialize IMAP client");
  ASSERT_EQ(failed.size(), 1u) << child->err();
  EXPECT_EQ(LogField(failed[0], "error"),
            "failed to login: token endpoint refused the refresh: invalid_grant: Token has been "
            "expired or revoked.");
  EXPECT_TRUE(provider_->asked().empty());
  ExpectNoSecretIn(child->err());
}

}  // namespace
}  // namespace testsupport::e2e
