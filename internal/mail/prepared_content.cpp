#include "internal/mail/prepared_content.h"

#include <optional>

#include "internal/base/result.h"
#include "internal/mail/charset_policy.h"
#include "internal/mail/walk.h"
#include "internal/mime/charset.h"
#include "internal/mime/media_type.h"
#include "internal/mime/rfc2047.h"

namespace mail {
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

// The file name a part gives itself: Content-Disposition's filename, else Content-Type's name.
std::string FileName(const Entity& e) {
  if (std::optional<std::string_view> field = e.header.Get("Content-Disposition")) {
    // An unreadable disposition names nothing, as RFC 2183 2.8 lets a reader treat it as inline.
    base::Result<mime::MediaType> parsed = mime::ParseMediaType(*field);
    if (parsed) {
      if (auto f = parsed->params.find("filename"); f != parsed->params.end()) return f->second;
    }
  }
  if (auto n = e.type.params.find("name"); n != e.type.params.end()) return n->second;
  return std::string();
}

// Names are shown on one line of their own: raw 8-bit bytes read by the charset policy, RFC 2047
// words decoded, control characters (a line break could forge a line of the prompt) turned into
// blanks.
std::string ShownName(const std::string& name) {
  if (name.empty()) return "unnamed";
  mime::WordDecodeOptions options;
  options.convert = IconvConverter;
  options.unknown_charset = mime::WordDecodeOptions::Unknown::kKeepWord;
  std::string decoded = mime::SanitizeUtf8(mime::DecodeWords(UndeclaredAsUtf8(name), options));
  for (char& c : decoded) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return decoded.empty() ? "unnamed" : decoded;
}

void AttachmentLine(Writer& w, const Entity& e) {
  w.EnsureLineStart();
  w.out += "[attachment: ";
  w.out += ShownName(FileName(e));
  w.out += ", ";
  w.out += e.type.type.empty() ? "application/octet-stream" : e.type.type;
  w.out += ", ";
  w.out += std::to_string(DecodedSize(e));
  w.out += " bytes]";
  w.out += w.eol;
}

void Render(Writer& w, const Entity& e);

// The alternative a person reads: the first holding a plain-text part, else the first holding an
// HTML one (the quote's choice, walk.h). nullptr when no alternative holds either.
const Entity* ChosenAlternative(const Entity& alternative) {
  const Entity* html = nullptr;
  for (const Entity& part : alternative.parts) {
    ReadableText found = FindReadableText({&part, 1});
    if (found.plain()) return &part;
    if (found.part != nullptr && html == nullptr) html = &part;
  }
  return html;
}

void Render(Writer& w, const Entity& e) {
  if (e.multipart() && !e.attachment && !e.parts.empty()) {
    if (e.type.type == "multipart/alternative") {
      if (const Entity* chosen = ChosenAlternative(e)) {
        Render(w, *chosen);
        return;
      }
    }
    for (const Entity& part : e.parts) Render(w, part);
    return;
  }
  // A multipart that could not be split, a part whose header or type cannot be read, and every
  // part that is not text: named, not shown.
  std::optional<std::string> text;
  if (e.fault == Entity::Fault::kNone && e.type.type.starts_with("text/") && !e.attachment) {
    if (base::Result<std::string> decoded = DecodedText(e)) text = std::move(*decoded);
  }
  if (!text) {
    AttachmentLine(w, e);
  } else if (!text->empty()) {
    w.EnsureLineStart();
    w.out += *text;
  }
}

}  // namespace

std::string PrepareEmailContent(std::string_view rawMessage) {
  // A message exported from an mbox file starts with the separator line "From sender date"
  // (RFC 4155), which no header field looks like; it is kept as part of the header block but
  // not read as a field.
  const std::string_view message = skipMboxFromLine(rawMessage);
  base::Result<Entity> entity = ReadMessage(message);
  if (!entity) return UndeclaredMessageAsUtf8(rawMessage);
  // RFC 2045 4: without MIME-Version a message is plain RFC 822 text; a Content-Type alone is
  // taken as MIME too, as mail clients do.
  if (!entity->header.Get("MIME-Version") && !entity->header.Get("Content-Type")) {
    return UndeclaredMessageAsUtf8(rawMessage);
  }
  if (entity->type.type.empty()) return UndeclaredMessageAsUtf8(rawMessage);

  Writer w;
  const std::string_view head = rawMessage.substr(0, rawMessage.size() - entity->body.size());
  w.eol = head.ends_with("\r\n") ? "\r\n" : "\n";
  w.out.reserve(rawMessage.size() < (1u << 20) ? rawMessage.size() : (1u << 20));
  w.out += HeaderBlockAsUtf8(head);
  Render(w, *entity);
  return std::move(w.out);
}

}  // namespace mail
