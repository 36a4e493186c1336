// The quote and the prepared model content over real-world mail: a table of the corpus messages
// that decide the walk and the charset policy (copied to testdata/ with their licence), tests
// named after the faults they pin, and sweeps over the whole corpus when it is present
// (../shared/corpus/mail-fixtures, absent in CI).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/unicode.h"
#include "internal/mail/charset_policy.h"
#include "internal/mail/draft.h"
#include "internal/mail/prepared_content.h"
#include "internal/mail/quote.h"
#include "internal/mail/walk.h"
#include "testing/strict_mail.h"

namespace mail {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Fixture(std::string_view name) {
  const std::filesystem::path path =
      std::filesystem::path(VELLIMOR_SOURCE_DIR) / "internal" / "mail" / "testdata" / name;
  if (!std::filesystem::is_regular_file(path)) ADD_FAILURE() << "missing fixture " << path;
  return ReadFile(path);
}

// Just past the first empty line (the header block, an mbox "From " line included).
size_t HeaderEnd(std::string_view raw) {
  for (size_t pos = 0; pos < raw.size();) {
    size_t eol = raw.find('\n', pos);
    if (eol == std::string_view::npos) break;
    std::string_view line = raw.substr(pos, eol - pos);
    if (line.empty() || line == "\r") return eol + 1;
    pos = eol + 1;
  }
  return raw.size();
}

std::string_view PromptBody(std::string_view prepared) {
  return prepared.substr(HeaderEnd(prepared));
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

// Every boundary parameter written anywhere in `raw`, nested and unreadable parts included: read
// from the bytes, not through the walk under test.
std::vector<std::string> DeclaredBoundaries(std::string_view raw) {
  std::vector<std::string> out;
  const std::string lower = base::AsciiLower(raw);
  for (size_t at = lower.find("boundary"); at != std::string::npos;
       at = lower.find("boundary", at + 1)) {
    size_t p = at + 8;
    while (p < raw.size() && (raw[p] == ' ' || raw[p] == '\t')) ++p;
    if (p >= raw.size() || raw[p] != '=') continue;
    ++p;
    while (p < raw.size() && (raw[p] == ' ' || raw[p] == '\t')) ++p;
    std::string value;
    if (p < raw.size() && raw[p] == '"') {
      size_t close = raw.find('"', p + 1);
      if (close == std::string_view::npos) continue;
      value.assign(raw.substr(p + 1, close - p - 1));
    } else {
      size_t end = raw.find_first_of("; \t\r\n", p);
      value.assign(raw.substr(p, end == std::string_view::npos ? end : end - p));
    }
    if (value.size() >= 4) out.push_back(std::move(value));
  }
  return out;
}

// The first line of `text` (a quote: "<br>" ends its lines) that starts with "--" and one of the
// message's boundaries, or empty when there is none.
std::string BoundaryLine(std::string_view raw, std::string_view text) {
  const std::vector<std::string> boundaries = DeclaredBoundaries(raw);
  for (std::string_view line : Lines(text)) {
    if (line.ends_with("<br>")) line.remove_suffix(4);
    for (const std::string& b : boundaries) {
      if (line.starts_with("--" + b)) return std::string(line);
    }
  }
  return std::string();
}

struct PolicyCase {
  const char* fixture;  // under testdata/, or the name of an inline message
  std::string message;
  std::string quote;
  std::string prompt;  // the prepared content after its header block
};

const std::string kMixed =
    "From: a@example.com\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=m\r\n\r\n";

// What reaches the quote and the prompt for the cases that decide the policy.
std::vector<PolicyCase> PolicyCases() {
  return {
      // Declared charsets: converted with iconv, an alias mail clients use and iconv does not
      // know, and a stateful one.
      {"japanese_shift_jis.eml", Fixture("japanese_shift_jis.eml"),
       "あいうえお<br>\n<br>\nこのメールはテスト用のメールです。<br>\n<br>\n"
       "今後ともよろしくお願い申し上げます！<br>",
       "あいうえお\r\n\r\nこのメールはテスト用のメールです。\r\n\r\n"
       "今後ともよろしくお願い申し上げます！\r\n"},
      {"ks_c_5601-1987.eml", Fixture("ks_c_5601-1987.eml"), "스티해<br>", "스티해\r\n"},
      {"japanese_iso_2022.eml", Fixture("japanese_iso_2022.eml"), "すみません。<br>\n<br>",
       "すみません。\r\n\r\n"},
      // Outlook's unquoted boundary, Latin-1 in quoted-printable, an HTML twin the model is spared.
      {"raw_email_with_illegal_boundary.eml", Fixture("raw_email_with_illegal_boundary.eml"),
       "Hello<br>\nThis is an outlook test<br>\n<br>\nSo there.<br>\n<br>\nMe.<br>",
       "Hello\r\nThis is an outlook test\r\n\r\nSo there.\r\n\r\nMe.\r\n"},
      // Undeclared 8-bit text: UTF-8 under a us-ascii label; Latin-1 without any label.
      {"raw_email6.eml", Fixture("raw_email6.eml"),
       "Test test. Hi. Waving. m<br>\n<br>\n"
       "----------------------------------------------------------------<br>\n"
       "Sent via Bell Mobility's Text Messaging service. <br>\n"
       "Envoyé par le service de messagerie texte de Bell Mobilité.<br>\n"
       "----------------------------------------------------------------<br>",
       "Test test. Hi. Waving. m\r\n\r\n"
       "----------------------------------------------------------------\r\n"
       "Sent via Bell Mobility's Text Messaging service. \r\n"
       "Envoyé par le service de messagerie texte de Bell Mobilité.\r\n"
       "----------------------------------------------------------------\r\n"},
      {"undeclared_latin1_body",
       "From: a@example.com\r\nMIME-Version: 1.0\r\n\r\nGr\xFC\xDF"
       "e, \x84Zitat\x93 \x80\r\n",
       "Grüße, „Zitat“ €<br>", "Grüße, „Zitat“ €\r\n"},
      // The raw Latin-1 Subject is in the header (see its own test); the text is plain ASCII.
      {"invalid_subject_characters.eml", Fixture("invalid_subject_characters.eml"), "TEST<br>",
       "TEST\r\n"},
      // Structure: the first of two Content-Type fields, a damaged closing delimiter, a header
      // line that lost its fold, nested multiparts, boundaries that start alike.
      {"multiple_content_types.eml", Fixture("multiple_content_types.eml"), "foo<br>", "foo\r\n"},
      {"raw_email4.eml", Fixture("raw_email4.eml"), "Some text<br>",
       "Some text\r\n\r\n--\r\n"
       "This Orange Multi Media Message was sent wirefree from an Orange\r\n"
       "MMS phone. If you would like to reply, please text or phone the\r\n"
       "sender directly by using the phone number listed in the sender's\r\n"
       "address. To learn more about Orange's Multi Media Messaging\r\n"
       "Service, find us on the Web at xxx.xxxx.xxx.uk/mms\r\n\r\n"},
      {"multiple_references_with_one_invalid.eml",
       Fixture("multiple_references_with_one_invalid.eml"), "foo<br>", "foo\n"},
      {"raw_email_with_nested_attachment.eml", Fixture("raw_email_with_nested_attachment.eml"),
       "Here is a test of an attachment via email.<br>\n<br>\n- Jamis<br>\n<br>",
       "Here is a test of an attachment via email.\r\n\r\n- Jamis\r\n\r\n"
       "[attachment: truncated.png, image/png, 1902 bytes]\r\n"
       "[attachment: smime.p7s, application/pkcs7-signature, 939 bytes]\r\n"},
      {"email_with_similar_boundaries.eml", Fixture("email_with_similar_boundaries.eml"),
       "Test<br>", "Test\r\n[attachment: LOGO.png, application/octetstream, 3 bytes]\r\n"},
      // Alternatives that are no text at all: named, nothing quoted.
      {"raw_email_with_binary_encoded.eml", Fixture("raw_email_with_binary_encoded.eml"), "",
       "[attachment: 2013-08-13_19-08-28-1.jpg, image/jpeg, 24 bytes]\r\n"},
      // Attachments: by disposition (a text file among them), by a file name in an inline
      // disposition, by a name in Content-Type; a raw UTF-8 file name.
      {"attachment_content_disposition.eml", Fixture("attachment_content_disposition.eml"),
       "This is the first part.<br>",
       "This is the first part.\r\n[attachment: api.rb, text/x-ruby-script, 28 bytes]\r\n"},
      {"inline_text_with_file_name",
       kMixed + "--m\r\nContent-Type: text/plain\r\nContent-Disposition: inline; filename=a.txt"
                "\r\n\r\nfile\r\n--m\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--m--\r\n",
       "the text", "[attachment: a.txt, text/plain, 4 bytes]\r\nthe text"},
      {"text_with_name_parameter",
       kMixed + "--m\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n\r\nfile\r\n--m\r\n"
                "Content-Type: text/html\r\n\r\n<p>the text</p>\r\n--m--\r\n",
       "<p>the text</p>", "[attachment: notes.txt, text/plain, 4 bytes]\r\n<p>the text</p>"},
      {"attachment_nonascii_filename.eml", Fixture("attachment_nonascii_filename.eml"),
       "This is the first part.<br>",
       "This is the first part.\r\n[attachment: ciële.txt, text/plain, 11 bytes]\r\n"},
  };
}

TEST(MailCorpusTest, WhatReachesTheQuoteAndThePrompt) {
  for (const PolicyCase& c : PolicyCases()) {
    SCOPED_TRACE(c.fixture);
    const std::string quote = extractMessageContent(c.message);
    const std::string prepared = PrepareEmailContent(c.message);
    EXPECT_EQ(quote, c.quote);
    EXPECT_EQ(PromptBody(prepared), c.prompt);
    EXPECT_TRUE(base::IsValidUtf8(prepared));
    EXPECT_EQ(BoundaryLine(c.message, prepared), "");
  }
}

// The corpus message whose Subject is raw Latin-1 (no RFC 2047 words): the envelope passes the
// bytes on, and the draft once carried them, invalid UTF-8 in its header and quote block alike.
TEST(MailCorpusTest, RawLatin1SubjectGivesAValidUtf8Draft) {
  const std::string raw = Fixture("invalid_subject_characters.eml");
  base::Result<mime::HeaderBlock> header = ReadMessageHeader(raw);
  ASSERT_TRUE(header);
  const std::string subject(header->header.Get("Subject").value_or(""));
  ASSERT_FALSE(base::IsValidUtf8(subject));
  const std::string from = "J\xFCrgen <info@formacaofrenetik.info>";

  DraftInput input;
  input.username = "bot@example.org";
  input.from = from;
  input.subject = subject;
  input.message_id = "<a@x>";
  input.body = raw;
  input.response = "<p>Obrigado</p>";
  const std::string draft = composeDraft(input, std::chrono::system_clock::from_time_t(0));
  EXPECT_TRUE(base::IsValidUtf8(draft));
  const std::string shown =
      "Formação FrenetikPolis: Mega Campanha Final Verão | Cursos de Setembro";
  const base::Status strict = testsupport::CheckStrictMessage(draft);
  EXPECT_TRUE(strict) << strict.error().message;
  EXPECT_EQ(testsupport::DecodedField(draft, "Subject").value(), "Re: " + shown) << draft;
  EXPECT_EQ(testsupport::DecodedField(draft, "To").value(), "Jürgen <info@formacaofrenetik.info>");
  const std::string html = testsupport::DecodedBody(draft).value();
  EXPECT_TRUE(base::IsValidUtf8(html));
  EXPECT_NE(html.find("<b>Subject:</b> " + shown + "<br>"), std::string::npos);
  EXPECT_NE(html.find("<b>From:</b> Jürgen &lt;info@formacaofrenetik.info&gt;<br>"),
            std::string::npos);

  // The header block the model is shown: the same reading.
  const std::string prepared = PrepareEmailContent(raw);
  EXPECT_TRUE(base::IsValidUtf8(prepared));
  EXPECT_NE(prepared.find("\r\nSubject: " + shown + "\r\n"), std::string::npos) << prepared;
}

// A multipart/mixed whose last line is "--boundary-": read as a longer boundary, the line stayed
// inside the last part and reached the prompt.
TEST(MailCorpusTest, DamagedClosingDelimiterEndsTheMultipart) {
  const std::string raw = Fixture("raw_email4.eml");
  ASSERT_NE(raw.find("\r\n--mimepart_427e4cb4ca329_133ae40413c81ef-\r\n"), std::string::npos);
  const std::string prepared = PrepareEmailContent(raw);
  EXPECT_EQ(BoundaryLine(raw, prepared), "");
  EXPECT_TRUE(prepared.ends_with("find us on the Web at xxx.xxxx.xxx.uk/mms\r\n\r\n"));
  EXPECT_EQ(BoundaryLine(raw, extractMessageContent(raw)), "");
}

// A References field folded without its leading blank made the whole header unreadable: the
// quote fell back to the raw text (the MIME source, boundary lines and all, into the draft) and
// the model was shown the message as retrieved.
TEST(MailCorpusTest, HeaderLineThatLostItsFoldKeepsTheMimeSourceOutOfQuoteAndPrompt) {
  const std::string raw = Fixture("multiple_references_with_one_invalid.eml");
  DraftInput input;
  input.message_id = "<a@x>";
  input.body = raw;
  input.response = "r";
  const std::string draft = composeDraft(input, std::chrono::system_clock::from_time_t(0));
  EXPECT_EQ(BoundaryLine(raw, draft), "");
  base::Result<std::string> body = testsupport::DecodedBody(draft);
  ASSERT_TRUE(body) << body.error().message;
  // None of the original's MIME header in the quote.
  EXPECT_EQ(body->find("Content-Transfer-Encoding"), std::string::npos);
  EXPECT_TRUE(body->ends_with("\r\nfoo<br>\r\n</div></div>")) << *body;
  // The first References field of the original threads the draft.
  EXPECT_NE(draft.find("\r\nReferences: <foo@bar.net> <a@x>\r\n"), std::string::npos);
  EXPECT_EQ(PromptBody(PrepareEmailContent(raw)), "foo\n");
}

// Two Content-Type fields, multipart/alternative first and text/plain second: the first counts,
// as mail readers have it; the second would make the MIME source the text.
TEST(MailCorpusTest, FirstOfTwoContentTypeFieldsCounts) {
  const std::string raw = Fixture("multiple_content_types.eml");
  ASSERT_NE(raw.find("\nContent-type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(extractMessageContent(raw), "foo<br>");
  EXPECT_EQ(PromptBody(PrepareEmailContent(raw)), "foo\r\n");
  base::Result<Entity> tree = ReadMessage(raw);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->type.type, "multipart/alternative");
}

// An HTML mail with its plain-text twin: the model was shown both, doubling its input.
TEST(MailCorpusTest, HtmlMailWithPlainTwinShowsTheModelOneAlternative) {
  const std::string raw = Fixture("raw_email_with_illegal_boundary.eml");
  ASSERT_NE(raw.find("<HTML>"), std::string::npos);
  const std::string prepared = PrepareEmailContent(raw);
  const std::string_view body = PromptBody(prepared);
  EXPECT_EQ(body.find("<HTML>"), std::string_view::npos) << body;
  EXPECT_EQ(body, "Hello\r\nThis is an outlook test\r\n\r\nSo there.\r\n\r\nMe.\r\n");
  // Without a plain alternative the HTML one is shown, as its HTML text.
  const std::string html_only =
      "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
      "--a\r\nContent-Type: text/plain\r\n\r\n \r\n"
      "--a\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n<p>caf\xE9</p>\r\n--a--\r\n";
  EXPECT_EQ(PromptBody(PrepareEmailContent(html_only)), "<p>café</p>");
}

// ---- Whole-corpus sweeps.

std::filesystem::path CorpusDir() {
  return std::filesystem::path(VELLIMOR_SOURCE_DIR) / ".." / "shared" / "corpus" / "mail-fixtures";
}

bool IsBase64Line(std::string_view line) {
  if (line.size() < 60) return false;
  for (char c : line) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// The long base64 lines of every part declared an attachment, at any depth.
void CollectAttachmentLines(const Entity& e, std::set<std::string, std::less<>>& out) {
  std::optional<std::string_view> disposition = e.header.Get("Content-Disposition");
  if (disposition && base::AsciiLower(*disposition).find("attachment") != std::string::npos) {
    for (std::string_view line : Lines(e.body)) {
      if (IsBase64Line(line)) out.emplace(line);
    }
  }
  for (const Entity& part : e.parts) CollectAttachmentLines(part, out);
}

TEST(ExtractMessageContentCorpusTest, EveryMessageQuotesReadableTextWithoutAttachments) {
  const std::filesystem::path dir = CorpusDir();
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string raw = ReadFile(entry.path());
    ++files;
    const std::string name = entry.path().lexically_relative(dir).string();

    const std::string quote = extractMessageContent(raw);
    EXPECT_TRUE(base::IsValidUtf8(quote)) << name;
    EXPECT_EQ(quote.find('\0'), std::string::npos) << name;
    EXPECT_EQ(BoundaryLine(raw, quote), "") << name;

    std::set<std::string, std::less<>> attachment_lines;
    base::Result<Entity> tree = ReadMessage(skipMboxFromLine(raw));
    if (tree) CollectAttachmentLines(*tree, attachment_lines);
    for (std::string_view line : Lines(quote)) {
      if (line.ends_with("<br>")) line.remove_suffix(4);
      EXPECT_FALSE(attachment_lines.contains(line)) << name << ": " << line;
    }
  }
  EXPECT_GT(files, 0);
}

// Lines made only of base64 characters, as long as encoders write them.
std::vector<std::string> Base64Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 60) continue;
    // Padding only at the end, and digits among the letters: not a row of "=" or a word.
    const size_t data_end = line.find_last_not_of('=');
    bool b64 = line.size() - data_end - 1 <= 2;
    bool digit = false;
    for (size_t i = 0; b64 && i <= data_end; ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      digit = digit || std::isdigit(c);
      b64 = std::isalnum(c) || c == '+' || c == '/';
    }
    b64 = b64 && digit;
    if (b64) lines.push_back(line);
  }
  return lines;
}

TEST(PrepareEmailContentTest, RealWorldCorpus) {
  const std::filesystem::path dir = CorpusDir();
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int messages = 0;
  int prepared_count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".eml") continue;
    const std::string raw = ReadFile(entry.path());
    ++messages;
    SCOPED_TRACE(entry.path().string());
    const std::string prepared = PrepareEmailContent(raw);
    EXPECT_TRUE(base::IsValidUtf8(prepared));
    EXPECT_EQ(BoundaryLine(raw, prepared), "");
    if (prepared == raw) continue;  // not MIME, or not readable: goes as retrieved
    ++prepared_count;
    const size_t head = HeaderEnd(raw);
    const std::string_view raw_head = std::string_view(raw).substr(0, head);
    if (base::IsValidUtf8(raw_head)) {
      ASSERT_TRUE(prepared.starts_with(raw_head));
    }
    const std::string_view body = PromptBody(prepared);
    for (const std::string& line : Base64Lines(raw.substr(head))) {
      EXPECT_EQ(body.find(line), std::string_view::npos) << "encoded data: " << line;
    }
  }
  EXPECT_GT(messages, 80);
  EXPECT_GT(prepared_count, 50);
}

}  // namespace
}  // namespace mail
