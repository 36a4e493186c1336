/*
 * Tests the strict checker and the two decoders on small messages built in memory. Message
 * assembles the bytes, while With and Without vary the header kGoodHeader, which passes every
 * check, so that a test case differs from an accepted message in the one point it is about. The
 * accepted messages and the last few fault cases get as far as the Python stage, so they need the
 * interpreter installed.
 */
#include "testing/strict_mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {
namespace {

// Puts CR LF after each header line and adds the empty line, but leaves `body` as given, so a test
// can place a bare CR there or omit the final line break.
std::string Message(const std::vector<std::string>& header, const std::string& body) {
  std::string out;
  for (const std::string& line : header) out += line + "\r\n";
  return out + "\r\n" + body;
}

const std::vector<std::string> kGoodHeader = {
    "From: bot@example.org",
    "To: anna@example.com",
    "Subject: =?UTF-8?B?UmU6IEdyw7zDn2U=?=",
    "Date: Tue, 05 Mar 2024 14:07:09 +0100",
    "MIME-Version: 1.0",
    "Content-Type: text/html; charset=UTF-8",
};

// Takes the header by value, so the shared constant stays unchanged. It appends without replacing:
// to change a field, remove the old one with Without first.
std::vector<std::string> With(std::vector<std::string> header, const std::string& line) {
  header.push_back(line);
  return header;
}

std::vector<std::string> Without(std::vector<std::string> header, const std::string& prefix) {
  std::erase_if(header, [&](const std::string& l) { return l.starts_with(prefix); });
  return header;
}

TEST(CheckStrictMessageTest, AcceptsAStrictMessage) {
  EXPECT_TRUE(CheckStrictMessage(Message(kGoodHeader, "<p>hi</p>\r\n")));
  // The body ends its first line with "=", a soft line break, and writes the two bytes of the
  // accented letter as =C3=A9, so it stays within ASCII.
  const std::string qp =
      Message(With(kGoodHeader, "Content-Transfer-Encoding: quoted-printable"), "caf=C3=A9=\r\n!");
  const base::Status status = CheckStrictMessage(qp);
  EXPECT_TRUE(status) << status.error().message;
}

TEST(CheckStrictMessageTest, NamesEachFault) {
  struct Case {
    const char* name;
    std::string raw;
    const char* error;  // a part of the expected message
  };
  // One octet over the limit of 998. Likewise "X-Long: " is 8 characters and 71 more make 79, one
  // over 78, and 77 is one over 76.
  const std::string long_line(999, 'a');
  // The checker stops at its first fault, so a case must pass all the checks before the one it
  // names. The bare LF case lacks several fields, yet its line break is found first: "From: a@b"
  // fills offsets 0 to 8 and the LF is at 9.
  const Case cases[] = {
      {"bare LF", "From: a@b\nDate: x\r\n\r\n", "bare LF at offset 9"},
      {"bare CR", Message(kGoodHeader, "a\rb"), "bare CR"},
      {"a line over 998", Message(kGoodHeader, long_line), "has 999 octets (over 998)"},
      {"a header line over 78", Message(With(kGoodHeader, "X-Long: " + std::string(71, 'x')), "b"),
       "header line 7 has 79 characters (over 78)"},
      {"raw UTF-8 in the header", Message(With(kGoodHeader, "X-Name: J\xC3\xBCrgen"), "b"),
       "header line 7 has a byte outside ASCII: 0xC3"},
      {"no Date", Message(Without(kGoodHeader, "Date:"), "b"), "no Date field"},
      {"no From", Message(Without(kGoodHeader, "From:"), "b"), "no From field"},
      {"no MIME-Version", Message(Without(kGoodHeader, "MIME-Version:"), "b"),
       "no MIME-Version field"},
      {"no Content-Type", Message(Without(kGoodHeader, "Content-Type:"), "b"),
       "no Content-Type field"},
      {"unreadable Content-Type",
       Message(With(Without(kGoodHeader, "Content-Type:"), "Content-Type: text/html; =x"), "b"),
       "unreadable Content-Type"},
      {"8-bit body without an encoding", Message(kGoodHeader, "caf\xC3\xA9"),
       "body has 8-bit bytes without a Content-Transfer-Encoding that allows them (none)"},
      {"8-bit body declared quoted-printable",
       Message(With(kGoodHeader, "Content-Transfer-Encoding: quoted-printable"), "caf\xC3\xA9"),
       "(quoted-printable)"},
      {"a quoted-printable line over 76",
       Message(With(kGoodHeader, "Content-Transfer-Encoding: quoted-printable"),
               std::string(77, 'q')),
       "quoted-printable body line 9 has 77 characters (over 76)"},
      // Only Python's reader sees these.
      {"multipart without a boundary",
       Message(With(Without(kGoodHeader, "Content-Type:"), "Content-Type: multipart/mixed"), "b"),
       "python email: part multipart/mixed: NoBoundaryInMultipartDefect"},
      {"a malformed address", Message(With(Without(kGoodHeader, "To:"), "To: Anna <anna@x"), "b"),
       "python email: field To:"},
      {"an address the parser gives up on",
       Message(With(Without(kGoodHeader, "To:"), "To: <anna@"), "b"),
       "python email: field To: unparseable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Status status = CheckStrictMessage(c.raw);
    // ASSERT rather than EXPECT, because an accepted message has no error to read on the next
    // line.
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message, ::testing::HasSubstr(c.error));
  }
}

TEST(DecodedBodyTest, UndoesTheTransferEncoding) {
  EXPECT_EQ(DecodedBody(Message(kGoodHeader, "<p>a</p>")).value(), "<p>a</p>");
  // =3D decodes to "=", the soft break "=\r\n" disappears and joins "x" to it, and the real CR LF
  // at the end stays.
  EXPECT_EQ(DecodedBody(Message(With(kGoodHeader, "Content-Transfer-Encoding: quoted-printable"),
                                "caf=C3=A9 =3D=\r\nx\r\n"))
                .value(),
            "caf\xC3\xA9 =x\r\n");
  EXPECT_EQ(DecodedBody(Message(With(kGoodHeader, "Content-Transfer-Encoding: base64"), "Y2Fmw6k="))
                .value(),
            "caf\xC3\xA9");
  EXPECT_FALSE(
      DecodedBody(Message(With(kGoodHeader, "Content-Transfer-Encoding: x-uuencode"), "")));
  // The name is given in lower case to show that the lookup ignores case. The expected text is
  // split before "e" because a hex escape takes all the hex digits that follow, and "\x9Fe" would
  // be read as one number.
  EXPECT_EQ(DecodedField(Message(kGoodHeader, ""), "subject").value(),
            "Re: Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_FALSE(DecodedField(Message(kGoodHeader, ""), "Cc"));
}

}  // namespace
}  // namespace testsupport
