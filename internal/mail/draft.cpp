#include "internal/mail/draft.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <optional>

#include "internal/base/ascii.h"
#include "internal/base/result.h"
#include "internal/html/safe_html.h"
#include "internal/mail/charset_policy.h"
#include "internal/mail/quote.h"
#include "internal/mail/walk.h"
#include "internal/mime/field_writer.h"
#include "internal/mime/header.h"
#include "internal/mime/transfer.h"

namespace mail {
namespace {

// The longest body line sent without a transfer encoding: RFC 2045's limit for encoded lines.
constexpr std::size_t kBodyLine = 76;

// A header value on one line: each CR and LF becomes a blank.
std::string OneLine(std::string_view value) {
  std::string out(value);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// A message-id list on one line: CR and LF are dropped (they can only be folding here, and a
// blank in their place would split a msg-id that was broken across lines).
std::string WithoutLineBreaks(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Re:" in any letter case after leading white space: the subject is already a reply's, and
// another prefix would stack "Re: Re:".
bool HasReplyPrefix(std::string_view subject) {
  size_t start = subject.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  return base::EqualsIgnoreCase(subject.substr(start, 3), "re:");
}

// RFC 5322 3.6.4: msg-id is "<" id-left "@" id-right ">". The envelope normally gives it with its
// brackets; a bare one (no bracket at all) is put between them so that clients can match it.
std::string MessageId(std::string_view id) {
  const std::string joined = WithoutLineBreaks(id);
  std::string value(TrimBlanks(joined));
  if (value.empty() || value.find_first_of("<>") != std::string::npos) return value;
  return "<" + value + ">";
}

// `value` without the blank-separated words that a 7bit header line cannot carry: a word with a
// byte outside printable ASCII, or one too long for a References line of its own. A msg-id is
// printable ASCII (RFC 5322 3.6.4); such a word comes from a damaged field or a sender's raw
// 8-bit text, and kept, it would make the draft's header 8-bit, which Cyrus and others refuse.
// The blanks between the words that stay are kept as they were.
std::string WithoutUnwritableWords(std::string_view value) {
  constexpr size_t kLongestWord = 998 - std::string_view("References: ").size();
  auto writable = [](std::string_view word) {
    if (word.size() > kLongestWord) return false;
    return std::all_of(word.begin(), word.end(), [](char c) { return c > 0x20 && c < 0x7F; });
  };
  std::string out;
  size_t at = 0;
  while (at < value.size()) {
    const size_t word_start = value.find_first_not_of(" \t", at);
    if (word_start == std::string_view::npos) break;
    size_t word_end = value.find_first_of(" \t", word_start);
    if (word_end == std::string_view::npos) word_end = value.size();
    const std::string_view word = value.substr(word_start, word_end - word_start);
    if (writable(word)) {
      if (!out.empty()) out += value.substr(at, word_start - at);
      out += word;
    }
    at = word_end;
  }
  return out;
}

// The References field of the raw message (unfolded, the first one if there are several), or
// empty when there is none or the header cannot be read; without the words it cannot keep
// (WithoutUnwritableWords).
std::string OriginalReferences(std::string_view body) {
  base::Result<mime::HeaderBlock> block = ReadMessageHeader(skipMboxFromLine(body));
  if (!block) return std::string();
  std::optional<std::string_view> references = block->header.Get("References");
  if (!references) return std::string();
  return WithoutUnwritableWords(WithoutLineBreaks(TrimBlanks(*references)));
}

}  // namespace

std::string formatDraftDate(std::chrono::system_clock::time_point t) {
  // English names whatever the locale: RFC 5322 day-name and month-name are fixed tokens.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                        kDays[static_cast<size_t>(local.tm_wday) % 7], local.tm_mday,
                        kMonths[static_cast<size_t>(local.tm_mon) % 12], local.tm_year + 1900,
                        local.tm_hour, local.tm_min, local.tm_sec, offset_minutes < 0 ? '-' : '+',
                        magnitude / 60, magnitude % 60);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

namespace {

// The reply and the quote may carry line breaks of any kind ("<br>\n" from the quote, whatever the
// model wrote). RFC 5322 allows a line break only as CR LF, and some servers refuse an APPEND
// with bare LF or CR ("Message contains bare newlines"), so every break in the body is written as
// CR LF.
std::string CrlfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The model's reply without the C0 control characters other than tab, CR and LF, without DEL and
// without the C1 controls (U+0080-009F). A model may emit them (a stray NUL, a terminal escape);
// RFC 3501 literals cannot carry NUL, so the server would refuse the APPEND on every cycle, none of
// them means anything in HTML, and the HTML parser would turn the C1 ones into U+FFFD.
std::string WithoutControls(std::string_view text) {
  auto is_control = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // U+0080-009F is C2 80 to C2 9F in UTF-8.
    if (c == '\xC2' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    if (!is_control(c)) out += c;
  }
  return out;
}

}  // namespace

std::string draftInReplyTo(std::string_view message_id) {
  return MessageId(UndeclaredAsUtf8(message_id));
}

std::string composeDraft(const DraftInput& input, std::chrono::system_clock::time_point now) {
  // The envelope passes on what the server sent, and a sender that wrote 8-bit bytes into a
  // field without RFC 2047 words leaves them raw: read as the quote reads undeclared text.
  const std::string username = UndeclaredAsUtf8(input.username);
  const std::string from = UndeclaredAsUtf8(input.from);
  const std::string reply_to = UndeclaredAsUtf8(input.reply_to);
  const std::string original_subject = UndeclaredAsUtf8(input.subject);
  const std::string_view to = reply_to.empty() ? from : reply_to;
  const std::string subject =
      HasReplyPrefix(original_subject) ? original_subject : "Re: " + original_subject;

  // RFC 5322 3.6.4: In-Reply-To names the parent; References is the parent's References followed
  // by the parent's msg-id. Both stand right after Subject, so that the fields of the fixed
  // template keep their order around them.
  const std::string message_id = draftInReplyTo(input.message_id);
  std::string references = OriginalReferences(input.body);
  if (!message_id.empty()) {
    if (!references.empty()) references += ' ';
    references += message_id;
  }

  // The body first: whether it needs quoted-printable decides a header field.
  std::string html;
  html.reserve(input.response.size() + input.body.size() + 1024);
  auto html_line = [&html](std::string_view text) {
    html += text;
    html += "\r\n";
  };
  // The reply is outside input (the model wrote it under the influence of the mail it answers):
  // only markup that shows text is kept.
  html_line(CrlfLines(html::SafeHtml(WithoutControls(input.response))));
  html_line("<br><br>");
  html_line("<div style=\"border-top: 1px solid #B5C4DF; padding-top: 10px; margin-top: 10px;\">");
  html_line("<div style=\"font-family: Arial, sans-serif; color: #666666; margin-bottom: 10px;\">");
  html_line("<b>From:</b> " + escapeHtml(from) + "<br>");
  html_line("<b>Subject:</b> " + escapeHtml(original_subject) + "<br>");
  html_line("<b>Date:</b> " + formatDraftDate(now) + "<br>");
  html_line("</div>");
  html_line(
      "<div style=\"margin-left: 10px; padding-left: 10px; border-left: 2px solid #B5C4DF;\">");
  html_line(CrlfLines(extractMessageContent(input.body)));
  html += "</div></div>";
  // 8-bit text or a line over 76 characters (a model's reply is often one line of thousands of
  // characters) goes out as quoted-printable: servers that refuse 8-bit mail (Cyrus with
  // reject8bit) take it, no line of the message passes RFC 5322's 998, and every line stays
  // within what a mail reader shows and a relay passes unwrapped. The template's own quote lines
  // are 85 characters wide, so in practice every draft is quoted-printable; what a reader shows
  // is the same.
  const bool seven_bit = mime::FitsSevenBit(html, kBodyLine);

  std::string draft;
  draft.reserve(html.size() + html.size() / 8 + 1024);
  auto line = [&draft](std::string_view text) {
    draft += text;
    draft += "\r\n";
  };
  line(mime::WriteAddressField("From", OneLine(username)));
  line(mime::WriteAddressField("To", OneLine(to)));
  line(mime::WriteUnstructuredField("Subject", OneLine(subject)));
  if (!message_id.empty()) line(mime::WriteFoldedField("In-Reply-To", message_id));
  if (!references.empty()) line(mime::WriteFoldedField("References", references));
  line("Date: " + formatDraftDate(now));
  line("MIME-Version: 1.0");
  line("Content-Type: text/html; charset=UTF-8");
  if (!seven_bit) line("Content-Transfer-Encoding: quoted-printable");
  line("");
  draft += seven_bit ? html : mime::EncodeQuotedPrintable(html);
  return draft;
}

}  // namespace mail
