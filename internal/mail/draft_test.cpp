/*
 * Builds drafts with composeDraft from small inputs and compares them with text written out by
 * hand, and does the same for the dates of formatDraftDate. Header checks work on raw lines, cut
 * out by HeaderLines and FieldLine; the template's wide lines make the body quoted-printable, so
 * it is decoded before it is compared in full. The local time zone is process-wide state that
 * formatDraftDate reads, so a test that expects a certain date holds a ScopedTimeZone around the
 * call. DraftInput holds only views, so the strings behind it have to outlive the call to
 * composeDraft.
 */
#include "internal/mail/draft.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "internal/mail/test_messages.h"
#include "internal/mail/walk.h"
#include "testing/strict_mail.h"

namespace mail {
namespace {

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
 public:
  // Changes the environment of the whole process, so no other thread may read TZ or convert local
  // times while an instance lives. It has to be a named local: a temporary would put the old zone
  // back at the end of its own statement.
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv replaces the variable.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", tz, 1);
    // localtime_r, which formatDraftDate calls, is not required to look at TZ again by itself;
    // without tzset the conversion could go on using the zone loaded before.
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      // A variable that was not set is removed again rather than set to "", since an empty TZ is a
      // setting of its own and need not mean the system's default zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at construction; a TZ that was set to "" is held as an empty string,
  // so the destructor can tell the two apart.
  std::optional<std::string> previous_;
};

std::chrono::system_clock::time_point At(std::time_t seconds) {
  return std::chrono::system_clock::from_time_t(seconds);
}

// 13:07:09 UTC on Tuesday, 5 March 2024. Central Europe is still on winter time then, so the same
// instant reads 14:07:09 +0100 there.
constexpr std::time_t k20240305T130709Z = 1709644029;

// The header lines of a draft (up to the first empty line).
std::vector<std::string> HeaderLines(const std::string& draft) {
  std::vector<std::string> lines;
  // Without an empty line find gives npos and the whole draft counts as header. The CR LF that
  // ends the last field is cut off too, so no empty entry follows that field.
  const std::string header = draft.substr(0, draft.find("\r\n\r\n"));
  for (size_t start = 0;;) {
    size_t end = header.find("\r\n", start);
    // On the last line `end` is npos and the length a huge number, which substr cuts to what is
    // left; the check for npos has to come after this push or the last field would be lost. A
    // folded field gives one entry for each of its physical lines.
    lines.push_back(header.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

std::string FieldLine(const std::string& draft, const std::string& name) {
  for (const std::string& line : HeaderLines(draft)) {
    if (line.starts_with(name + ": ")) return line;
  }
  return "<none>";
}

// Makes a result comparable with EXPECT_EQ: a failed one becomes a text holding its error message,
// so the mismatch prints the reason and the value of a failed result is never read.
std::string OrNone(const base::Result<std::string>& r) {
  return r ? *r : "<none: " + r.error().message + ">";
}

// References is folded here so that the tests cover unfolding. The "-- " line and the name below
// it are a signature, which the expected quotes do not contain. The Message-ID field has no effect
// on the threading fields: those take the id from DraftInput::message_id.
const std::string kOriginal = Crlf({
    "From: Anna <anna@example.com>",
    "Message-ID: <abc@mail.example.com>",
    "References: <r1@example.com>",
    " <r2@example.com>",
    "Subject: Question",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "Hi,",
    "where is <my order>?",
    "-- ",
    "Anna",
});

// reply_to stays unset, an empty view, so the expected To is the sender.
TEST(ComposeDraftTest, TemplateByteForByte) {
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  DraftInput input;
  input.username = "bot@example.org";
  input.from = "anna@example.com";
  input.subject = "Question about <order> & \"shipping\"";
  input.message_id = "<abc@mail.example.com>";
  input.body = kOriginal;
  // The percent signs must come out untouched, which would fail if the reply were ever used as a
  // format string. The bare LF between the paragraphs must come out as CR LF.
  input.response = "<p>Thanks %s %d</p>\n<p>Bob</p>";

  // The two empty strings at the end supply the CR LF of the last field and the blank line that
  // closes the header.
  const std::string expected_header = Crlf({
      "From: bot@example.org",
      "To: anna@example.com",
      "Subject: Re: Question about <order> & \"shipping\"",
      "In-Reply-To: <abc@mail.example.com>",
      "References: <r1@example.com> <r2@example.com> <abc@mail.example.com>",
      "Date: Tue, 05 Mar 2024 14:07:09 +0100",
      "MIME-Version: 1.0",
      "Content-Type: text/html; charset=UTF-8",
      // The quote's lines are wider than 76 characters.
      "Content-Transfer-Encoding: quoted-printable",
      "",
      "",
  });
  const std::string expected_body = Crlf({
      // Line breaks inside the reply and the quote go out as CR LF: no bare LF in the message.
      "<p>Thanks %s %d</p>",
      "<p>Bob</p>",
      "<br><br>",
      "<div style=\"border-top: 1px solid #B5C4DF; padding-top: 10px; margin-top: 10px;\">",
      "<div style=\"font-family: Arial, sans-serif; color: #666666; margin-bottom: 10px;\">",
      "<b>From:</b> anna@example.com<br>",
      "<b>Subject:</b> Question about &lt;order&gt; &amp; &quot;shipping&quot;<br>",
      "<b>Date:</b> Tue, 05 Mar 2024 14:07:09 +0100<br>",
      "</div>",
      "<div style=\"margin-left: 10px; padding-left: 10px; border-left: 2px solid #B5C4DF;\">",
      "Hi,<br>",
      "where is &lt;my order&gt;?<br>",
      "</div></div>",
  });
  const std::string draft = composeDraft(input, At(k20240305T130709Z));
  // Only the part before the body can be compared raw; in the encoded body, for instance, each "="
  // of a style attribute is written as "=3D".
  EXPECT_EQ(draft.substr(0, expected_header.size()), expected_header);
  // What a reader shows, byte for byte.
  EXPECT_EQ(OrNone(testsupport::DecodedBody(draft)), expected_body);
}

// The reply's part of a draft's decoded body: from its start up to the quote.
std::string ReplyPart(const std::string& draft) {
  // The cut is at the first separator line, so a reply under test must not hold that line itself.
  // The CR LF that composeDraft puts after the reply stays in the result, which is why even an
  // empty reply gives "\r\n".
  const std::string body = testsupport::DecodedBody(draft).value();
  return body.substr(0, body.find("<br><br>\r\n"));
}

TEST(ComposeDraftTest, ControlCharactersAndUnsafeMarkupLeaveTheReply) {
  struct Case {
    std::string name;
    std::string response;
    std::string reply_part;  // what the draft holds of it, up to the quote
  };
  using namespace std::string_literals;
  // The `s` suffix keeps a NUL inside a literal from ending the string. Literals are split after
  // some hex escapes because an escape takes in every hex digit that follows: "\x01c" would be one
  // character. Of ESC "[1m" only the ESC goes, as the rest is printable. C2 A0 lies just above the
  // C1 range and stays, and so does E2 80 A8, whose 80 does not follow a C2.
  const Case cases[] = {
      {"NUL, SOH and ESC go; tab and the line breaks stay",
       "<p>a\0b\x01"s
       "c\x1b[1md\te</p>\r\n<p>f</p>\n<p>g</p>\rh",
       "<p>abc[1md\te</p>\r\n<p>f</p>\r\n<p>g</p>\r\nh\r\n"},
      {"every C0 control and DEL",
       [] {
         std::string all;
         // Appending char by char lets the string start with a NUL and go on growing.
         for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
         return all + "\x7F";
       }(),
       // What stays (tab, LF, CR) is blank before any text: the HTML parser drops it.
       "\r\n"},
      {"only controls: an empty reply", "\0\x1b\x7F"s, "\r\n"},
      {"text outside ASCII is kept, the C1 controls go",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xC2\x85\xC2\x9F\xC2\xA0 \xE2\x80\xA8",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xC2\xA0 \xE2\x80\xA8\r\n"},
      // The markup is written back through the sanitiser (its own tests: html/safe_html_test).
      {"a script and an event handler go, the text stays",
       "<p onclick=\"x()\">Hi\0</p><script>steal()</script>", "<p>Hi</p>\r\n"},
      {"a reply without controls is unchanged", "<p>%s &amp; 100%</p>", "<p>%s &amp; 100%</p>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DraftInput input;
    input.username = "bot@example.org";
    input.from = "anna@example.com";
    input.subject = "Question";
    input.body = kOriginal;
    input.response = c.response;
    const std::string draft = composeDraft(input, At(k20240305T130709Z));
    EXPECT_EQ(ReplyPart(draft), c.reply_part);
    // Looks at the raw bytes, since those are what the server receives.
    EXPECT_EQ(draft.find('\0'), std::string::npos);
  }
}

TEST(ComposeDraftTest, ReplyGoesToReplyToWhileTheQuoteShowsTheSender) {
  struct Case {
    const char* from;
    const char* reply_to;
    const char* to_line;
  };
  const std::vector<Case> cases = {
      {"anna@example.com", "list@lists.example.org", "To: list@lists.example.org"},
      {"anna@example.com", "", "To: anna@example.com"},
      {"", "", "To: "},
  };
  for (const Case& c : cases) {
    DraftInput input;
    input.from = c.from;
    input.reply_to = c.reply_to;
    input.body = kOriginal;
    const std::string draft = composeDraft(input, At(0));
    EXPECT_EQ(FieldLine(draft, "To"), c.to_line) << c.reply_to;
    // The search can use the encoded draft: this line is short ASCII without "=", so
    // quoted-printable leaves it as it is. The CR LF on both sides shows that it stands on a line
    // of its own, and From must be the sender even where To is the list.
    EXPECT_NE(draft.find("\r\n<b>From:</b> " + std::string(c.from) + "<br>\r\n"),
              std::string::npos);
  }
}

TEST(ComposeDraftTest, ThreadingFields) {
  struct Case {
    const char* name;
    std::string message_id;
    std::string body;
    std::string in_reply_to;  // the whole line, or "<none>"
    std::string references;
  };
  const std::string plain = Crlf({"Subject: x", "", "text"});
  // In the case of unwritable words the long one has 1 + 990 + 3 = 994 characters, over the 986
  // that "References: " leaves of 998. The blanks before a dropped word go with it, while those
  // before a kept word stay, hence the tab between <r1@x> and <r3@x>. An id that already holds a
  // bracket gets no further ones, even with text after it.
  const std::vector<Case> cases = {
      {"no_references", "<a@x>", plain, "In-Reply-To: <a@x>", "References: <a@x>"},
      {"folded_references", "<a@x>", kOriginal, "In-Reply-To: <a@x>",
       "References: <r1@example.com> <r2@example.com> <a@x>"},
      {"first_references_field_wins", "<a@x>",
       Crlf({"References: <one@x>", "References: <two@x>", "", "t"}), "In-Reply-To: <a@x>",
       "References: <one@x> <a@x>"},
      {"line_breaks_removed", "<a@x>\r\nBcc: evil@example.com", plain,
       "In-Reply-To: <a@x>Bcc: evil@example.com", "References: <a@x>Bcc: evil@example.com"},
      {"id_without_brackets", "a@x", plain, "In-Reply-To: <a@x>", "References: <a@x>"},
      // A word no 7bit header can carry (8-bit, a control, longer than a line) is left out.
      {"unwritable_words_of_the_original_left_out", "<a@x>",
       Crlf({"References: <b\xE5r@x> <r1@x> <b\xC3\xA4r@x>\t<r3@x> <c\x01@x> <" +
                 std::string(990, 'l') + "@x>",
             "", "t"}),
       "In-Reply-To: <a@x>", "References: <r1@x>\t<r3@x> <a@x>"},
      {"only_unwritable_words", "", Crlf({"References: <b\xE5r@x>", "", "t"}), "<none>", "<none>"},
      {"no_id", "", Crlf({"References: <r@x>", "", "t"}), "<none>", "References: <r@x>"},
      {"nothing_to_thread", "", plain, "<none>", "<none>"},
      {"unreadable_original_header", "<a@x>", "not a header\r\n\r\nt", "In-Reply-To: <a@x>",
       "References: <a@x>"},
      {"mbox_separator_before_header", "<a@x>",
       "From anna@example.com Tue May 10 11:28:07 2005\n" + Crlf({"References: <r@x>", "", "t"}),
       "In-Reply-To: <a@x>", "References: <r@x> <a@x>"},
  };
  for (const Case& c : cases) {
    DraftInput input;
    input.message_id = c.message_id;
    input.body = c.body;
    const std::string draft = composeDraft(input, At(0));
    EXPECT_EQ(FieldLine(draft, "In-Reply-To"), c.in_reply_to) << c.name;
    EXPECT_EQ(FieldLine(draft, "References"), c.references) << c.name;
    // Threading fields sit between Subject and MIME-Version; nothing else moves.
    std::vector<std::string> names;
    // A line without a colon would come in whole, so a folded or stray line fails the comparison
    // below, as would a "Bcc" that got onto a line of its own.
    for (const std::string& line : HeaderLines(draft))
      names.push_back(line.substr(0, line.find(':')));
    std::vector<std::string> expected = {"From", "To", "Subject"};
    if (c.in_reply_to != "<none>") expected.push_back("In-Reply-To");
    if (c.references != "<none>") expected.push_back("References");
    expected.insert(expected.end(),
                    {"Date", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"});
    EXPECT_EQ(names, expected) << c.name;
  }
}

TEST(ComposeDraftTest, ReplyPrefixIsNotStacked) {
  struct Case {
    const char* subject;
    const char* line;
  };
  // Only the first three characters after leading white space count: "Re" is too short and
  // "Regarding" gives "Reg", so both get the prefix, and so does "Fwd: Re:", whose "Re:" is not at
  // the start. Leading blanks of a subject that has the prefix are kept.
  const std::vector<Case> cases = {
      {"Question", "Subject: Re: Question"},
      {"Re: Question", "Subject: Re: Question"},
      {"RE: Question", "Subject: RE: Question"},
      {"re:Question", "Subject: re:Question"},
      {"  Re: indented", "Subject:   Re: indented"},
      {"\tRE: tab", "Subject: \tRE: tab"},
      {"", "Subject: Re: "},
      {"Re", "Subject: Re: Re"},
      {"Re no colon", "Subject: Re: Re no colon"},
      {"Regarding the invoice", "Subject: Re: Regarding the invoice"},
      {"Aw: Antwort", "Subject: Re: Aw: Antwort"},
      {"Fwd: Re: chain", "Subject: Re: Fwd: Re: chain"},
  };
  for (const Case& c : cases) {
    DraftInput input;
    input.subject = c.subject;
    EXPECT_EQ(FieldLine(composeDraft(input, At(0)), "Subject"), c.line) << c.subject;
  }
}

TEST(ComposeDraftTest, LineBreaksInHeaderValuesBecomeBlanks) {
  DraftInput input;
  input.username = "bot@example.org\r\nBcc: x@example.com";
  input.from = "anna@example.com\n";
  input.subject = "two\r\nlines & <more>";
  // Needs a name of its own because input.body is a view: a temporary assigned there would be gone
  // before composeDraft reads it.
  const std::string body = Crlf({"Subject: x", "", "t"});
  input.body = body;
  const std::string draft = composeDraft(input, At(0));
  const std::vector<std::string> header = HeaderLines(draft);
  // No id, no References: the six fields of the template, and Content-Transfer-Encoding, since
  // the LF that ends `from` reaches the quoted block as it is and a bare LF is no 7bit text.
  ASSERT_EQ(header.size(), 7u);
  EXPECT_EQ(header[6], "Content-Transfer-Encoding: quoted-printable");
  // CR and LF are replaced one for one, so a CR LF leaves two blanks.
  EXPECT_EQ(header[0], "From: bot@example.org  Bcc: x@example.com");
  EXPECT_EQ(header[1], "To: anna@example.com ");
  EXPECT_EQ(header[2], "Subject: Re: two  lines & <more>");
  // The quoted block carries the subject with its line break, escaped.
  EXPECT_NE(testsupport::DecodedBody(draft).value().find(
                "<b>Subject:</b> two\r\nlines &amp; &lt;more&gt;<br>"),
            std::string::npos);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The body composeDraft writes for kOriginal, built here from the template (not from the draft),
// before any transfer encoding: `reply` with its line breaks as CR LF already, `subject_html`
// the escaped subject as the quoted block shows it.
std::string TemplateBody(const std::string& reply, const std::string& from_html,
                         const std::string& subject_html, const std::string& date) {
  // The quote is written out for kOriginal, so every caller has to use that message as the body.
  // The last line has no CR LF after it, as in the draft.
  return Crlf({
      reply,
      "<br><br>",
      "<div style=\"border-top: 1px solid #B5C4DF; padding-top: 10px; margin-top: 10px;\">",
      "<div style=\"font-family: Arial, sans-serif; color: #666666; margin-bottom: 10px;\">",
      "<b>From:</b> " + from_html + "<br>",
      "<b>Subject:</b> " + subject_html + "<br>",
      "<b>Date:</b> " + date + "<br>",
      "</div>",
      "<div style=\"margin-left: 10px; padding-left: 10px; border-left: 2px solid #B5C4DF;\">",
      "Hi,<br>",
      "where is &lt;my order&gt;?<br>",
      "</div></div>",
  });
}

// Drafts that a server refusing 8-bit mail and every reader accept: the header in ASCII within
// 78 characters, the body quoted-printable when it holds 8-bit text or long lines, and both
// reading back to what the service composed.
TEST(ComposeDraftTest, StrictMessageThatReadsBackToTheComposedText) {
  // The date is expected in two places, the Date field and the quoted block, and both are
  // formatted in this zone.
  ScopedTimeZone tz("UTC0");
  const std::string date = "Tue, 05 Mar 2024 13:07:09 +0000";
  struct Case {
    std::string name;
    std::string from;
    std::string subject;
    std::string response;
    std::string shown_subject;   // the Subject a reader shows
    std::string quoted_subject;  // in the quoted block
    std::string reply;           // the reply in the body, CR LF line breaks
    bool quoted_printable;
  };
  const std::string cjk = "\xE8\xAE\xA2\xE5\x8D\x95\xE9\x97\xAE\xE9\xA2\x98";  // 订单问题
  const std::string emoji = "\xF0\x9F\x93\xA6\xF0\x9F\x9A\x9A";                // 📦🚚
  const std::string long_non_ascii = Repeat("\xC3\xA9t\xC3\xA9 ", 60);         // 300 characters
  // 84 characters, or 97 with "Subject: Re: " in front, so the field has to be folded and must
  // unfold to the same text.
  const std::string long_ascii =
      "Question about the order I placed last week and the shipping that never came through";
  const std::string one_line = Repeat("<span>abcdefghij</span>", 130);  // 3000 characters
  // A line break in the subject shows as two blanks in the header field but stays a line break in
  // the quoted block, hence the two separate expectations. The case with trailing blanks and "="
  // covers what quoted-printable has to encode to survive: blanks at the end of a line and its own
  // escape character.
  const Case cases[] = {
      {"Latin-1 letters", "anna@example.com",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln",
       "<p>Danke</p>",
       "Re: Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln",
       "<p>Danke</p>", true},
      {"CJK", "anna@example.com", cjk, "<p>ok</p>", "Re: " + cjk, cjk, "<p>ok</p>", true},
      {"emoji", "anna@example.com", "Parcel " + emoji, "<p>ok</p>", "Re: Parcel " + emoji,
       "Parcel " + emoji, "<p>ok</p>", true},
      {"300 characters outside ASCII", "anna@example.com", long_non_ascii, "<p>ok</p>",
       "Re: " + long_non_ascii, long_non_ascii, "<p>ok</p>", true},
      {"a line break in a non-ASCII subject", "anna@example.com",
       "Gr\xC3\xBC\xC3\x9F"
       "e\r\nzwei",
       "<p>ok</p>",
       "Re: Gr\xC3\xBC\xC3\x9F"
       "e  zwei",
       "Gr\xC3\xBC\xC3\x9F"
       "e\r\nzwei",
       "<p>ok</p>", true},
      {"ASCII subject over 78 characters", "anna@example.com", long_ascii, "<p>ok</p>",
       "Re: " + long_ascii, long_ascii, "<p>ok</p>", true},
      {"a display name outside ASCII", "J\xC3\xBCrgen <j@example.de>", "Hallo", "<p>ok</p>",
       "Re: Hallo", "Hallo", "<p>ok</p>", true},
      {"a 3000-character one-line reply", "anna@example.com", "Question", one_line, "Re: Question",
       "Question", one_line, true},
      {"a reply with 8-bit text", "anna@example.com", "Question",
       "<p>Viele Gr\xC3\xBC\xC3\x9F"
       "e " +
           emoji + "</p>\n<p>" + cjk + "</p>",
       "Re: Question", "Question",
       "<p>Viele Gr\xC3\xBC\xC3\x9F"
       "e " +
           emoji + "</p>\r\n<p>" + cjk + "</p>",
       true},
      {"trailing blanks and = signs on lines, one over 998", "anna@example.com", "Question",
       "<a href=\"https://x.example/?a=b\">x = y </a>\t\n" + std::string(1000, '=') + " \n=\n \n",
       "Re: Question", "Question",
       "<a href=\"https://x.example/?a=b\">x = y </a>\t\r\n" + std::string(1000, '=') +
           " \r\n=\r\n \r\n",
       true},
      // The quote's own lines are over 76 characters.
      {"a short ASCII reply", "anna@example.com", "Question", "<p>Thanks</p>", "Re: Question",
       "Question", "<p>Thanks</p>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DraftInput input;
    input.username = "bot@example.org";
    input.from = c.from;
    input.subject = c.subject;
    input.message_id = "<abc@mail.example.com>";
    input.body = kOriginal;
    input.response = c.response;
    const std::string draft = composeDraft(input, At(k20240305T130709Z));

    const base::Status strict = testsupport::CheckStrictMessage(draft);
    // The message is evaluated only when the check fails, so error() is not called on a good
    // status.
    EXPECT_TRUE(strict) << strict.error().message << "\n" << draft;
    EXPECT_EQ(OrNone(testsupport::DecodedField(draft, "Subject")), c.shown_subject);
    // reply_to is empty, so To has to decode to the sender exactly, display name and address.
    EXPECT_EQ(OrNone(testsupport::DecodedField(draft, "To")), c.from);
    EXPECT_EQ(OrNone(testsupport::DecodedField(draft, "Date")), date);
    EXPECT_EQ(FieldLine(draft, "Content-Transfer-Encoding"),
              c.quoted_printable ? "Content-Transfer-Encoding: quoted-printable" : "<none>");

    std::string from_html = c.from;
    // Escaped by hand so that the expectation does not depend on escapeHtml. Replacing one pair is
    // enough for these senders, which hold at most one "<addr>" and no ampersand or quote.
    if (from_html.find('<') != std::string::npos) {
      from_html.replace(from_html.find('<'), 1, "&lt;");
      from_html.replace(from_html.find('>'), 1, "&gt;");
    }
    const std::string body = TemplateBody(c.reply, from_html, c.quoted_subject, date);
    EXPECT_EQ(OrNone(testsupport::DecodedBody(draft)), body);
    if (!c.quoted_printable) {
      EXPECT_TRUE(draft.ends_with("\r\n\r\n" + body));
    }

    // The service's own reader gets the same HTML back.
    base::Result<Entity> tree = ReadMessage(draft);
    // Stops the whole test, remaining cases included, because the lines below dereference the
    // tree.
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->type.type, "text/html");
    EXPECT_EQ(OrNone(DecodedText(*tree)), body);
  }
}

TEST(FormatDraftDateTest, LocalTimeWithNumericZone) {
  struct Case {
    const char* tz;
    std::time_t t;
    const char* text;
  };
  // In a POSIX TZ the sign is reversed: "IST-5:30" lies east of UTC and prints +0530. 1704065400
  // is 23:30 UTC on 31 December 2023, so the cases fall on both sides of the new year and the day
  // name, month and year must follow local time. NST3:30 covers a negative offset with minutes:
  // -210 becomes 210, then 3 and 30, printed as -0330, with no sign on the minutes.
  const std::vector<Case> cases = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", k20240305T130709Z, "Tue, 05 Mar 2024 14:07:09 +0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1719824703, "Mon, 01 Jul 2024 11:05:03 +0200"},
      {"UTC0", k20240305T130709Z, "Tue, 05 Mar 2024 13:07:09 +0000"},
      {"EST5EDT,M3.2.0,M11.1.0", 1704065400, "Sun, 31 Dec 2023 18:30:00 -0500"},
      {"IST-5:30", 1704065400, "Mon, 01 Jan 2024 05:00:00 +0530"},
      {"NST3:30", 1704065400, "Sun, 31 Dec 2023 20:00:00 -0330"},
      {"NPT-5:45", 0, "Thu, 01 Jan 1970 05:45:00 +0545"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the previous zone is back before the next one is set.
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(formatDraftDate(At(c.t)), c.text) << c.tz;
  }
}

}  // namespace
}  // namespace mail
