#include "internal/ai/prepared_content.h"

#include <optional>

#include "internal/base/ascii.h"
#include "internal/base/unicode.h"
#include "internal/mime/charset.h"
#include "internal/mime/header.h"
#include "internal/mime/media_type.h"
#include "internal/mime/message.h"
#include "internal/mime/rfc2047.h"
#include "internal/mime/transfer.h"

namespace ai {
namespace {

std::optional<std::string> IconvConverter(std::string_view charset, std::string_view bytes) {
  return mime::ToUtf8(charset, bytes);
}

struct Writer {
  std::string out;
  std::string_view eol;  // the line end the message itself uses

  void EnsureLineStart() {
    if (!out.empty() && out.back() != '\n') out += eol;
  }
};

std::string DecodedBody(const mime::Entity& e, mime::TransferEncoding te) {
  switch (te) {
    case mime::TransferEncoding::kBase64:
      return mime::DecodeBase64(e.body);
    case mime::TransferEncoding::kQuotedPrintable:
      return mime::DecodeQuotedPrintable(e.body);
    default:
      return std::string(e.body);
  }
}

std::size_t DecodedSize(const mime::Entity& e, mime::TransferEncoding te) {
  switch (te) {
    case mime::TransferEncoding::kBase64:
      return mime::Base64DecodedSize(e.body);
    case mime::TransferEncoding::kQuotedPrintable:
      return mime::DecodeQuotedPrintable(e.body).size();
    default:
      return e.body.size();
  }
}

// Text in the part's charset as UTF-8. Without a charset, or with US-ASCII, real mail often
// carries 8-bit text anyway: kept when it is UTF-8, else read as windows-1252 (the choice
// browsers make for unlabelled text).
std::string TextAsUtf8(const mime::Entity& e, std::string_view bytes) {
  auto it = e.params.find("charset");
  std::string charset = it == e.params.end() ? "" : base::AsciiLower(it->second);
  if (charset.empty() || charset == "us-ascii" || charset == "ascii") {
    if (base::IsValidUtf8(bytes)) return std::string(bytes);
    charset = "windows-1252";
  }
  if (std::optional<std::string> text = mime::ToUtf8(charset, bytes)) return std::move(*text);
  return mime::SanitizeUtf8(bytes);  // a charset nobody knows: keep what is readable
}

struct Disposition {
  bool attachment = false;
  std::string filename;
};

Disposition ReadDisposition(const mime::Entity& e) {
  Disposition d;
  std::optional<std::string_view> field = e.header.Get("Content-Disposition");
  if (!field) return d;
  base::Result<mime::MediaType> parsed = mime::ParseMediaType(*field);
  if (!parsed) return d;  // unreadable: treated as inline, as RFC 2183 2.8 allows
  d.attachment = parsed->type == "attachment";
  if (auto f = parsed->params.find("filename"); f != parsed->params.end()) d.filename = f->second;
  return d;
}

// Names are shown on one line of their own: RFC 2047 words decoded, control characters (a line
// break could forge a line of the prompt) turned into blanks.
std::string ShownName(std::string name) {
  if (name.empty()) return "unnamed";
  mime::WordDecodeOptions options;
  options.convert = IconvConverter;
  options.unknown_charset = mime::WordDecodeOptions::Unknown::kKeepWord;
  std::string decoded = mime::SanitizeUtf8(mime::DecodeWords(name, options));
  for (char& c : decoded) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return decoded.empty() ? "unnamed" : decoded;
}

void AttachmentLine(Writer& w, const std::string& filename, std::string_view media_type,
                    std::size_t size) {
  w.EnsureLineStart();
  w.out += "[attachment: ";
  w.out += ShownName(filename);
  w.out += ", ";
  w.out += media_type.empty() ? "application/octet-stream" : media_type;
  w.out += ", ";
  w.out += std::to_string(size);
  w.out += " bytes]";
  w.out += w.eol;
}

void Render(Writer& w, const mime::Entity& e) {
  const mime::TransferEncoding te =
      mime::ParseTransferEncoding(e.header.Get("Content-Transfer-Encoding").value_or(""));
  const bool multipart = e.media_type.rfind("multipart/", 0) == 0;
  if (multipart && !e.parts.empty()) {
    for (const mime::Entity& part : e.parts) Render(w, part);
    return;
  }
  const Disposition disposition = ReadDisposition(e);
  std::string filename = disposition.filename;
  if (filename.empty()) {
    if (auto n = e.params.find("name"); n != e.params.end()) filename = n->second;
  }
  const bool text = e.error.empty() && e.media_type.rfind("text/", 0) == 0 &&
                    !disposition.attachment && te != mime::TransferEncoding::kUUEncode;
  if (!text) {
    // A multipart that could not be split, a part whose header or type cannot be read, and
    // every non-text part: named, not shown.
    AttachmentLine(w, filename, e.media_type, DecodedSize(e, te));
    return;
  }
  std::string content = TextAsUtf8(e, DecodedBody(e, te));
  if (content.empty()) return;
  w.EnsureLineStart();
  w.out += content;
}

}  // namespace

std::string PrepareEmailContent(std::string_view rawMessage) {
  // A message exported from an mbox file starts with the separator line "From sender date"
  // (RFC 4155), which no header field looks like; it is kept as part of the header block but
  // not read as a field.
  size_t envelope = 0;
  if (rawMessage.starts_with("From ")) {
    size_t eol = rawMessage.find('\n');
    envelope = eol == std::string_view::npos ? rawMessage.size() : eol + 1;
  }
  const std::string_view message = rawMessage.substr(envelope);
  base::Result<mime::HeaderBlock> block = mime::ReadHeader(message);
  if (!block) return std::string(rawMessage);
  const mime::Header& header = block->header;
  // RFC 2045 4: without MIME-Version a message is plain RFC 822 text; a Content-Type alone is
  // taken as MIME too, as mail clients do.
  if (!header.Get("MIME-Version") && !header.Get("Content-Type")) return std::string(rawMessage);

  base::Result<mime::Entity> entity = mime::ReadMessage(message);
  if (!entity || entity->media_type.empty()) return std::string(rawMessage);

  Writer w;
  std::string_view head = rawMessage.substr(0, envelope + block->body_offset);
  w.eol = head.ends_with("\r\n") ? "\r\n" : "\n";
  w.out.reserve(rawMessage.size() < (1u << 20) ? rawMessage.size() : (1u << 20));
  w.out += head;
  Render(w, *entity);
  return std::move(w.out);
}

}  // namespace ai
