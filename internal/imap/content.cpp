#include "internal/imap/content.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/result.h"
#include "internal/base/unicode.h"
#include "internal/logger/logger.h"
#include "internal/mime/charset.h"
#include "internal/mime/multipart.h"
#include "internal/mime/transfer.h"

namespace imap {
namespace {

// Multipart levels below the top that are searched; deeper ones are a crafted message, not mail.
constexpr int kMaxDepth = 32;

void Debug(std::string_view message, const logger::LogFields& fields = {}) {
  logger::Write(logger::Level::kDebug, message, fields);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the parameter `name` appears in a Content-Type or Content-Disposition value, also in its
// RFC 2231 forms (name*, name*0, name*0*). Looked for in the raw value, because the media-type
// reader drops a parameter whose RFC 2231 charset it cannot decode and refuses a malformed value
// altogether, while the parameter still says that the part is a file.
bool HasParameter(std::string_view value, std::string_view name) {
  size_t semicolon = value.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = value.substr(semicolon + 1);
    size_t end = rest.find_first_of("=*;");
    if (end != std::string_view::npos && rest[end] != ';' &&
        base::EqualsIgnoreCase(TrimBlanks(rest.substr(0, end)), name)) {
      return true;
    }
    semicolon = value.find(';', semicolon + 1);
  }
  return false;
}

// RFC 2183: the disposition type is the first token of the field.
bool IsAttachmentDisposition(const mime::Header& header) {
  std::optional<std::string_view> disposition = header.Get("Content-Disposition");
  if (!disposition) return false;
  std::string_view token = disposition->substr(0, disposition->find(';'));
  return base::EqualsIgnoreCase(TrimBlanks(token), "attachment");
}

// A part is an attachment when it is declared one, or when it carries a file name: a text file
// attached "inline" (Apple Mail and others do that) is still a file and not the message's text.
bool IsAttachmentPart(const mime::Header& header) {
  if (IsAttachmentDisposition(header)) return true;
  std::optional<std::string_view> disposition = header.Get("Content-Disposition");
  if (disposition && HasParameter(*disposition, "filename")) return true;
  std::optional<std::string_view> content_type = header.Get("Content-Type");
  return content_type && HasParameter(*content_type, "name");
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// A Content-Type value that the strict RFC 2045 grammar refuses, read as mail readers read it.
// The common case is Outlook's unquoted boundary=----=_NextPart_..., whose "=" is a tspecial:
// every client shows such mail, so it is a multipart here too. Parameters are split at ";"
// outside double quotes; a value runs to the next ";" and loses its surrounding quotes; the first
// of two equal names wins; RFC 2231 forms are left out. nullopt when not even "type/subtype"
// can be read.
std::optional<mime::MediaType> ReadMediaTypeLeniently(std::string_view value) {
  std::vector<std::string_view> segments;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (quoted && value[i] == '\\') {
      ++i;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == ';' && !quoted) {
      segments.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  segments.push_back(value.substr(start));

  std::string_view type = TrimBlanks(segments.front());
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) ||
      !IsToken(type.substr(slash + 1))) {
    return std::nullopt;
  }
  mime::MediaType result{base::AsciiLower(type), {}};
  for (size_t i = 1; i < segments.size(); ++i) {
    size_t eq = segments[i].find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = TrimBlanks(segments[i].substr(0, eq));
    if (!IsToken(name) || name.find('*') != std::string_view::npos) continue;
    std::string_view raw = TrimBlanks(segments[i].substr(eq + 1));
    std::string param;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
        param += raw[k];
      }
    } else {
      param.assign(raw);
    }
    result.params.emplace(base::AsciiLower(name), std::move(param));
  }
  return result;
}

// The strict reading, or where it fails the lenient one.
base::Result<mime::MediaType> ReadMediaType(std::string_view value) {
  base::Result<mime::MediaType> strict = mime::ParseMediaType(value);
  if (strict) return strict;
  std::optional<mime::MediaType> lenient = ReadMediaTypeLeniently(value);
  if (lenient) return std::move(*lenient);
  return strict.error();
}

// The media type of a part. Without a Content-Type field (or with an empty one) the RFC 2046
// default: text/plain, or message/rfc822 inside multipart/digest (5.1.5). A type that cannot be
// read at all is empty, and the part is not looked into.
mime::MediaType PartMediaType(const mime::Header& header, bool in_digest) {
  std::optional<std::string_view> value = header.Get("Content-Type");
  if (!value || TrimBlanks(*value).empty()) {
    return mime::MediaType{in_digest ? "message/rfc822" : "text/plain", {}};
  }
  base::Result<mime::MediaType> type = ReadMediaType(*value);
  if (!type) return mime::MediaType{};
  return std::move(*type);
}

// Valid UTF-8 with no NUL byte: RFC 3501 literals (CHAR8) cannot carry NUL, and a draft holding
// one would be refused by the server on every cycle.
std::string Readable(std::string_view bytes) {
  std::string text = mime::SanitizeUtf8(bytes);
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

bool IsQuotableType(const mime::MediaType& type) {
  return type.type == "text/plain" || type.type == "text/html";
}

// The decoded, UTF-8 text of a text/plain or text/html entity; plain text is escaped so that it
// reads the same inside the HTML draft. Fails only for a transfer encoding that is not decoded.
base::Result<std::string> ReadText(const mime::Header& header, const mime::MediaType& type,
                                   std::string_view body) {
  std::optional<std::string_view> cte = header.Get("Content-Transfer-Encoding");
  std::string decoded;
  switch (cte ? mime::ParseTransferEncoding(*cte) : mime::TransferEncoding::kIdentity) {
    case mime::TransferEncoding::kIdentity:
      decoded.assign(body);
      break;
    case mime::TransferEncoding::kQuotedPrintable:
      decoded = mime::DecodeQuotedPrintable(body);
      break;
    case mime::TransferEncoding::kBase64:
      decoded = mime::DecodeBase64(body);
      break;
    case mime::TransferEncoding::kUUEncode:
      return base::Error{"unsupported Content-Transfer-Encoding: " + std::string(*cte)};
  }

  // No declared charset means us-ascii (RFC 2046 4.1.2). 8-bit bytes in such a part, or in one
  // labelled us-ascii, are a mislabel, and nearly always UTF-8 in practice: since ASCII is a
  // subset of UTF-8, valid UTF-8 is kept and anything else becomes U+FFFD. A charset iconv does
  // not know is read the same way.
  auto charset = type.params.find("charset");
  std::optional<std::string> converted;
  if (charset != type.params.end() && !base::EqualsIgnoreCase(charset->second, "us-ascii") &&
      !base::EqualsIgnoreCase(charset->second, "ascii") && !charset->second.empty()) {
    converted = mime::ToUtf8(charset->second, decoded);
  }
  std::string text = Readable(converted ? *converted : decoded);
  if (type.type == "text/plain") return escapeHtml(text);
  return text;
}

bool IsBlank(std::string_view text) { return base::TrimUnicodeSpace(text).empty(); }

struct Found {
  std::optional<std::string> plain;
  std::optional<std::string> html;
};

// Depth-first, in the order of the parts. The search is lenient where a mail reader must be: a
// part whose header cannot be read is passed over and the next one is read; a part cut off by
// the end of the message is taken as far as it goes. A blank text part (an empty plain
// alternative next to a full HTML one, as some senders produce) is passed over too: the person
// reading sees the other one.
void SearchParts(std::string_view body, std::string_view boundary, bool digest, int depth,
                 Found& found) {
  mime::MultipartReader reader(body, boundary);
  while (!found.plain) {
    base::Result<std::optional<mime::Part>> next = reader.Next();
    if (!next) {
      Debug("Error reading multipart part", {{"error", next.error()}});
      if (reader.header_failed()) continue;  // the reader stands after the broken part
      return;
    }
    if (!next->has_value()) return;
    const mime::Part& part = **next;
    if (IsAttachmentPart(part.header)) continue;
    mime::MediaType type = PartMediaType(part.header, digest);

    if (type.type.starts_with("multipart/")) {
      auto nested = type.params.find("boundary");
      if (nested == type.params.end() || nested->second.empty()) {
        Debug("No boundary found in multipart message");
      } else if (depth + 1 >= kMaxDepth) {
        Debug("Error reading multipart part",
              {{"error", base::Error{"multipart nesting too deep"}}});
      } else {
        SearchParts(part.body, nested->second, type.type == "multipart/digest", depth + 1, found);
      }
      continue;
    }

    const bool plain = type.type == "text/plain";
    if (!plain && (type.type != "text/html" || found.html)) continue;
    base::Result<std::string> text = ReadText(part.header, type, part.body);
    if (!text || IsBlank(*text)) continue;
    (plain ? found.plain : found.html) = std::move(*text);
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

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view skipMboxFromLine(std::string_view raw) {
  if (!raw.starts_with("From ")) return raw;
  size_t eol = raw.find('\n');
  return eol == std::string_view::npos ? std::string_view() : raw.substr(eol + 1);
}

std::string extractMessageContent(std::string_view body) {
  Debug("Starting message content extraction", {{"bodyLength", body.size()}});

  const std::string_view message = skipMboxFromLine(body);
  base::Result<mime::HeaderBlock> block = mime::ReadHeader(message);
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
  if (!TrimBlanks(content_type_header).empty()) {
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
    auto boundary = type.params.find("boundary");
    std::string text = handleMultipartMessage(
        message_body, boundary == type.params.end() ? std::string_view() : boundary->second);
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

std::string handleMultipartMessage(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) {
    Debug("No boundary found in multipart message");
    return std::string();
  }
  Found found;
  SearchParts(body, boundary, false, 0, found);
  if (found.plain) return std::move(*found.plain);
  if (found.html) return std::move(*found.html);
  return std::string();
}

std::optional<std::string> handleSinglePartMessage(const mime::Header& header,
                                                   const mime::MediaType& type,
                                                   std::string_view body) {
  // The whole message is this one entity, so a file name does not make it an attachment here:
  // there is no other text it could be mistaken for. Only an explicit "attachment" does.
  if (!IsQuotableType(type) || IsAttachmentDisposition(header)) return std::nullopt;
  base::Result<std::string> text = ReadText(header, type, body);
  if (!text) {
    Debug("Failed to read message body", {{"error", text.error()}});
    return std::nullopt;
  }
  return std::move(*text);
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
    std::string content = ConvertLineBreaks(escapeHtml(Readable(body)));
    Debug("Using full body as content in fallback method",
          {{"contentLength", content.size()}, {"fullBody", true}});
    return content;
  }
  int parts = 1;
  for (size_t at = first; at != std::string_view::npos;
       at = body.find(kSeparator, at + kSeparator.size())) {
    ++parts;
  }
  std::string content =
      ConvertLineBreaks(escapeHtml(Readable(body.substr(first + kSeparator.size()))));
  Debug("Successfully extracted content using fallback method",
        {{"contentLength", content.size()}, {"partsCount", parts}});
  return content;
}

}  // namespace imap
