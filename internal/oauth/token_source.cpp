/*
 * Trades a refresh token for an access token with one form POST and keeps the result in memory
 * until shortly before it runs out. AccessToken returns the kept token or calls Refresh, which
 * forgets the old one, posts the form, checks the JSON answer and stores token and expiry together
 * after the last check has passed. A changed refresh token then goes to Rotate, which puts it into
 * cfg_, where the next Refresh reads it. The members are changed without a lock, so calls on one
 * object must not overlap.
 */
#include "internal/oauth/token_source.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/file.h"
#include "internal/logger/logger.h"

namespace oauth {
namespace {

// application/x-www-form-urlencoded (WHATWG URL standard): unreserved bytes as they are, space
// as "+", every other byte as %XX.
std::string FormEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    // A plain char may be signed: without the cast a byte such as 0xC3 would be negative and index
    // outside kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "/" is 0x2F, so kHex[2] and kHex[15] give "%2F".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The name goes in unencoded, so it must consist of form-safe characters; the value may hold any
// bytes.
void AddField(std::string& form, std::string_view name, std::string_view value) {
  if (!form.empty()) form += '&';
  form += name;
  form += '=';
  form += FormEncode(value);
}

// A JSON object, or nullopt for anything else (an HTML error page, a truncated body).
std::optional<nlohmann::json> ParseObject(const std::string& body) {
  // With exceptions off, malformed text comes back as a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing member, null or a number all become "", so callers need just one test for emptiness.
std::string TextMember(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// RFC 6749 5.2: the error answer, as "<error>: <error_description>".
base::Error Refusal(const http::Response& resp) {
  std::string what;
  if (std::optional<nlohmann::json> j = ParseObject(resp.body)) {
    what = TextMember(*j, "error");
    const std::string description = TextMember(*j, "error_description");
    if (!what.empty() && !description.empty()) what += ": " + description;
  }
  // Reached for a body that is no JSON object and for one without a textual "error"; a description
  // alone is dropped.
  if (what.empty()) what = "status " + std::to_string(resp.status);
  return base::MakeError(base::ErrorKind::kRefused, "token endpoint refused the refresh: " + what);
}

base::Error Unreadable(std::string_view reason) {
  return base::MakeError(base::ErrorKind::kProtocol,
                         "token endpoint: unreadable answer: " + std::string(reason));
}

}  // namespace

TokenSource::TokenSource(config::OAuth2Config cfg, Now now, http::Options options)
    : cfg_(std::move(cfg)), now_(std::move(now)), client_(options) {}

http::Options TokenSource::DefaultOptions() {
  http::Options options;
  options.timeout = kTokenTimeout;
  options.connect_timeout = kConnectTimeout;
  options.max_body_bytes = kMaxAnswerBytes;
  return options;
}

base::Result<std::string> TokenSource::AccessToken() {
  // The comparison is strict: with a lifetime of 3600 s, at 3539 s 3599 < 3600 keeps the token,
  // while at 3540 s both sides are equal and it is renewed. A token without an expiry stays fresh
  // until Invalidate.
  const bool fresh = !access_token_.empty() && (!expiry_ || now_() + kRefreshMargin < *expiry_);
  if (!fresh) {
    if (base::Status s = Refresh(); !s) return s.error();
  }
  return access_token_;
}

void TokenSource::Invalidate() {
  access_token_.clear();
  expiry_.reset();
}

std::optional<std::chrono::system_clock::time_point> TokenSource::expiry() const {
  if (access_token_.empty()) return std::nullopt;
  return expiry_;
}

base::Status TokenSource::Refresh() {
  // Cleared before anything can fail, so each early return below leaves no token behind and the
  // next AccessToken asks again.
  Invalidate();
  http::Request request;
  request.method = "POST";
  request.url = cfg_.TokenURL;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  // The body holds the refresh token and the client secret: a redirect is not followed but
  // counts as a refusal.
  request.follow_redirects = false;
  // The client authenticates in the body (RFC 6749 2.3.1), which both big providers accept.
  AddField(request.body, "grant_type", "refresh_token");
  AddField(request.body, "refresh_token", cfg_.RefreshToken);
  AddField(request.body, "client_id", cfg_.ClientID);
  // Empty settings are left out altogether; "client_secret=" would present an empty secret instead
  // of none.
  if (!cfg_.ClientSecret.empty()) AddField(request.body, "client_secret", cfg_.ClientSecret);
  if (!cfg_.Scope.empty()) AddField(request.body, "scope", cfg_.Scope);

  logger::WithField("tokenURL", cfg_.TokenURL).Debug("Requesting OAuth2 access token");
  const auto asked = now_();
  base::Result<http::Response> resp = client_.Do(request);
  if (!resp) return base::Wrap("token endpoint", resp.error());
  // Any status but 200 ends here, including other 2xx codes.
  if (resp->status != 200) return Refusal(*resp);

  std::optional<nlohmann::json> j = ParseObject(resp->body);
  if (!j) return Unreadable("not a JSON object");
  std::string token = TextMember(*j, "access_token");
  if (token.empty()) return Unreadable("no access_token");
  const std::string type = TextMember(*j, "token_type");
  // A missing token_type is let through; a given one may be "Bearer" or "bearer".
  if (!type.empty() && !base::EqualsIgnoreCase(type, "bearer")) {
    return Unreadable("token_type is not bearer");
  }
  std::optional<std::chrono::system_clock::time_point> expiry;
  // expires_in is a number of seconds; some endpoints send it as a string.
  if (auto it = j->find("expires_in"); it != j->end()) {
    // -1 marks an unusable value. A present expires_in that is null or a boolean keeps it and is
    // rejected below, whereas a missing member means no known expiry.
    double seconds = -1;
    if (it->is_number()) seconds = it->get<double>();
    if (it->is_string()) {
      const std::string text = it->get<std::string>();
      char* end = nullptr;
      seconds = std::strtod(text.c_str(), &end);
      // "soon" leaves end at the start and "120s" leaves it at the "s"; both are rejected, so the
      // whole text must be a number.
      if (end == text.c_str() || *end != '\0') seconds = -1;
    }
    // strtod also accepts "inf" and "nan", hence the isfinite test. The upper limit keeps the cast
    // to int64_t in range.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e9) {
      return Unreadable("expires_in is not a number of seconds");
    }
    // Counted from the request: the answer may have taken a while.
    expiry = asked + std::chrono::seconds(static_cast<int64_t>(seconds));
  }
  access_token_ = std::move(token);
  expiry_ = expiry;
  logger::LogFields fields{{"tokenURL", cfg_.TokenURL}};
  if (expiry) {
    fields.emplace("expiresIn", std::chrono::duration_cast<std::chrono::seconds>(*expiry - asked));
  }
  logger::WithFields(std::move(fields)).Info("Obtained OAuth2 access token");

  // An endpoint that repeats the current refresh token causes no write and no warning.
  if (std::string rotated = TextMember(*j, "refresh_token");
      !rotated.empty() && rotated != cfg_.RefreshToken) {
    Rotate(std::move(rotated));
  }
  return base::Ok();
}

// Memory is updated before the file, so a failed write still lets this object renew with the new
// token. The failure is logged and not returned, because the access token just obtained is usable
// regardless.
void TokenSource::Rotate(std::string refresh_token) {
  cfg_.RefreshToken = std::move(refresh_token);
  if (cfg_.RefreshTokenFile.empty()) {
    logger::WithFields({}).Warn(
        "OAuth2 token endpoint issued a new refresh token; the configured "
        "imap.oauth2.refresh_token is now stale (a file:// reference would be updated)");
    return;
  }
  base::Status written = base::ReplaceFile(cfg_.RefreshTokenFile, cfg_.RefreshToken + "\n", 0600);
  if (!written) {
    logger::WithError(written.error()).Error("Failed to store the new OAuth2 refresh token");
    return;
  }
  logger::WithField("path", cfg_.RefreshTokenFile).Info("Stored the new OAuth2 refresh token");
}

}  // namespace oauth
