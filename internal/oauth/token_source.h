// oauth::TokenSource: the OAuth2 access token of the IMAP sign-in, kept in memory with its expiry
// and renewed from the token endpoint with the refresh-token grant (RFC 6749 section 6). When the
// endpoint rotates the refresh token, the new one is used from then on and written back to the
// file its file:// reference named (mode 0600, replaced atomically); without such a file a warning
// says the configured one is stale. Owned by the IMAPClient; used by one thread at a time (the
// one that opens connections). No token, refresh token or client secret ever reaches the log or
// an error text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "internal/base/result.h"
#include "internal/http/client.h"

namespace oauth {

// A kept token is renewed when it has less than this left.
inline constexpr std::chrono::seconds kRefreshMargin{60};
// The time limits of the exchange with the token endpoint, those of the other HTTP peers: the
// whole exchange, and each connection set-up.
inline constexpr std::chrono::seconds kTokenTimeout{30};
inline constexpr std::chrono::seconds kConnectTimeout{30};
// A longer answer fails the exchange; real ones are a few kilobytes.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

class TokenSource {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // `cfg` as Load resolved it (RefreshTokenFile set for a file:// reference).
  explicit TokenSource(config::OAuth2Config cfg, Now now = std::chrono::system_clock::now,
                       http::Options options = DefaultOptions());
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  static http::Options DefaultOptions();

  // The kept access token while it has at least kRefreshMargin left, else a new one from the
  // endpoint. Errors (each naming no secret):
  // - the HTTP client's, e.g. `Post "http://127.0.0.1:1/token": ...`, under "token endpoint: ";
  // - "token endpoint refused the refresh: invalid_grant: Token has been expired or revoked."
  //   (the answer's `error` and `error_description`), or "... refused the refresh: status 500"
  //   for an answer that names no error;
  // - "token endpoint: unreadable answer: <reason>" for a 200 without a usable access_token.
  base::Result<std::string> AccessToken();

  // Forgets the kept access token (the server refused it): the next AccessToken asks anew.
  void Invalidate();

  // When the kept token expires; nullopt when none is kept or the endpoint gave no lifetime.
  std::optional<std::chrono::system_clock::time_point> expiry() const;

 private:
  base::Status Refresh();
  // Takes a rotated refresh token: in memory, and written back or warned about.
  void Rotate(std::string refresh_token);

  config::OAuth2Config cfg_;
  Now now_;
  http::Client client_;
  std::string access_token_;
  std::optional<std::chrono::system_clock::time_point> expiry_;
};

}  // namespace oauth
