/*
 * Answers token grants and introspection requests from one shared record. A grant adds its token
 * to both the issued list and the valid set; Revoke takes it out of the valid set alone, and
 * introspection answers from that set. One mutex guards the record, and the accessors return
 * copies, so a caller can read its snapshot while handlers go on.
 */
#include "testing/oauth_authority.h"

namespace testsupport {
namespace {

// The value of form field `name` in `body`; the tokens of the tests need no decoding.
std::string FormField(const std::string& body, const std::string& name) {
  // Compares at field starts only: in "refresh_token=a&token=b" the name "token" gives "b". An
  // absent field and an empty one both give an empty string.
  const std::string key = name + "=";
  for (size_t at = 0; at <= body.size();) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    if (body.compare(at, key.size(), key) == 0) {
      return body.substr(at + key.size(), end - at - key.size());
    }
    at = end + 1;
  }
  return "";
}

}  // namespace

OAuthAuthority::OAuthAuthority(HttpServer& server, std::string client_secret)
    : server_(server), client_secret_(std::move(client_secret)) {
  server.Route("/token", [this](const RecordedRequest& r) { return Token(r); });
  server.Route("/introspect", [this](const RecordedRequest& r) { return Introspect(r); });
}

void OAuthAuthority::SetUser(const std::string& user) {
  std::lock_guard lock(mu_);
  user_ = user;
}

void OAuthAuthority::Revoke(const std::string& token) {
  std::lock_guard lock(mu_);
  valid_.erase(token);
}

void OAuthAuthority::RotateTo(const std::string& refresh_token) {
  std::lock_guard lock(mu_);
  rotate_to_ = refresh_token;
}

std::vector<std::string> OAuthAuthority::issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<std::pair<std::string, bool>> OAuthAuthority::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

std::vector<std::string> OAuthAuthority::refresh_tokens_seen() const {
  std::lock_guard lock(mu_);
  return refresh_seen_;
}

Reply OAuthAuthority::Token(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  // Recorded before the checks, so refused requests show up as well. The value itself is not
  // compared with anything.
  refresh_seen_.push_back(FormField(r.body, "refresh_token"));
  if (refuse_.load() || FormField(r.body, "grant_type") != "refresh_token" ||
      FormField(r.body, "client_secret") != client_secret_) {
    return Reply::With(
        400,
        R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
        "application/json");
  }
  // Numbered from issued_, which Revoke does not shrink, so a token is not issued twice:
  // "access-1-b6d0", then "access-2-b6d0".
  const std::string token = "access-" + std::to_string(issued_.size() + 1) + "-b6d0";
  issued_.push_back(token);
  valid_.insert(token);
  // The JSON object stays open here so that a refresh token can still be added; the return closes
  // it.
  std::string body =
      R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":3600)";
  if (!rotate_to_.empty()) body += R"(,"refresh_token":")" + rotate_to_ + "\"";
  return Reply::With(200, body + "}", "application/json");
}

Reply OAuthAuthority::Introspect(const RecordedRequest& r) {
  std::string token = FormField(r.body, "token");
  // The form field takes precedence over the header; 7 is the length of "Bearer ".
  if (token.empty() && r.Header("Authorization").starts_with("Bearer ")) {
    token = r.Header("Authorization").substr(7);
  }
  std::lock_guard lock(mu_);
  const bool active = valid_.count(token) > 0;
  asked_.emplace_back(token, active);
  // The tests' user names need no JSON escapes.
  return Reply::With(
      200, R"({"username":")" + user_ + R"(","active":)" + (active ? "true" : "false") + "}",
      "application/json");
}

}  // namespace testsupport
