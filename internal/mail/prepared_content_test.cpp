#include "internal/mail/prepared_content.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace mail {
namespace {

constexpr std::string_view kHeader =
    "From: Anna <anna@example.com>\r\n"
    "Subject: Angebot\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n";

TEST(PrepareEmailContentTest, MailWithAttachment) {
  std::string pdf_b64 =
      "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K";  // 48 bytes
  std::string mail = std::string(kHeader) +
                     "This is a multi-part message in MIME format.\r\n"
                     "--outer\r\n"
                     "Content-Type: multipart/alternative; boundary=inner\r\n"
                     "\r\n"
                     "--inner\r\n"
                     "Content-Type: text/plain; charset=iso-8859-1\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n"
                     "\r\n"
                     "Guten Tag, anbei das Angebot f=FCr Sie.=\r\n"
                     " Gr=FC=DFe\r\n"
                     "--inner\r\n"
                     "Content-Type: text/html; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: base64\r\n"
                     "\r\n"
                     "PHA+R3V0ZW4gVGFnPC9wPg==\r\n"
                     "--inner--\r\n"
                     "--outer\r\n"
                     "Content-Type: application/pdf; name=\"ignored.pdf\"\r\n"
                     "Content-Disposition: attachment; filename=\"Angebot 2024.pdf\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n"
                     "\r\n" +
                     pdf_b64 + "\r\n" +
                     "--outer\r\n"
                     "Content-Type: image/png\r\n"
                     "Content-Transfer-Encoding: base64\r\n"
                     "\r\n"
                     "iVBORw0KGgo=\r\n"
                     "--outer\r\n"
                     "Content-Type: text/plain; name=\"=?utf-8?q?notiz_=C3=BC.txt?=\"\r\n"
                     "Content-Disposition: attachment\r\n"
                     "\r\n"
                     "a text attachment\r\n"
                     "--outer--\r\n"
                     "epilogue\r\n";
  EXPECT_EQ(PrepareEmailContent(mail),
            std::string(kHeader) +
                // One alternative: the plain text, not its HTML twin as well.
                "Guten Tag, anbei das Angebot f\xC3\xBCr Sie. Gr\xC3\xBC\xC3\x9F"
                "e\r\n"
                "[attachment: Angebot 2024.pdf, application/pdf, 48 bytes]\r\n"
                "[attachment: unnamed, image/png, 8 bytes]\r\n"
                "[attachment: notiz \xC3\xBC.txt, text/plain, 17 bytes]\r\n");
}

TEST(PrepareEmailContentTest, SinglePartAndPassThrough) {
  const std::pair<std::string, std::string> cases[] = {
      // Not MIME: as retrieved; text that is not UTF-8 is read as windows-1252, the policy of
      // every text without a charset.
      {"Subject: x\r\n\r\nplain \xC3\xA4 text", "Subject: x\r\n\r\nplain \xC3\xA4 text"},
      {"Subject: x\r\n\r\nplain \xE4 text", "Subject: x\r\n\r\nplain \xC3\xA4 text"},
      // A header that cannot be read, or a Content-Type that cannot: as retrieved.
      {"broken line\r\nMIME-Version: 1.0\r\n\r\nQUJD",
       "broken line\r\nMIME-Version: 1.0\r\n\r\nQUJD"},
      {"broken line\r\nSubject: \xE9\r\n\r\nQUJD \xE9",
       "broken line\r\nSubject: \xC3\xA9\r\n\r\nQUJD \xC3\xA9"},
      // A line after a field that is no field is a fold that lost its blank: the header is read
      // and its text/plain body shown, the header block as retrieved.
      {"MIME-Version: 1.0\r\nbroken line\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n",
       "MIME-Version: 1.0\r\nbroken line\r\nContent-Transfer-Encoding: base64\r\n\r\nABC"},
      // An mbox separator line stays, and the message after it is read.
      {"From x@y Mon Jan  1 00:00:00 2024\nMIME-Version: 1.0\nContent-Type: image/gif\n\nGIF89a",
       "From x@y Mon Jan  1 00:00:00 2024\nMIME-Version: 1.0\nContent-Type: image/gif\n\n"
       "[attachment: unnamed, image/gif, 6 bytes]\n"},
      {"MIME-Version: 1.0\r\nContent-Type: text/plain; charset\r\n\r\nQUJD",
       "MIME-Version: 1.0\r\nContent-Type: text/plain; charset\r\n\r\nQUJD"},
      // Single part text in base64 and a charset: decoded.
      {"MIME-Version: 1.0\nContent-Type: text/plain; charset=windows-1252\n"
       "Content-Transfer-Encoding: base64\n\nk0hpkw==\n",
       "MIME-Version: 1.0\nContent-Type: text/plain; charset=windows-1252\n"
       "Content-Transfer-Encoding: base64\n\n\xE2\x80\x9CHi\xE2\x80\x9C"},
      // Unlabelled 8-bit text: kept when UTF-8, else read as windows-1252.
      {"MIME-Version: 1.0\n\n\xC3\xA4", "MIME-Version: 1.0\n\n\xC3\xA4"},
      {"MIME-Version: 1.0\n\n\xE4", "MIME-Version: 1.0\n\n\xC3\xA4"},
      // A whole message that is one attachment.
      {"MIME-Version: 1.0\nContent-Type: application/zip; name=a.zip\n"
       "Content-Transfer-Encoding: base64\n\nUEsDBA==\n",
       "MIME-Version: 1.0\nContent-Type: application/zip; name=a.zip\n"
       "Content-Transfer-Encoding: base64\n\n[attachment: a.zip, application/zip, 4 bytes]\n"},
      // A multipart that cannot be split is named, not shown.
      {"MIME-Version: 1.0\nContent-Type: multipart/mixed\n\nQUJD\n",
       "MIME-Version: 1.0\nContent-Type: multipart/mixed\n\n"
       "[attachment: unnamed, multipart/mixed, 5 bytes]\n"},
      // A cut-off multipart keeps what it has; a forwarded message is an attachment.
      {"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nhello\n--b\n"
       "Content-Type: message/rfc822\n\nSubject: inner\n\ntext",
       "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\nhello\n"
       "[attachment: unnamed, message/rfc822, 20 bytes]\n"},
      // A line break in a file name cannot forge a line of its own.
      {"MIME-Version: 1.0\nContent-Type: image/gif; name*=utf-8''a%0Ab.gif\n\nGIF",
       "MIME-Version: 1.0\nContent-Type: image/gif; name*=utf-8''a%0Ab.gif\n\n"
       "[attachment: a b.gif, image/gif, 3 bytes]\n"},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(PrepareEmailContent(input), want) << input;
  }
}

// The walk of the quote decides for the model too: one alternative (plain text wherever it
// stands, else HTML), and what the quote takes for an attachment is named, not shown.
TEST(PrepareEmailContentTest, OneAlternativeAndTheAttachmentsOfTheQuote) {
  const std::string head = "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=a\n\n";
  const std::pair<std::string, std::string> cases[] = {
      {"--a\nContent-Type: text/html\n\n<p>rich</p>\n--a\n\nplain\n--a--\n", "plain"},
      {"--a\nContent-Type: text/plain\n\n\n--a\nContent-Type: text/html\n\n<p>rich</p>\n--a--\n",
       "<p>rich</p>"},
      // The HTML alternative with its inline image.
      {"--a\nContent-Type: multipart/related; boundary=r\n\n--r\nContent-Type: text/html\n\n"
       "<p>rich</p>\n--r\nContent-Type: image/png\n\nPNG\n--r--\n--a--\n",
       "<p>rich</p>\n[attachment: unnamed, image/png, 3 bytes]\n"},
      // A plain alternative that is a file does not count as the text.
      {"--a\nContent-Type: text/plain; name=a.txt\n\nfile\n--a\nContent-Type: text/html\n\n"
       "<p>rich</p>\n--a--\n",
       "<p>rich</p>"},
      // Neither plain text nor HTML: every alternative is shown, nothing hidden.
      {"--a\nContent-Type: text/calendar\n\nBEGIN:VCALENDAR\n--a\n"
       "Content-Type: application/ics\n\nBEGIN:VCALENDAR\n--a--\n",
       "BEGIN:VCALENDAR\n[attachment: unnamed, application/ics, 15 bytes]\n"},
      // A multipart declared an attachment is one file.
      {"--a\nContent-Type: multipart/mixed; boundary=m\nContent-Disposition: attachment\n\n"
       "--m\n\ninside\n--m--\n--a--\n",
       "[attachment: unnamed, multipart/mixed, 17 bytes]\n"},
  };
  for (const auto& [body, shown] : cases) {
    EXPECT_EQ(PrepareEmailContent(head + body), head + shown) << body;
  }
}

}  // namespace
}  // namespace mail
