/*
 * Runs TokenSource against a local HTTP server with a clock the tests set by hand, and checks the
 * requests sent, the tokens and errors returned, and the log. The base fixture holds server,
 * configuration and clock; a test adjusts cfg_, queues replies with Answer and then builds the
 * object with Source, in that order, since cfg_ is handed over at construction. The derived
 * fixture adds a temporary directory for tests that store a rotated refresh token. The number of
 * recorded requests shows whether a token came from memory or from the endpoint.
 */
#include "internal/oauth/token_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "testing/curl_environment.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"

namespace oauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The slashes make the encoding visible: in a request body this value starts with "1%2F%2F".
constexpr char kRefresh[] = "1//refresh-token-secret";
constexpr char kSecret[] = "client-secret-value";
constexpr char kAccess[] = "ya29.access-token-one";

// The strings are spliced in without JSON escaping, so they must hold no quotes or backslashes. An
// empty `refresh` leaves the member out, which means no rotation.
std::string TokenAnswer(const std::string& access, int expires_in,
                        const std::string& refresh = "") {
  std::string body = R"({"access_token":")" + access + R"(","token_type":"Bearer","expires_in":)" +
                     std::to_string(expires_in);
  if (!refresh.empty()) body += R"(,"refresh_token":")" + refresh + R"(")";
  return body + "}";
}

class TokenSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::HttpServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
    cfg_.TokenURL = server_->base_url() + "/token";
    // Space and slash cover two branches of the form encoding: the body must show "client+id%2F1".
    cfg_.ClientID = "client id/1";
    cfg_.ClientSecret = kSecret;
    cfg_.RefreshToken = kRefresh;
  }

  // Answers every request with the next of `answers` (the last one repeats).
  void Answer(std::vector<testsupport::Reply> answers) {
    // List, counter and mutex are shared with the handler because it runs after Answer has
    // returned; the mutex keeps requests on different threads from taking the same turn.
    auto shared = std::make_shared<std::vector<testsupport::Reply>>(std::move(answers));
    auto next = std::make_shared<size_t>(0);
    auto mu = std::make_shared<std::mutex>();
    server_->Route("/token", [shared, next, mu](const testsupport::RecordedRequest&) {
      std::lock_guard lock(*mu);
      // With two answers, the third request has *next == 2 and min(2, 1) picks index 1 again. The
      // list must not be empty, since size() - 1 would then wrap around.
      const size_t i = std::min(*next, shared->size() - 1);
      ++*next;
      return (*shared)[i];
    });
  }

  static testsupport::Reply Json(int status, std::string body) {
    return testsupport::Reply::With(status, std::move(body), "application/json");
  }

  // The clock reads now_ at each call, so a test moves time by assigning to it, even after the
  // source was built. The lambda holds `this`, so the source must not outlive the fixture.
  TokenSource Source() {
    return TokenSource(cfg_, [this] { return now_; });
  }

  std::unique_ptr<testsupport::HttpServer> server_;
  config::OAuth2Config cfg_;
  // A fixed start lets expiries be compared exactly, independent of the real time.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1000000s);
};

// The refresh-token grant as a form, the client authenticated in the body; the token kept until
// it has less than a minute left.
TEST_F(TokenSourceTest, RefreshGrantAndExpiry) {
  cfg_.Scope = "https://mail.google.com/ offline_access";
  // The second answer is a different token, so the returned text tells a renewal from a kept
  // token.
  Answer({Json(200, TokenAnswer(kAccess, 3600)), Json(200, TokenAnswer("second", 3600))});
  TokenSource source = Source();
  EXPECT_EQ(source.expiry(), std::nullopt);

  auto token = source.AccessToken();
  ASSERT_TRUE(token.has_value()) << token.error().message;
  EXPECT_EQ(*token, kAccess);
  EXPECT_EQ(source.expiry(), now_ + 3600s);
  std::vector<testsupport::RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The order of the fields is part of the comparison: a reordering in Refresh fails here although
  // it would mean the same to an endpoint.
  EXPECT_EQ(requests[0].body,
            "grant_type=refresh_token&refresh_token=1%2F%2Frefresh-token-secret"
            "&client_id=client+id%2F1&client_secret=client-secret-value"
            "&scope=https%3A%2F%2Fmail.google.com%2F+offline_access");

  struct Step {
    std::chrono::seconds later;  // since the first token was obtained
    std::string want;
    size_t requests;
  };
  // Steps count from this fixed moment; adding them to now_ itself would accumulate, as the loop
  // changes it.
  const auto start = now_;
  // The second token is obtained at 3541 s and lasts until 7141 s, so the last step, at 3600 s,
  // must not cause a third request.
  for (const Step& s : std::vector<Step>{{0s, kAccess, 1},
                                         {3539s, kAccess, 1},   // 61 s left
                                         {3541s, "second", 2},  // 59 s left
                                         {3600s, "second", 2}}) {
    SCOPED_TRACE(s.later.count());
    now_ = start + s.later;
    auto t = source.AccessToken();
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(*t, s.want);
    EXPECT_EQ(server_->requests().size(), s.requests);
  }

  // A token the server refused is not used again.
  source.Invalidate();
  EXPECT_EQ(source.expiry(), std::nullopt);
  // The kept token still had most of its hour left, so only the Invalidate above explains the
  // third request. It is answered with "second" again, the last reply repeating.
  ASSERT_TRUE(source.AccessToken().has_value());
  EXPECT_EQ(server_->requests().size(), 3u);
}

// A public client sends no secret; an answer without expires_in is kept until refused.
TEST_F(TokenSourceTest, PublicClientAndNoLifetime) {
  cfg_.ClientSecret.clear();
  // The lower-case "bearer" also checks that the token type is compared without regard to case.
  Answer({Json(200, R"({"access_token":"tok","token_type":"bearer"})")});
  TokenSource source = Source();
  ASSERT_TRUE(source.AccessToken().has_value());
  // A year passes, yet the request count stays at one: without expires_in the clock plays no part.
  now_ += 24h * 365;
  ASSERT_TRUE(source.AccessToken().has_value());
  EXPECT_EQ(source.expiry(), std::nullopt);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].body,
            "grant_type=refresh_token&refresh_token=1%2F%2Frefresh-token-secret"
            "&client_id=client+id%2F1");
}

TEST_F(TokenSourceTest, RefusalsAndUnreadableAnswers) {
  // Capturing starts before the first exchange, so the check for secrets at the end covers the log
  // of all cases.
  testsupport::LogCapture log;
  struct Case {
    testsupport::Reply reply;
    std::string error;
  };
  // The first three cases fail on the status, the others are 200 answers that fail one check each.
  // The message is compared whole, so its wording is fixed here too.
  for (
      const Case& c : std::vector<Case>{
          {Json(
               400,
               R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"),
           "token endpoint refused the refresh: invalid_grant: Token has been expired or "
           "revoked."},
          {Json(401, R"({"error":"invalid_client"})"),
           "token endpoint refused the refresh: invalid_client"},
          {testsupport::Reply::With(502, "<html>Bad gateway</html>"),
           "token endpoint refused the refresh: status 502"},
          {Json(200, "{}"), "token endpoint: unreadable answer: no access_token"},
          {Json(200, R"(["x"])"), "token endpoint: unreadable answer: not a JSON object"},
          {Json(200, R"({"access_token":"t","token_type":"mac"})"),
           "token endpoint: unreadable answer: token_type is not bearer"},
          {Json(200, R"({"access_token":"t","expires_in":"soon"})"),
           "token endpoint: unreadable answer: expires_in is not a number of seconds"},
          {Json(200, R"({"access_token":"t","expires_in":-5})"),
           "token endpoint: unreadable answer: expires_in is not a number of seconds"},
      }) {
    SCOPED_TRACE(c.error);
    // Each round sets the route for the same path anew, with its own counter starting at zero, and
    // uses a new source, so no token carries over.
    Answer({c.reply});
    TokenSource source = Source();
    auto r = source.AccessToken();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    // A failed exchange must leave nothing kept, even where the answer did hold an access_token.
    EXPECT_EQ(source.expiry(), std::nullopt);
  }
  for (const auto& r : server_->requests()) EXPECT_EQ(r.path, "/token");
  // Some endpoints send expires_in as text.
  Answer({Json(200, R"({"access_token":"t","expires_in":"120"})")});
  TokenSource source = Source();
  ASSERT_TRUE(source.AccessToken().has_value());
  EXPECT_EQ(source.expiry(), now_ + 120s);

  // Nothing listens on this port, so the failure comes from the HTTP client before there is a
  // status, and its message is passed on behind the "token endpoint: " prefix.
  cfg_.TokenURL =
      "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/token";
  auto gone = Source().AccessToken();
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().message, HasSubstr("token endpoint: Post \"" + cfg_.TokenURL + "\": "));
  for (const char* secret : {kRefresh, kSecret}) EXPECT_THAT(log.Text(), Not(HasSubstr(secret)));
}

class RotationTest : public TokenSourceTest {
 protected:
  void SetUp() override {
    TokenSourceTest::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "oauth_test.XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer, and dir_ is taken afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// A rotated refresh token replaces the file of its file:// reference (mode 0600, nothing else
// left in the directory) and is the one sent from then on.
TEST_F(RotationTest, WrittenBackToItsFile) {
  testsupport::LogCapture log;
  const std::string path = dir_ + "/refresh-token";
  // The file starts as 0644, so finding 0600 later shows that the rewrite set the mode rather than
  // keeping the old one.
  ASSERT_TRUE(base::ReplaceFile(path, std::string(kRefresh) + "\n", 0644).has_value());
  cfg_.RefreshTokenFile = path;
  // Both answers carry the same refresh token: new compared with kRefresh the first time, already
  // known the second time.
  Answer({Json(200, TokenAnswer(kAccess, 3600, "1//rotated-secret")),
          Json(200, TokenAnswer("second", 3600, "1//rotated-secret"))});
  TokenSource source = Source();
  ASSERT_TRUE(source.AccessToken().has_value());

  EXPECT_EQ(base::ReadFile(path).value(), "1//rotated-secret\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds besides the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Exactly one entry means that no temporary file was left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(log.Events("Stored the new OAuth2 refresh token").size(), 1u);

  // The access token has 3600 s left; without this the second call would send no request.
  source.Invalidate();
  ASSERT_TRUE(source.AccessToken().has_value());
  ASSERT_EQ(server_->requests().size(), 2u);
  // The closing "&" ties the match to the complete value instead of a longer token that begins the
  // same way.
  EXPECT_THAT(server_->requests()[1].body, HasSubstr("refresh_token=1%2F%2Frotated-secret&"));
  // The same token again is no rotation: stored once.
  EXPECT_EQ(log.Events("Stored the new OAuth2 refresh token").size(), 1u);
  for (const char* secret : {kRefresh, kSecret, kAccess, "rotated-secret"}) {
    EXPECT_THAT(log.Text(), Not(HasSubstr(secret)));
  }
}

// Without a file the new token is used in memory and the configured one is said to be stale; a
// file that cannot be replaced is an error event, and the sign-in goes on.
TEST_F(RotationTest, WarnedAboutWithoutAFile) {
  struct Case {
    std::string file;
    std::string event;
  };
  // The empty path takes the warning branch of Rotate. The second path lies in a directory that
  // does not exist, so the write fails.
  for (const Case& c : std::vector<Case>{
           {"",
            "OAuth2 token endpoint issued a new refresh token; the configured "
            "imap.oauth2.refresh_token is now stale (a file:// reference would be updated)"},
           {dir_ + "/missing-dir/token", "Failed to store the new OAuth2 refresh token"},
       }) {
    SCOPED_TRACE(c.file);
    testsupport::LogCapture log;
    cfg_.RefreshTokenFile = c.file;
    Answer({Json(200, TokenAnswer(kAccess, 3600, "1//rotated-secret"))});
    TokenSource source = Source();
    ASSERT_TRUE(source.AccessToken().has_value());
    // Counted before the second exchange; that one returns the same refresh token and so adds no
    // event.
    EXPECT_EQ(log.Events(c.event).size(), 1u) << log.Text();
    source.Invalidate();
    ASSERT_TRUE(source.AccessToken().has_value());
    // The server keeps its requests across both rounds, so the last one is the one just sent. It
    // must carry the new token even where storing it failed.
    EXPECT_THAT(server_->requests().back().body, HasSubstr("refresh_token=1%2F%2Frotated-secret&"));
    for (const char* secret : {kRefresh, kSecret, kAccess, "rotated-secret"}) {
      EXPECT_THAT(log.Text(), Not(HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace oauth
