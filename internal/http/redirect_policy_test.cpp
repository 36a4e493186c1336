/*
 * Checks JudgeRedirect's verdicts for single hops, first with an https home and then with an http
 * one. The function keeps no state, so a later hop in a chain is simulated by passing a `from`
 * that differs from the home origin.
 */
#include "internal/http/redirect_policy.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(RedirectPolicyTest, CredentialsStayWithTheirOrigin) {
  // The credentials' home in every row, also where `from` is another host. The rows that go from
  // https to http differ in `credentialed`: true gives kRefuse, false gives kDropCredentials
  // because the scheme no longer matches home.
  const Origin api{"https", "api.example.com", "443"};
  struct {
    const char* name;
    Origin from;
    Origin to;
    bool credentialed;
    RedirectVerdict want;
  } cases[] = {
      {"same origin", api, api, true, RedirectVerdict::kKeepCredentials},
      {"another port",
       api,
       {"https", "api.example.com", "8443"},
       true,
       RedirectVerdict::kDropCredentials},
      {"another host",
       api,
       {"https", "cdn.example.com", "443"},
       true,
       RedirectVerdict::kDropCredentials},
      {"a subdomain is another origin",
       api,
       {"https", "eu.api.example.com", "443"},
       true,
       RedirectVerdict::kDropCredentials},
      {"https to http refused",
       api,
       {"http", "api.example.com", "80"},
       true,
       RedirectVerdict::kRefuse},
      {"https to http, same port, refused",
       api,
       {"http", "api.example.com", "443"},
       true,
       RedirectVerdict::kRefuse},
      {"https to http elsewhere, later in the chain",
       {"https", "other.example", "443"},
       {"http", "other.example", "80"},
       true,
       RedirectVerdict::kRefuse},
      {"https to http without credentials",
       api,
       {"http", "api.example.com", "80"},
       false,
       RedirectVerdict::kDropCredentials},
      {"back home after a detour",
       {"https", "cdn.example.com", "443"},
       api,
       true,
       RedirectVerdict::kKeepCredentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `api` is passed as home, so returning to it from cdn.example.com gives kKeepCredentials.
    EXPECT_EQ(JudgeRedirect(api, c.from, c.to, c.credentialed), c.want);
  }
}

// Plain http is not refused in itself: the refusal needs an https `from`, so an http home keeps
// its credentials on its own origin.
TEST(RedirectPolicyTest, HttpHomeKeepsItsOwnOrigin) {
  const Origin home{"http", "127.0.0.1", "8080"};
  EXPECT_EQ(JudgeRedirect(home, home, home, true), RedirectVerdict::kKeepCredentials);
  EXPECT_EQ(JudgeRedirect(home, home, {"http", "127.0.0.1", "8081"}, true),
            RedirectVerdict::kDropCredentials);
  EXPECT_EQ(JudgeRedirect(home, home, {"http", "localhost", "8080"}, true),
            RedirectVerdict::kDropCredentials);
  // Another scheme is another origin, also towards TLS.
  EXPECT_EQ(JudgeRedirect(home, home, {"https", "127.0.0.1", "8080"}, true),
            RedirectVerdict::kDropCredentials);
}

}  // namespace
}  // namespace http
