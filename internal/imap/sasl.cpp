/*
 * Builds the client's OAuth2 sign-in messages and converts between raw bytes and what crosses the
 * wire. Session::Authenticate is given a raw initial response and error reply, encodes them with
 * EncodeBase64, and puts the server's refusal through ChallengeText for its error message.
 */
#include "internal/imap/sasl.h"

#include <cstdio>

#include "internal/mime/transfer.h"

namespace imap {

std::string_view MechanismName(OAuthMechanism mechanism) {
  return mechanism == OAuthMechanism::kXOAuth2 ? "XOAUTH2" : "OAUTHBEARER";
}

std::string OAuthInitialResponse(OAuthMechanism mechanism, std::string_view user,
                                 std::string_view token) {
  std::string out;
  if (mechanism == OAuthMechanism::kXOAuth2) {
    out = "user=";
    out += user;
  } else {
    // gs2-header without channel binding ("n"), with the authorization identity.
    out = "n,a=";
    // A bare comma would end the identity early and a bare "=" would read as the start of an
    // escape.
    for (char c : user) {
      if (c == '=') {
        out += "=3D";
      } else if (c == ',') {
        out += "=2C";
      } else {
        out += c;
      }
    }
    out += ',';
  }
  out +=
      "\x01"
      "auth=Bearer ";
  out += token;
  out += "\x01\x01";
  return out;
}

std::string OAuthErrorReply(OAuthMechanism mechanism) {
  return mechanism == OAuthMechanism::kXOAuth2 ? std::string() : std::string("\x01");
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts, a byte such as 0xFF is sign-extended where char is signed and overwrites
    // the bits of its neighbours.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // For "fo", v is 0x666F00: its first three sextets 25, 38 and 60 give "Zm8", and "=" fills the
    // fourth place.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string ChallengeText(std::string_view base64) {
  std::string decoded = mime::DecodeBase64(base64);
  // The cut comes before escaping, so the result can grow to four times the limit, 2048
  // characters.
  if (decoded.size() > kMaxChallengeText) decoded.resize(kMaxChallengeText);
  std::string out;
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    }
  }
  return out;
}

}  // namespace imap
