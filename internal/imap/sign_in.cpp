// signIn of IMAPClient: LOGIN, or AUTHENTICATE with an OAuth2 access token.
#include "internal/imap/client.h"
#include "internal/imap/sasl.h"
#include "internal/logger/logger.h"

namespace imap {

base::Status IMAPClient::signIn(Session& session, const config::IMAPConfig& cfg,
                                oauth::TokenSource* tokens) {
  if (tokens == nullptr) return session.Login(cfg.Username, cfg.Password);
  base::Result<config::IMAPAuth> method = config::ParseIMAPAuth(cfg.Auth);
  if (!method) return method.error();
  const OAuthMechanism mechanism = *method == config::IMAPAuth::kOAuthBearer
                                       ? OAuthMechanism::kOAuthBearer
                                       : OAuthMechanism::kXOAuth2;
  for (int attempt = 1;; ++attempt) {
    base::Result<std::string> token = tokens->AccessToken();
    if (!token) return token.error();
    base::Status signed_in = session.Authenticate(
        MechanismName(mechanism), OAuthInitialResponse(mechanism, cfg.Username, *token),
        OAuthErrorReply(mechanism));
    if (signed_in || signed_in.error().kind != base::ErrorKind::kRefused) return signed_in;
    // A refused token is never offered again: it may have been revoked or have expired early.
    tokens->Invalidate();
    if (attempt == 2 || !session.usable()) return signed_in;
    logger::WithError(signed_in.error())
        .Warn("IMAP server refused the OAuth2 access token, fetching a new one");
  }
}

}  // namespace imap
