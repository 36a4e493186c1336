/*
 * Runs raw messages through the quote extraction and compares the result byte for byte, then tests
 * the cleaning step and the fallback on their own. One table pairs messages with the quote they
 * must give; a second pairs messages with the debug events they must log. Both are needed, because
 * several paths end in the same empty quote and only the log tells them apart. The cases share no
 * state beyond a constant header, so they can be added or reordered freely, though a new debug
 * event on a tested path also changes the second table.
 */
#include "internal/mail/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/logger/format.h"
#include "internal/logger/logger.h"
#include "internal/mail/test_messages.h"
#include "testing/log_capture.h"

namespace mail {
namespace {

using testsupport::LogCapture;

// Ends without CR LF, because Crlf puts none after its last line. As an element of an outer Crlf
// list it gets its line end from the join; where it is concatenated with +, the next text must
// begin with "\r\n". It carries no Content-Type on purpose: a case that adds none exercises the
// text/plain default.
const std::string kPlainHeader =
    Crlf({"From: Anna <anna@example.com>", "Subject: Hello", "MIME-Version: 1.0"});

// One row of the table: an input and the exact output it must give. The quote is written out as a
// literal and not computed, so a change in escaping, charset reading or trimming shows up as a
// failing row.
struct QuoteCase {
  const char* name;
  // Raw bytes, not necessarily UTF-8. A NUL has to be brought in with an explicit length, as
  // std::string("a\0b", 3) does, since a plain literal would end at the NUL and leave just "a".
  std::string message;
  // The text after cleaning, so a final line break shows as "<br>" without its "\n": "see
  // you.\r\n" becomes "see you.<br>\n", and trimming then takes the "\n" but not the tag. Rows
  // that end in the fallback are not trimmed and keep the "\n", as in "x &amp; y<br>\n".
  std::string quote;
};

// Real-world shapes. Cases marked "not as sent" are those where the literal rules of old would
// quote encoded, wrongly decoded or unescaped text, or the MIME source.
const std::vector<QuoteCase>& QuoteCases() {
  // Built on the first call and kept for the whole run. An empty quote comes about in three ways:
  // no quotable text part gives nothing at once; white space alone counts as content and is
  // trimmed away; a text body of zero bytes goes to the fallback, which finds nothing after the
  // header either. Undeclared 8-bit text is judged as a whole: C3 A9 alone stays "é", but in C3 A9
  // 74 E9 the last byte is not valid UTF-8, so all four bytes are read as windows-1252 and the
  // first two become "Ã©".
  static const std::vector<QuoteCase> cases = {
      {"plain",
       Crlf(
           {kPlainHeader, "Content-Type: text/plain; charset=utf-8", "", "Hello,", "see you.", ""}),
       "Hello,<br>\nsee you.<br>"},
      {"plain_escaped_not_as_sent",
       Crlf({kPlainHeader, "Content-Type: text/plain", "",
             "On Monday John <john@example.com> wrote:", "> if a < b && c > d say \"yes\""}),
       "On Monday John &lt;john@example.com&gt; wrote:<br>\n&gt; if a &lt; b &amp;&amp; c &gt; d "
       "say &quot;yes&quot;"},
      {"quoted_printable_not_as_sent",
       Crlf({kPlainHeader, "Content-Type: text/plain; charset=UTF-8",
             "Content-Transfer-Encoding: Quoted-Printable", "",
             "Gr=C3=BC=C3=9Fe aus K=c3=b6ln, ein=", " langer Satz =3D gleich.", ""}),
       "Grüße aus Köln, ein langer Satz = gleich.<br>"},
      {"base64_not_as_sent",
       Crlf({kPlainHeader, "Content-Type: text/plain; charset=utf-8",
             "Content-Transfer-Encoding: base64", "", "SGVsbG8gPHdvcmxkPiDwn5iACg==", ""}),
       "Hello &lt;world&gt; \xF0\x9F\x98\x80<br>"},
      {"latin1_not_as_sent",
       Crlf({kPlainHeader, "Content-Type: text/plain; charset=\"ISO-8859-1\"",
             "Content-Transfer-Encoding: 8bit", "", "Caf\xE9 cr\xE8me \xBD", ""}),
       "Café crème ½<br>"},
      {"windows1252_undefined_byte",
       Crlf({kPlainHeader, "Content-Type: text/plain; charset=windows-1252", "",
             "\x93quoted\x94 \x81 \x80"}),
       "\xE2\x80\x9Cquoted\xE2\x80\x9D \xEF\xBF\xBD \xE2\x82\xAC"},
      {"unknown_charset_keeps_valid_utf8",
       Crlf({kPlainHeader, "Content-Type: text/plain; charset=x-no-such-charset", "",
             "na\xC3\xAFve \xFF end"}),
       "na\xC3\xAFve \xEF\xBF\xBD end"},
      // Undeclared 8-bit text: UTF-8 when it is valid UTF-8 as a whole, else windows-1252.
      {"undeclared_8bit_utf8_kept",
       Crlf({kPlainHeader, "Content-Type: text/plain", "", "\xC3\xA9t\xC3\xA9 \xE2\x80\x93"}),
       "\xC3\xA9t\xC3\xA9 \xE2\x80\x93"},
      {"undeclared_8bit_not_utf8_read_as_windows1252",
       Crlf({kPlainHeader, "Content-Type: text/plain", "", "\xC3\xA9t\xE9"}),
       "\xC3\x83\xC2\xA9t\xC3\xA9"},
      {"undeclared_8bit_without_content_type_read_as_windows1252",
       Crlf({"From: a@example.com", "Subject: x", "", "Caf\xE9 \x80 \x81"}),
       "Caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD"},
      {"us_ascii_label_on_utf8_text",
       Crlf({kPlainHeader, "Content-Type: text/plain; charset=us-ascii", "", "Envoy\xC3\xA9"}),
       "Envoy\xC3\xA9"},
      {"us_ascii_label_on_mixed_8bit_text",
       Crlf({kPlainHeader, "Content-Type: text/plain; charset=us-ascii", "", "Envoy\xC3\xA9 \xE9"}),
       "Envoy\xC3\x83\xC2\xA9 \xC3\xA9"},
      {"nul_byte_replaced",
       kPlainHeader + "\r\nContent-Type: text/plain\r\n\r\n" + std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"multipart_alternative_plain_first",
       Crlf({kPlainHeader, "Content-Type: multipart/alternative; boundary=\"b1\"", "",
             "This is a multi-part message in MIME format.", "--b1",
             "Content-Type: text/plain; charset=utf-8",
             "Content-Transfer-Encoding: quoted-printable", "", "Price: 10 =E2=82=AC", "--b1",
             "Content-Type: text/html; charset=utf-8", "", "<p>Price: 10 &euro;</p>", "--b1--",
             ""}),
       "Price: 10 €"},
      {"multipart_alternative_html_first",
       Crlf({kPlainHeader, "Content-Type: multipart/alternative; boundary=b1", "", "--b1",
             "Content-Type: text/html", "", "<p>rich</p>", "--b1", "Content-Type: text/plain", "",
             "plain", "--b1--"}),
       "plain"},
      {"mixed_alternative_and_attachment_not_as_sent",
       Crlf({kPlainHeader,
             "Content-Type: multipart/mixed; boundary=\"outer\"",
             "",
             "--outer",
             "Content-Type: multipart/alternative; boundary=\"inner\"",
             "",
             "--inner",
             "Content-Type: text/plain; charset=ISO-8859-1",
             "Content-Transfer-Encoding: quoted-printable",
             "",
             "Anbei die Rechnung f=FCr M=E4rz.",
             "",
             "Gr=FC=DFe",
             "--inner",
             "Content-Type: text/html; charset=ISO-8859-1",
             "",
             "<p>Anbei</p>",
             "--inner--",
             "",
             "--outer",
             "Content-Type: application/pdf; name=\"rechnung.pdf\"",
             "Content-Disposition: attachment; filename=\"rechnung.pdf\"",
             "Content-Transfer-Encoding: base64",
             "",
             "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVyIC9GbGF0ZURlY29kZT4+",
             "--outer--",
             ""}),
       "Anbei die Rechnung für März.<br>\n<br>\nGrüße"},
      {"text_attachment_passed_over",
       Crlf({kPlainHeader,
             "Content-Type: multipart/mixed; boundary=m",
             "",
             "--m",
             "Content-Type: text/plain; name=notes.txt",
             "Content-Disposition: inline",
             "",
             "file content",
             "--m",
             "Content-Type: text/plain",
             "Content-Disposition: attachment",
             "",
             "attached text",
             "--m",
             "Content-Type: multipart/related; boundary=r",
             "",
             "--r",
             "Content-Type: text/html",
             "",
             "<p>the body</p>",
             "--r",
             "Content-Type: image/png",
             "Content-ID: <logo>",
             "Content-Transfer-Encoding: base64",
             "",
             "iVBORw0KGgo=",
             "--r--",
             "--m--"}),
       "<p>the body</p>"},
      {"outlook_unquoted_boundary",
       Crlf({kPlainHeader, "Content-Type: multipart/alternative;",
             "\tboundary=----=_NextPart_000_0093_01C81419.EB75E850", "",
             "------=_NextPart_000_0093_01C81419.EB75E850",
             "Content-Type: text/plain; charset=iso-8859-1",
             "Content-Transfer-Encoding: Quoted-printable", "", "Hello =E0 all",
             "------=_NextPart_000_0093_01C81419.EB75E850--"}),
       "Hello à all"},
      {"parameter_without_value_ignored",
       Crlf({kPlainHeader, "Content-Type: text/plain; format; charset=\"iso-8859-1\"", "", "\xE0"}),
       "à"},
      {"part_type_in_capitals",
       Crlf({kPlainHeader, "Content-Type: Multipart/Mixed; boundary=m", "", "--m",
             "Content-Type: Text/Plain; Charset=US-ASCII", "", "capitals", "--m--"}),
       "capitals"},
      {"part_without_content_type_is_plain",
       Crlf({kPlainHeader, "Content-Type: multipart/mixed; boundary=m", "", "--m", "",
             "default type", "--m--"}),
       "default type"},
      {"blank_plain_alternative_passed_over",
       Crlf({kPlainHeader, "Content-Type: multipart/alternative; boundary=a", "", "--a",
             "Content-Type: text/plain", "", "  ", "--a", "Content-Type: text/html", "",
             "<b>only here</b>", "--a--"}),
       "<b>only here</b>"},
      {"html_only_stays_html",
       Crlf({kPlainHeader, "Content-Type: text/html; charset=utf-8", "", "<p>Fish &amp; chips</p>",
             "<p>tomorrow?</p>", ""}),
       "<p>Fish &amp; chips</p><br>\n<p>tomorrow?</p><br>"},
      {"no_content_type_is_plain_text",
       Crlf({"From: a@example.com", "Subject: old mailer", "", "x < y", "bye", ""}),
       "x &lt; y<br>\nbye<br>"},
      {"lf_only",
       "From: a@example.com\nSubject: x\nContent-Type: text/plain\n\nline one\nline two\n",
       "line one<br>\nline two<br>"},
      {"lf_only_without_content_type_quotes_no_header",
       "From: a@example.com\nSubject: x\n\nonly the body\n", "only the body<br>"},
      {"lone_cr_stays", Crlf({kPlainHeader, "", "a\rb"}), "a\rb"},
      {"signature_cut", Crlf({kPlainHeader, "", "Hello", "-- ", "John", "+1 555"}), "Hello<br>"},
      {"double_dash_without_space_kept", Crlf({kPlainHeader, "", "Hello", "--", "not a signature"}),
       "Hello<br>\n--<br>\nnot a signature"},
      {"signature_on_first_line_not_found", Crlf({kPlainHeader, "", "-- ", "John"}),
       "-- <br>\nJohn"},
      {"html_signature_after_br",
       Crlf({kPlainHeader, "Content-Type: text/html", "", "<p>Thanks<br>-- Jane</p>"}),
       "<p>Thanks"},
      {"header_like_first_line_kept", Crlf({kPlainHeader, "", "Note: call me", "", "Tom"}),
       "Note: call me<br>\n<br>\nTom"},
      {"white_space_only_is_empty", Crlf({kPlainHeader, "Content-Type: text/plain", "", " \t"}),
       ""},
      {"mbox_separator_line_skipped",
       "From anna@example.com Tue May 10 11:28:07 2005\n" +
           Crlf({kPlainHeader, "Content-Type: text/plain", "", "body"}),
       "body"},
      {"truncated_multipart_keeps_text",
       Crlf({kPlainHeader, "Content-Type: multipart/mixed; boundary=m", "", "--m",
             "Content-Type: text/plain", "", "cut off here"}),
       "cut off here"},
      {"broken_part_header_skipped",
       Crlf({kPlainHeader, "Content-Type: multipart/mixed; boundary=m", "", "--m",
             " continuation first", "", "junk", "--m", "Content-Type: text/plain", "", "after",
             "--m--"}),
       "after"},
      // Nothing readable: no MIME source, no encoded data.
      {"multipart_without_text_part_not_as_sent",
       Crlf({kPlainHeader, "Content-Type: multipart/mixed; boundary=m", "", "--m",
             "Content-Type: image/jpeg", "Content-Transfer-Encoding: base64", "",
             "/9j/4AAQSkZJRg==", "--m--"}),
       ""},
      {"multipart_without_boundary",
       Crlf({kPlainHeader, "Content-Type: multipart/mixed", "", "--x", "Content-Type: text/plain",
             "", "t", "--x--"}),
       ""},
      {"multipart_with_empty_text_part",
       Crlf({kPlainHeader, "Content-Type: multipart/mixed; boundary=m", "", "--m",
             "Content-Type: text/plain", "", "", "--m--"}),
       ""},
      {"single_attachment_not_as_sent",
       Crlf({kPlainHeader, "Content-Type: application/octet-stream",
             "Content-Transfer-Encoding: base64", "", "AAECAwQFBgcICQoLDA0ODw==", ""}),
       ""},
      {"single_text_declared_attachment",
       Crlf({kPlainHeader, "Content-Type: text/plain", "Content-Disposition: attachment", "",
             "file"}),
       ""},
      {"single_text_with_file_name_is_the_body",
       Crlf({kPlainHeader, "Content-Type: text/plain; name=report.txt",
             "Content-Disposition: inline", "", "report"}),
       "report"},
      {"uuencoded_text_not_decoded",
       Crlf({kPlainHeader, "Content-Type: text/plain", "Content-Transfer-Encoding: x-uuencode", "",
             "begin 644 a.txt", "#86)C", "`", "end"}),
       ""},
      // The fallback: header unreadable, or Content-Type unparseable; its text is escaped.
      {"unreadable_header_fallback",
       Crlf({"this line is no header field", "Subject: x", "", "a <b>", "", "c"}),
       "a &lt;b&gt;<br>\n<br>\nc"},
      {"unreadable_header_without_blank_line", "no header\nx & y\n",
       "no header<br>\nx &amp; y<br>\n"},
      {"unparseable_content_type_fallback",
       Crlf({kPlainHeader, "Content-Type: text/", "", "body & more", "-- ", "sig"}),
       "body &amp; more<br>\n-- <br>\nsig"},
      {"empty_text_body_fallback", Crlf({kPlainHeader, "Content-Type: text/plain", "", ""}), ""},
      {"empty_input", "", ""},
  };
  return cases;
}

// Covers the public entry point only, so each row passes through header reading, the choice of
// part, decoding and cleaning together. To find which step broke, compare the failing row with its
// neighbours, which often differ in a single header line or byte.
TEST(ExtractMessageContentTest, QuotesWhatAPersonReads) {
  for (const QuoteCase& c : QuoteCases()) {
    std::string quote = extractMessageContent(c.message);
    // EXPECT and not ASSERT, so one failing row does not hide the rows after it; the row's name is
    // the only thing that identifies it in the output.
    EXPECT_EQ(quote, c.quote) << c.name;
    // Not implied by the comparison above: if a row's expected text were itself written with
    // broken bytes, both sides could agree on invalid UTF-8. This check holds the promise of
    // quote.h whatever the table says.
    EXPECT_TRUE(base::IsValidUtf8(quote)) << c.name;
  }
}

// The outermost multipart, b0, is read at depth 0 and bN at depth N, and reading stops once the
// depth reaches kMaxMultipartDepth. The text here lies in b40, at depth 40, and in the second
// message in b1, at depth 1. Both expectations therefore hold for a limit from 2 to 40; raising it
// above 40 means more levels in the loop.
TEST(ExtractMessageContentTest, NestingBeyondTheLimitIsNotSearched) {
  std::string message = kPlainHeader + "\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Closing delimiters gathered while the levels are opened, to be appended after the innermost
  // part.
  std::string closing;
  // Each turn opens a part in the previous boundary and declares the next one. With i = 1 it
  // writes "--b0" and a header with boundary=b1; the last turn, i = 40, writes "--b39" and
  // declares b40, which is still to be opened after the loop.
  for (int i = 1; i <= 40; ++i) {
    message += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
               std::to_string(i) + "\r\n\r\n";
    // Put in front, so that the inner levels close before the outer ones: after two turns the
    // string is "--b1--" followed by "--b0--".
    closing = "--b" + std::to_string(i - 1) + "--\r\n" + closing;
  }
  // Every level is properly closed, so the message is well formed and the missing text can be put
  // down to the depth alone, not to a broken structure.
  message += "--b40\r\nContent-Type: text/plain\r\n\r\ndeep\r\n--b40--\r\n" + closing;
  // Empty also shows that the fallback was not used: it would have returned the MIME source after
  // the first blank line, with "deep" in it.
  EXPECT_EQ(extractMessageContent(message), "");

  // Well within the limit, the same shape is found.
  std::string shallow = kPlainHeader +
                        "\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n--b0\r\n"
                        "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n"
                        "Content-Type: text/plain\r\n\r\nfound\r\n--b1--\r\n--b0--\r\n";
  // Without this counterpart the expectation above would also pass if nested multiparts were never
  // searched. The CR LF before "--b1--" belongs to the delimiter, so no "<br>" follows the text.
  EXPECT_EQ(extractMessageContent(shallow), "found");
}

// Line breaks are converted before the signature is searched for, and the expected texts depend on
// that order. The "\n" in the match "\n-- " is the one from "<br>\n", so the tag in front of it
// survives the cut.
TEST(CleanMessageContentTest, LineBreaksSignatureAndWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  // "Hello\r\n-- \r\nJohn" first becomes "Hello<br>\n-- <br>\nJohn" and is cut at the "\n",
  // leaving "Hello<br>". In the HTML case the match starts at the tag itself, so "<p>x" keeps no
  // "<br>". In the padded case the blanks in front go, while the U+00A0 near the end stays,
  // because the "<br>" made from the final "\n" stands after it and stops the trimming.
  const std::vector<Case> cases = {
      {"Hello\r\n-- \r\nJohn", "Hello<br>"},
      {"a\nb\r\nc\rd", "a<br>\nb<br>\nc\rd"},
      {"text\n-- sig\n-- second", "text<br>"},
      {"<p>x<br>-- y</p>", "<p>x"},
      {"\xE2\x80\x83 padded \xC2\xA0\n", "padded \xC2\xA0<br>"},  // U+2003 and U+00A0 are white
      {"", ""},
  };
  // These cases have no name, so the input itself labels a failure.
  for (const Case& c : cases) EXPECT_EQ(cleanMessageContent(c.in), c.out) << c.in;
}

// Calls the fallback directly with inputs that need not be messages, which shows what it leaves
// undone compared with the normal path: no search for a text part, no signature cut and no
// trimming.
TEST(FallbackExtractContentTest, KeepsEverySeparatorAfterTheFirst) {
  // Only the first CR LF CR LF counts as the end of the header. What remains, "a", "b" and the
  // blank lines after them, is text, and each of its four CR LF pairs becomes a "<br>\n", the last
  // ones included.
  EXPECT_EQ(fallbackExtractContent("H: v\r\n\r\na\r\n\r\nb\r\n\r\n"), "a<br>\n<br>\nb<br>\n<br>\n");
  // Text of a header that cannot be read declares no charset: the charset policy reads it.
  EXPECT_EQ(fallbackExtractContent("\xFF<"), "\xC3\xBF&lt;");
  // There is no separator, so the whole input is text. 0x81 makes it invalid as UTF-8, so every
  // byte is read as windows-1252: 0x81 has no character there and becomes U+FFFD, and C3 A9 turns
  // into two characters instead of "é".
  EXPECT_EQ(fallbackExtractContent("\x81<\xC3\xA9"), "\xEF\xBF\xBD&lt;\xC3\x83\xC2\xA9");
  // The same two bytes stay "é" here, since the charset is decided on the text after the separator
  // alone, and that is valid UTF-8.
  EXPECT_EQ(fallbackExtractContent("x\r\n\r\n\xC3\xA9"), "\xC3\xA9");
}

// One row of the log table. The quote is not part of it; these rows describe the route through the
// code.
struct EventCase {
  const char* name;
  std::string message;
  // The complete list in order, including the events of the helper functions, so an added, dropped
  // or moved debug call fails the row.
  std::vector<std::string> events;
  std::vector<std::string> fields;  // key=value texts that must appear in the log
};

TEST(ExtractMessageContentTest, LogsThePathTaken) {
  // Kept outside the table because its own length is needed for the expected bodyLength field.
  const std::string single =
      Crlf({kPlainHeader, "Content-Type: text/plain; charset=utf-8", "", "hi"});
  // partsCount starts at 1 and grows by one for each separator, so "not a header\r\n\r\nbody"
  // gives 2; its bodyLength is 12 + 4 + 4 = 20 and its contentLength the 4 bytes of "body". In the
  // row without a Content-Type, the "\n" after "contentTypeHeader=" proves that the value is
  // empty, because the key alone would match any value.
  const std::vector<EventCase> cases = {
      {"single_part",
       single,
       {"Starting message content extraction", "Got Content-Type header",
        "Parsed message Content-Type", "Successfully extracted and cleaned message content"},
       {"bodyLength=" + std::to_string(single.size()),
        "contentTypeHeader=\"text/plain; charset=utf-8\"", "mediaType=text/plain",
        "params=\"map[charset:utf-8]\"", "contentLength=2"}},
      {"no_content_type",
       "Subject: x\r\n\r\nhi",
       {"Starting message content extraction", "Got Content-Type header",
        "Parsed message Content-Type", "Successfully extracted and cleaned message content"},
       {"contentTypeHeader=\n", "mediaType=text/plain", "params=\"map[]\""}},
      {"unreadable_header",
       "not a header\r\n\r\nbody",
       {"Starting message content extraction",
        "Failed to parse email message, falling back to simple extraction",
        "Using fallback content extraction method",
        "Successfully extracted content using fallback method"},
       {"error=\"malformed header line \\\"not a header\\\"\"", "bodyLength=20", "partsCount=2",
        "contentLength=4"}},
      {"no_separator",
       "",
       {"Starting message content extraction",
        "Failed to parse email message, falling back to simple extraction",
        "Using fallback content extraction method",
        "Using full body as content in fallback method"},
       {"error=\"empty message\"", "contentLength=0", "fullBody=true"}},
      {"bad_content_type",
       Crlf({"Content-Type: text/", "", "x"}),
       {"Starting message content extraction", "Got Content-Type header",
        "Failed to parse Content-Type header, falling back to simple extraction",
        "Using fallback content extraction method",
        "Successfully extracted content using fallback method"},
       {"contentTypeHeader=text/", "error=\"expected token after slash\""}},
      {"no_boundary",
       Crlf({"Content-Type: multipart/mixed", "", "x"}),
       {"Starting message content extraction", "Got Content-Type header",
        "Parsed message Content-Type", "No boundary found in multipart message",
        "No text part found, quoting nothing"},
       {"mediaType=multipart/mixed"}},
      {"broken_part",
       Crlf({"Content-Type: multipart/mixed; boundary=m", "", "--m", "no colon", "", "--m--"}),
       {"Starting message content extraction", "Got Content-Type header",
        "Parsed message Content-Type", "Error reading multipart part",
        "No text part found, quoting nothing"},
       {"error=\"malformed header line \\\"no colon\\\"\""}},
      {"undecodable_body",
       Crlf({"Content-Type: text/plain", "Content-Transfer-Encoding: x-uuencode", "", "begin"}),
       {"Starting message content extraction", "Got Content-Type header",
        "Parsed message Content-Type", "Failed to read message body",
        "No text part found, quoting nothing"},
       {"error=\"unsupported Content-Transfer-Encoding: x-uuencode\""}},
      {"empty_text",
       Crlf({"Content-Type: text/plain", "", ""}),
       {"Starting message content extraction", "Got Content-Type header",
        "Parsed message Content-Type", "No content extracted, falling back to simple extraction",
        "Using fallback content extraction method",
        "Successfully extracted content using fallback method"},
       {"partsCount=2", "contentLength=0"}},
  };
  for (const EventCase& c : cases) {
    // Declared inside the loop and before the call, so that each row is compared with the events
    // of its own message.
    LogCapture log;
    (void)extractMessageContent(c.message);
    // The order matters as much as the texts: a fallback row must show the reason for the fallback
    // before the fallback's own events.
    EXPECT_EQ(log.Messages(), c.events) << c.name;
    const std::string text = log.Text();
    for (const std::string& field : c.fields) {
      // The space in front ties the match to the start of a key, so a longer key that merely ends
      // in the same letters does not count. The end is left open; a row that needs it fixed
      // includes the next character. The whole log is printed on failure, since the field alone
      // would not show what was written instead.
      EXPECT_NE(text.find(" " + field), std::string::npos) << c.name << ": " << field << "\n"
                                                           << text;
    }
    // The event list compares texts without their level, so the level is looked up in the
    // formatted log.
    EXPECT_EQ(text.find("level=info"), std::string::npos) << c.name;  // debug only
  }
}

}  // namespace
}  // namespace mail
