// OAuthAuthority: a stand-in OAuth2 provider on a test's HttpServer. "/token" answers the
// refresh-token grant (RFC 6749 section 6) with a new access token ("access-<n>-b6d0", an hour's
// lifetime), or with invalid_grant while refusing; "/introspect" is what Dovecot's oauth2 passdb
// asks about a token (a form field `token`, or an Authorization: Bearer field) and answers
// {"username":<user>,"active":<valid>}, the user being the one SetUser named. The tests revoke
// tokens and turn refusal and rotation on and off from their own thread while the handlers run on
// the server's threads: every member is thread-safe. Must outlive nothing; `server` must outlive
// it.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/http_server.h"

namespace testsupport {

class OAuthAuthority {
 public:
  // Routes both paths of `server`; only grants that carry `client_secret` are answered.
  OAuthAuthority(HttpServer& server, std::string client_secret);

  std::string token_url() const { return server_.base_url() + "/token"; }
  std::string introspection_url() const { return server_.base_url() + "/introspect"; }

  // The user every token belongs to: the IMAP user of the server that asks.
  void SetUser(const std::string& user);
  // The token is no longer active for the introspection.
  void Revoke(const std::string& token);
  // While set, every grant is refused with invalid_grant.
  void RefuseRefresh(bool refuse) { refuse_.store(refuse); }
  // When not empty, every answer carries this refresh token.
  void RotateTo(const std::string& refresh_token);

  // The access tokens issued, in order.
  std::vector<std::string> issued() const;
  // Every token asked about, with the answer (true: active), in order.
  std::vector<std::pair<std::string, bool>> asked() const;
  // The refresh token of every grant request, in order.
  std::vector<std::string> refresh_tokens_seen() const;

 private:
  Reply Token(const RecordedRequest& r);
  Reply Introspect(const RecordedRequest& r);

  HttpServer& server_;
  const std::string client_secret_;
  std::atomic<bool> refuse_{false};
  mutable std::mutex mu_;
  std::set<std::string> valid_;                      // guarded by mu_
  std::vector<std::string> issued_;                  // guarded by mu_
  std::vector<std::pair<std::string, bool>> asked_;  // guarded by mu_
  std::vector<std::string> refresh_seen_;            // guarded by mu_
  std::string rotate_to_;                            // guarded by mu_
  std::string user_;                                 // guarded by mu_
};

}  // namespace testsupport
