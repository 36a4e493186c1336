// The SASL messages of the two OAuth2 mechanisms of IMAP AUTHENTICATE: XOAUTH2 (Google's and
// Microsoft's) and OAUTHBEARER (RFC 7628), the base64 they travel in (RFC 4648 section 4), and the
// text of the error challenge a server sends when it refuses a token. Pure functions of their
// arguments; any thread.
#pragma once

#include <string>
#include <string_view>

namespace imap {

enum class OAuthMechanism { kXOAuth2, kOAuthBearer };

// "XOAUTH2" or "OAUTHBEARER", as in AUTHENTICATE and in the AUTH= capability.
std::string_view MechanismName(OAuthMechanism mechanism);

// The client's first message, before base64:
// XOAUTH2:     "user=" user ^A "auth=Bearer " token ^A ^A
// OAUTHBEARER: "n,a=" user "," ^A "auth=Bearer " token ^A ^A, with "=" and "," of the user
//              written "=3D" and "=2C" (RFC 7628 section 3.1, RFC 5801 gs2-header).
std::string OAuthInitialResponse(OAuthMechanism mechanism, std::string_view user,
                                 std::string_view token);

// The client's answer to the server's error challenge, before base64, after which the server sends
// its tagged NO: an empty response for XOAUTH2, the single byte 0x01 for OAUTHBEARER (RFC 7628
// section 3.2.3).
std::string OAuthErrorReply(OAuthMechanism mechanism);

// Standard base64 with padding.
std::string EncodeBase64(std::string_view bytes);

// The decoded text of a server challenge (normally a JSON object such as
// {"status":"401","schemes":"bearer","scope":"..."}) for an error text: bytes outside printable
// ASCII shown as "\xNN", at most kMaxChallengeText bytes of the decoded challenge.
inline constexpr size_t kMaxChallengeText = 512;
std::string ChallengeText(std::string_view base64);

}  // namespace imap
