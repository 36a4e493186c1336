#include "internal/imap/sasl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/mime/transfer.h"

namespace imap {
namespace {

using namespace std::string_literals;

TEST(SaslTest, InitialResponses) {
  struct Case {
    OAuthMechanism mechanism;
    std::string user, token, want;
  };
  for (const Case& c : std::vector<Case>{
           {OAuthMechanism::kXOAuth2, "alice@example.com", "ya29.tok",
            "user=alice@example.com\x01"s
            "auth=Bearer ya29.tok\x01\x01"s},
           {OAuthMechanism::kOAuthBearer, "alice@example.com", "ya29.tok",
            "n,a=alice@example.com,\x01"s
            "auth=Bearer ya29.tok\x01\x01"s},
           // RFC 5801 saslname: "=" and "," of the identity are escaped, nothing else.
           {OAuthMechanism::kOAuthBearer, "a=b,c@x", "t",
            "n,a=a=3Db=2Cc@x,\x01"s
            "auth=Bearer t\x01\x01"s},
           {OAuthMechanism::kXOAuth2, "a=b,c@x", "t",
            "user=a=b,c@x\x01"s
            "auth=Bearer t\x01\x01"s},
       }) {
    SCOPED_TRACE(std::string(MechanismName(c.mechanism)) + " " + c.user);
    EXPECT_EQ(OAuthInitialResponse(c.mechanism, c.user, c.token), c.want);
  }
  EXPECT_EQ(MechanismName(OAuthMechanism::kXOAuth2), "XOAUTH2");
  EXPECT_EQ(MechanismName(OAuthMechanism::kOAuthBearer), "OAUTHBEARER");
  // RFC 7628 3.2.3: OAUTHBEARER answers the error challenge with %x01; XOAUTH2 with nothing.
  EXPECT_EQ(OAuthErrorReply(OAuthMechanism::kXOAuth2), "");
  EXPECT_EQ(OAuthErrorReply(OAuthMechanism::kOAuthBearer), "\x01");
  EXPECT_EQ(EncodeBase64(OAuthErrorReply(OAuthMechanism::kOAuthBearer)), "AQ==");
}

TEST(SaslTest, Base64) {
  struct Case {
    std::string bytes, want;
  };
  // RFC 4648 section 10, and bytes above 0x7F.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"},
                                         {"\xff\xfe\x01"s, "//4B"},
                                         {"\0\0"s, "AAA="}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeBase64(c.bytes), c.want);
    EXPECT_EQ(mime::DecodeBase64(c.want), c.bytes);
  }
  // Google's example of an XOAUTH2 message.
  EXPECT_EQ(EncodeBase64(OAuthInitialResponse(OAuthMechanism::kXOAuth2, "someuser@example.com",
                                              "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQm"
            "hkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
}

TEST(SaslTest, ChallengeText) {
  struct Case {
    std::string challenge, want;
  };
  for (const Case& c : std::vector<Case>{
           // Dovecot's and Google's error challenge.
           {EncodeBase64(R"({"status":"401","schemes":"bearer","scope":"mail"})"),
            R"({"status":"401","schemes":"bearer","scope":"mail"})"},
           {"", ""},
           // Control bytes and 8-bit bytes of a hostile or broken server stay on one line.
           {EncodeBase64("a\r\nb\x01\xc3\xa9"s), "a\\x0d\\x0ab\\x01\\xc3\\xa9"},
           // Not base64 at all: whatever the lenient decoder makes of it, printable.
           {"%%%", ""},
           {EncodeBase64(std::string(kMaxChallengeText + 100, 'x')),
            std::string(kMaxChallengeText, 'x')},
       }) {
    SCOPED_TRACE(c.challenge.substr(0, 40));
    EXPECT_EQ(ChallengeText(c.challenge), c.want);
  }
}

}  // namespace
}  // namespace imap
