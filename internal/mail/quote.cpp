#include "internal/mail/quote.h"

#include <cstddef>
#include <utility>

#include "internal/base/result.h"
#include "internal/base/unicode.h"
#include "internal/html/safe_html.h"
#include "internal/logger/logger.h"
#include "internal/mail/charset_policy.h"
#include "internal/mail/walk.h"

namespace mail {
namespace {

void Debug(std::string_view message, const logger::LogFields& fields = {}) {
  logger::Write(logger::Level::kDebug, message, fields);
}

// UTF-8 text without NUL: RFC 3501 literals (CHAR8) cannot carry NUL, and a draft holding one
// would be refused by the server on every cycle.
std::string WithoutNul(std::string text) {
  if (text.find('\0') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out += c;
    }
  }
  return out;
}

// The quoted form of a text part's UTF-8 text: plain text is escaped so that it reads the same
// inside the HTML draft.
std::string Quoted(std::string text, bool plain) {
  text = WithoutNul(std::move(text));
  return plain ? escapeHtml(text) : text;
}

// The walk's faults, as the quote has always reported them.
void LogFault(const Entity& e) {
  if (e.fault == Entity::Fault::kNoBoundary) {
    Debug("No boundary found in multipart message");
  } else {
    Debug("Error reading multipart part", {{"error", base::Error{e.error}}});
  }
}

// "<br>\n" for every CR LF and every lone LF; a lone CR is not a line break and stays.
std::string ConvertLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "<br>\n";
      ++i;
    } else if (text[i] == '\n') {
      out += "<br>\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string escapeHtml(std::string_view text) { return html::EscapeHtml(text); }

std::string extractMessageContent(std::string_view body) {
  Debug("Starting message content extraction", {{"bodyLength", body.size()}});

  const std::string_view message = skipMboxFromLine(body);
  base::Result<mime::HeaderBlock> block = ReadMessageHeader(message);
  if (!block) {
    Debug("Failed to parse email message, falling back to simple extraction",
          {{"error", block.error()}, {"bodyLength", body.size()}});
    return fallbackExtractContent(body);
  }
  const mime::Header& header = block->header;
  const std::string content_type_header(header.Get("Content-Type").value_or(""));
  Debug("Got Content-Type header", {{"contentTypeHeader", content_type_header}});

  // RFC 2045 5.2: a message without a Content-Type field (or with an empty one) is
  // text/plain; charset=us-ascii. Quoting its body is what a person reads, where the fallback
  // would cut it at the wrong place for LF-only mail and quote its header. A field from which not
  // even the type can be read says nothing reliable, and gets the fallback.
  mime::MediaType type{"text/plain", {}};
  if (!content_type_header.empty()) {  // field values come trimmed
    base::Result<mime::MediaType> parsed = ReadMediaType(content_type_header);
    if (!parsed) {
      Debug("Failed to parse Content-Type header, falling back to simple extraction",
            {{"error", parsed.error()}, {"contentTypeHeader", content_type_header}});
      return fallbackExtractContent(body);
    }
    type = std::move(*parsed);
  }
  Debug("Parsed message Content-Type", {{"mediaType", type.type}, {"params", type.params}});

  const std::string_view message_body = message.substr(block->body_offset);
  std::optional<std::string> content;
  if (type.type.starts_with("multipart/")) {
    std::string text = handleMultipartMessage(message_body, type);
    if (!text.empty()) content = std::move(text);
  } else {
    content = handleSinglePartMessage(header, type, message_body);
  }

  if (content && !content->empty()) {
    std::string cleaned = cleanMessageContent(*content);
    Debug("Successfully extracted and cleaned message content",
          {{"contentLength", cleaned.size()}});
    return cleaned;
  }
  if (content) {
    // A text body that decodes to nothing: the raw text after the header is all there is.
    Debug("No content extracted, falling back to simple extraction");
    return fallbackExtractContent(body);
  }
  // No text part, or only attachments: quoting the MIME source or encoded data would put
  // unreadable text (and the attachments' bytes) into the draft.
  Debug("No text part found, quoting nothing", {{"mediaType", type.type}});
  return std::string();
}

std::string handleMultipartMessage(std::string_view body, const mime::MediaType& type) {
  const Entity multipart = ReadMultipart(body, type);
  ReadableText found = FindReadableText({&multipart, 1}, LogFault);
  if (found.part == nullptr) return std::string();
  return Quoted(std::move(found.text), found.plain());
}

std::optional<std::string> handleSinglePartMessage(const mime::Header& header,
                                                   const mime::MediaType& type,
                                                   std::string_view body) {
  if (type.type != "text/plain" && type.type != "text/html") return std::nullopt;
  // The whole message is this one entity, so a file name does not make it an attachment here:
  // there is no other text it could be mistaken for. Only an explicit "attachment" does.
  Entity e;
  e.header = header;
  e.type = type;
  e.body = body;
  if (IsAttachment(e.header, true)) return std::nullopt;
  base::Result<std::string> text = DecodedText(e);
  if (!text) {
    Debug("Failed to read message body", {{"error", text.error()}});
    return std::nullopt;
  }
  return Quoted(std::move(*text), type.type == "text/plain");
}

std::string cleanMessageContent(std::string_view content) {
  // A block of header lines at the top is not looked for: the reader has already consumed the
  // header, so what stands here is the message text, and a first line such as "Note: call me"
  // or "PS: ..." has the shape of a field while it belongs to the text.
  std::string text = ConvertLineBreaks(content);

  // "-- " on a line of its own is the signature separator of plain-text mail (RFC 3676 4.3);
  // "<br>-- " catches one that follows a <br> within a line of an HTML body.
  size_t cut = text.find("\n-- ");
  if (cut != std::string::npos) text.resize(cut);
  cut = text.find("<br>-- ");
  if (cut != std::string::npos) text.resize(cut);

  return std::string(base::TrimUnicodeSpace(text));
}

std::string fallbackExtractContent(std::string_view body) {
  Debug("Using fallback content extraction method", {{"bodyLength", body.size()}});
  constexpr std::string_view kSeparator = "\r\n\r\n";
  size_t first = body.find(kSeparator);
  if (first == std::string_view::npos) {
    std::string content = ConvertLineBreaks(escapeHtml(WithoutNul(UndeclaredAsUtf8(body))));
    Debug("Using full body as content in fallback method",
          {{"contentLength", content.size()}, {"fullBody", true}});
    return content;
  }
  int parts = 1;
  for (size_t at = first; at != std::string_view::npos;
       at = body.find(kSeparator, at + kSeparator.size())) {
    ++parts;
  }
  std::string content = ConvertLineBreaks(
      escapeHtml(WithoutNul(UndeclaredAsUtf8(body.substr(first + kSeparator.size())))));
  Debug("Successfully extracted content using fallback method",
        {{"contentLength", content.size()}, {"partsCount", parts}});
  return content;
}

}  // namespace mail
