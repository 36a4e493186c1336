#include "internal/mail/walk.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/unicode.h"
#include "internal/mail/charset_policy.h"
#include "internal/mime/multipart.h"
#include "internal/mime/transfer.h"

namespace mail {
namespace {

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

// The type of an entity from its first Content-Type field. Without one, or with an empty one,
// the RFC 2046 default: text/plain, or message/rfc822 inside multipart/digest (5.1.5). A type
// that cannot be read at all leaves the type empty, and the entity is not looked into.
void SetMediaType(Entity& e, bool in_digest) {
  std::optional<std::string_view> value = e.header.Get("Content-Type");
  if (!value || value->empty()) {  // field values come trimmed
    e.type = mime::MediaType{in_digest ? "message/rfc822" : "text/plain", {}};
    return;
  }
  base::Result<mime::MediaType> type = ReadMediaType(*value);
  if (!type) {
    e.fault = Entity::Fault::kContentType;
    e.error = "invalid Content-Type: " + type.error().message;
    return;
  }
  e.type = std::move(*type);
}

void ReadParts(Entity& e, int depth) {
  auto boundary = e.type.params.find("boundary");
  if (boundary == e.type.params.end() || boundary->second.empty()) {
    e.fault = Entity::Fault::kNoBoundary;
    e.error = "multipart without boundary";
    return;
  }
  if (depth >= kMaxMultipartDepth) {
    e.fault = Entity::Fault::kTooDeep;
    e.error = "multipart nesting too deep";
    return;
  }
  const bool digest = e.type.type == "multipart/digest";
  mime::MultipartReader reader(e.body, boundary->second);
  while (true) {
    base::Result<std::optional<mime::Part>> next = reader.Next();
    if (!next) {
      if (!reader.header_failed()) {  // no delimiter at all, or cut off before the closing one
        e.fault = Entity::Fault::kStructure;
        e.error = next.error().message;
        return;
      }
      // A part whose header cannot be read: kept as a leaf, and reading goes on after it.
      Entity bad;
      bad.raw = reader.last_raw();
      bad.body = bad.raw;
      bad.fault = Entity::Fault::kHeader;
      bad.error = next.error().message;
      e.parts.push_back(std::move(bad));
      continue;
    }
    if (!next->has_value()) return;
    mime::Part& part = **next;
    Entity child;
    child.header = std::move(part.header);
    child.raw = part.raw;
    child.body = part.body;
    child.truncated = !part.terminated;
    SetMediaType(child, digest);
    child.attachment = IsAttachment(child.header, false);
    if (child.fault == Entity::Fault::kNone && child.multipart()) ReadParts(child, depth + 1);
    e.parts.push_back(std::move(child));
  }
}

std::string Decoded(const mime::Header& header, std::string_view body) {
  switch (mime::ParseTransferEncoding(header.Get("Content-Transfer-Encoding").value_or(""))) {
    case mime::TransferEncoding::kQuotedPrintable:
      return mime::DecodeQuotedPrintable(body);
    case mime::TransferEncoding::kBase64:
      return mime::DecodeBase64(body);
    case mime::TransferEncoding::kIdentity:
    case mime::TransferEncoding::kUUEncode:
      break;
  }
  return std::string(body);
}

struct Search {
  const FaultSeen& fault_seen;
  ReadableText plain;
  ReadableText html;

  void Seen(const Entity& e) const {
    if (fault_seen) fault_seen(e);
  }

  void Visit(std::span<const Entity> entities) {
    for (const Entity& e : entities) {
      if (plain.part != nullptr) return;
      if (e.attachment) continue;
      switch (e.fault) {
        case Entity::Fault::kHeader:
        case Entity::Fault::kNoBoundary:
        case Entity::Fault::kTooDeep:
          Seen(e);
          continue;
        case Entity::Fault::kContentType:
          continue;
        case Entity::Fault::kNone:
        case Entity::Fault::kStructure:
          break;
      }
      if (e.multipart()) {
        Visit(e.parts);
        if (plain.part == nullptr && e.fault == Entity::Fault::kStructure) Seen(e);
        continue;
      }
      const bool is_plain = e.type.type == "text/plain";
      if (!is_plain && (e.type.type != "text/html" || html.part != nullptr)) continue;
      base::Result<std::string> text = DecodedText(e);
      if (!text || base::TrimUnicodeSpace(*text).empty()) continue;
      (is_plain ? plain : html) = ReadableText{&e, std::move(*text)};
    }
  }
};

}  // namespace

std::string_view skipMboxFromLine(std::string_view raw) {
  if (!raw.starts_with("From ")) return raw;
  size_t eol = raw.find('\n');
  return eol == std::string_view::npos ? std::string_view() : raw.substr(eol + 1);
}

bool IsAttachment(const mime::Header& header, bool whole_message) {
  if (IsAttachmentDisposition(header)) return true;
  if (whole_message) return false;
  std::optional<std::string_view> disposition = header.Get("Content-Disposition");
  if (disposition && HasParameter(*disposition, "filename")) return true;
  std::optional<std::string_view> content_type = header.Get("Content-Type");
  return content_type && HasParameter(*content_type, "name");
}

base::Result<mime::HeaderBlock> ReadMessageHeader(std::string_view message) {
  return mime::ReadHeader(message, mime::ReadHeaderOptions{.join_lost_folds = true});
}

base::Result<mime::MediaType> ReadMediaType(std::string_view value) {
  base::Result<mime::MediaType> strict = mime::ParseMediaType(value);
  if (strict) return strict;
  std::optional<mime::MediaType> lenient = ReadMediaTypeLeniently(value);
  if (lenient) return std::move(*lenient);
  return strict.error();
}

base::Result<Entity> ReadMessage(std::string_view message) {
  base::Result<mime::HeaderBlock> block = ReadMessageHeader(message);
  if (!block) return block.error();
  Entity top;
  top.header = std::move(block->header);
  top.raw = message;
  top.body = message.substr(block->body_offset);
  SetMediaType(top, false);
  top.attachment = IsAttachment(top.header, true);
  if (top.fault == Entity::Fault::kNone && top.multipart()) ReadParts(top, 0);
  return top;
}

Entity ReadMultipart(std::string_view body, const mime::MediaType& type) {
  Entity e;
  e.raw = body;
  e.body = body;
  e.type = type;
  ReadParts(e, 0);
  return e;
}

base::Result<std::string> DecodedText(const Entity& e) {
  std::optional<std::string_view> cte = e.header.Get("Content-Transfer-Encoding");
  if (cte && mime::ParseTransferEncoding(*cte) == mime::TransferEncoding::kUUEncode) {
    return base::Error{"unsupported Content-Transfer-Encoding: " + std::string(*cte)};
  }
  auto charset = e.type.params.find("charset");
  return TextAsUtf8(Decoded(e.header, e.body),
                    charset == e.type.params.end() ? std::string_view() : charset->second);
}

std::size_t DecodedSize(const Entity& e) {
  std::optional<std::string_view> cte = e.header.Get("Content-Transfer-Encoding");
  if (cte && mime::ParseTransferEncoding(*cte) == mime::TransferEncoding::kBase64) {
    return mime::Base64DecodedSize(e.body);
  }
  return Decoded(e.header, e.body).size();
}

ReadableText FindReadableText(std::span<const Entity> parts, const FaultSeen& fault_seen) {
  Search search{fault_seen, {}, {}};
  search.Visit(parts);
  if (search.plain.part != nullptr) return std::move(search.plain);
  return std::move(search.html);
}

}  // namespace mail
