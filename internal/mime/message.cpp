/*
 * Builds the entity tree of a message by recursion. ReadMessage reads the top header, SetMediaType
 * derives the type from it, and ReadParts splits a multipart body and treats each readable part
 * the same way. The order matters: ReadParts needs the type and boundary that SetMediaType stores,
 * and is skipped when that step left an error.
 */
#include "internal/mime/message.h"

#include <optional>

#include "internal/mime/media_type.h"
#include "internal/mime/multipart.h"

namespace mime {
namespace {

void SetMediaType(Entity& e, bool in_digest) {
  std::optional<std::string_view> ct = e.header.Get("Content-Type");
  e.has_content_type = ct.has_value();
  if (!ct) {
    e.media_type = in_digest ? "message/rfc822" : "text/plain";  // RFC 2046 5.1.5, 5.1.1
    return;
  }
  base::Result<MediaType> parsed = ParseMediaType(*ct);
  if (!parsed) {
    e.error = "invalid Content-Type: " + parsed.error().message;
    return;
  }
  e.media_type = std::move(parsed->type);
  e.params = std::move(parsed->params);
}

void ReadParts(Entity& e, int depth, const ReadMessageOptions& options) {
  if (e.media_type.rfind("multipart/", 0) != 0) return;
  // The top entity has depth 0, so a max_depth of 3 opens multiparts at depths 0 to 2 and keeps
  // one at depth 3 as a leaf.
  if (depth >= options.max_depth) {
    e.error = "multipart nesting too deep";
    return;
  }
  auto boundary = e.params.find("boundary");
  if (boundary == e.params.end() || boundary->second.empty()) {
    e.error = "multipart without boundary";
    return;
  }
  const bool digest = e.media_type == "multipart/digest";
  MultipartReader reader(e.body, boundary->second);
  while (true) {
    base::Result<std::optional<Part>> next = reader.Next();
    if (!next) {
      if (!reader.header_failed()) {  // no delimiter at all, or cut off before the closing one
        e.error = next.error().message;
        return;
      }
      // A part whose header cannot be read: kept as a leaf, and reading goes on after it.
      Entity bad;
      // Must be read before the next call of Next, which clears both last_raw and header_failed.
      bad.raw = reader.last_raw();
      bad.body = bad.raw;
      bad.error = next.error().message;
      e.parts.push_back(std::move(bad));
      continue;
    }
    if (!next->has_value()) return;
    Part& part = **next;
    Entity child;
    child.header = std::move(part.header);
    child.raw = part.raw;
    child.body = part.body;
    // After an unterminated part the following Next fails, so the parent gets its own error with
    // this child already kept.
    child.truncated = !part.terminated;
    SetMediaType(child, digest);
    if (child.error.empty()) ReadParts(child, depth + 1, options);
    e.parts.push_back(std::move(child));
  }
}

}  // namespace

base::Result<Entity> ReadMessage(std::string_view raw, const ReadMessageOptions& options) {
  base::Result<HeaderBlock> block = ReadHeader(raw);
  if (!block) return block.error();
  Entity top;
  top.header = std::move(block->header);
  top.raw = raw;
  top.body = raw.substr(block->body_offset);
  SetMediaType(top, false);
  if (top.error.empty()) ReadParts(top, 0, options);
  return top;
}

}  // namespace mime
