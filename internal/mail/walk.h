// The MIME walk shared by the quote and the prepared model content: a message read into a tree of
// entities with the rules of this service (the first of two equal fields counts, a Content-Type
// is read as mail readers read it, a part with a file name is an attachment), and the search for
// the text a person reads. Reading is lenient below the top header, as a mail reader's must be: a
// part whose header or type cannot be read is kept as a leaf with the reason, a part cut off by
// the end of the message is kept as far as it goes. The tree borrows the input (every string_view
// points into it), which must outlive it. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/mime/header.h"
#include "internal/mime/media_type.h"

namespace mail {

// Multipart levels below the top that are read; deeper ones are a crafted message, not mail.
inline constexpr int kMaxMultipartDepth = 32;

struct Entity {
  // What kept an entity from being read as what it claims to be.
  enum class Fault {
    kNone,
    kHeader,       // its header cannot be read (a part only; a message's header fails ReadMessage)
    kContentType,  // not even "type/subtype" can be read from its Content-Type
    kNoBoundary,   // a multipart without a boundary parameter
    kTooDeep,      // a multipart below kMaxMultipartDepth levels: not read
    kStructure,    // a multipart without any delimiter, or cut off before its closing one
  };

  mime::Header header;
  std::string_view raw;   // the whole entity, header included
  std::string_view body;  // after the header, still transfer-encoded
  // Type lower-cased. Without a Content-Type field (or with an empty one) the RFC 2046 default:
  // text/plain, or message/rfc822 for a part of multipart/digest. Empty with kHeader and
  // kContentType.
  mime::MediaType type;
  bool attachment = false;  // IsAttachment, the top entity being the whole message
  Fault fault = Fault::kNone;
  std::string error;       // the reader's words for `fault`; empty with kNone
  bool truncated = false;  // the input ended inside this part, before its delimiter
  // The parts of a multipart, in order; with kStructure the parts read before the failure.
  std::vector<Entity> parts;

  bool multipart() const { return type.type.starts_with("multipart/"); }
};

// `raw` without a leading mbox separator line ("From " at the very start, RFC 4155): mail that
// was imported from an mbox file sometimes still carries it, and it is no header field.
std::string_view skipMboxFromLine(std::string_view raw);

// The header of `message` (after skipMboxFromLine), a folded line that lost its leading blank
// joined to its field as mail readers show it. Errors: those of mime::ReadHeader.
base::Result<mime::HeaderBlock> ReadMessageHeader(std::string_view message);

// A Content-Type value: by the RFC 2045 grammar, or where that refuses it as mail readers read it
// (Outlook's unquoted boundary=----=_NextPart_...). Errors: those of mime::ParseMediaType, when not
// even "type/subtype" can be read.
base::Result<mime::MediaType> ReadMediaType(std::string_view value);

// Whether an entity with `header` is a file rather than the message's text: declared an
// attachment, or (unless it is the whole message) carrying a file name in Content-Disposition or a
// name in Content-Type; a text file attached "inline", as Apple Mail and others do, is still a
// file.
bool IsAttachment(const mime::Header& header, bool whole_message);

// `message` (after skipMboxFromLine) as a tree. The top entity is an attachment only when its
// Content-Disposition says so: it is the whole message, and a file name does not make it any less
// the text. Fails only when the header cannot be read (the error of ReadMessageHeader).
base::Result<Entity> ReadMessage(std::string_view message);

// A multipart entity of type `type` (a multipart/ type) whose body is `body`, read into its
// parts, for a caller that has read the header itself. Without a boundary: kNoBoundary.
Entity ReadMultipart(std::string_view body, const mime::MediaType& type);

// The text of a text/* leaf: its transfer encoding decoded, its charset converted to UTF-8 by the
// charset policy (charset_policy.h). Error: "unsupported Content-Transfer-Encoding: <value>" for
// x-uuencode, which is recognised as not text.
base::Result<std::string> DecodedText(const Entity& e);

// The size of the leaf's content after its transfer encoding (an x-uuencode body as it is).
std::size_t DecodedSize(const Entity& e);

// What a person reads of a multipart: the first text/plain part that is not an attachment, found
// depth-first in the order of the parts, else the first such text/html part; a part whose text is
// blank (an empty plain alternative next to a full HTML one, as some senders produce) is passed
// over, so is one whose transfer encoding is not decoded.
struct ReadableText {
  const Entity* part = nullptr;  // into the searched tree; nullptr when there is none
  std::string text;              // DecodedText of `part`
  bool plain() const { return part != nullptr && part->type.type == "text/plain"; }
};

// Called for each entity the search passes over for a fault of kHeader, kNoBoundary, kTooDeep or
// kStructure (the last after the parts that were read), in the order met, up to the text found.
using FaultSeen = std::function<void(const Entity&)>;

ReadableText FindReadableText(std::span<const Entity> parts, const FaultSeen& fault_seen = {});

}  // namespace mail
