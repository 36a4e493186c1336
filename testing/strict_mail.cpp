/*
 * Checks a raw mail message for format faults, and decodes its body or one header field.
 * CheckStrictMessage goes from cheap to costly: CrlfLines splits the bytes, a loop checks line
 * lengths and header bytes, the MIME reader supplies the fields and the transfer encoding, and
 * RunPython hands the message to Python's email package. The first fault ends the check, so a
 * later stage sees input that passed the earlier ones. DecodedBody and DecodedField run none of
 * these checks: they parse the header again and decode what they need. No state is kept between
 * calls.
 */
#include "testing/strict_mail.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/mime/header.h"
#include "internal/mime/media_type.h"
#include "internal/mime/rfc2047.h"
#include "internal/mime/transfer.h"
#include "testing/process.h"

namespace testsupport {
namespace {

// The three limits count a line without its CR LF, which CrlfLines has already removed. The fault
// texts below spell the numbers out, so a changed limit needs its text changed too.
constexpr std::size_t kMaxLine = 998;
constexpr std::size_t kMaxHeaderLine = 78;
constexpr std::size_t kMaxQuotedPrintableLine = 76;
constexpr char kPython[] = "/usr/bin/python3";

// Parses the message from standard input with the modern policy and prints one line per defect:
// of the message and of each part, and of each header value as the policy parsed it (an encoded
// word it could not decode, a malformed address or msg-id), or the exception that parsing raised.
// Exit 0 either way; the output is the verdict.
constexpr char kPythonCheck[] = R"(
import sys, email.parser, email.policy
msg = email.parser.BytesParser(policy=email.policy.default).parsebytes(sys.stdin.buffer.read())
for part in msg.walk():
    for d in part.defects:
        print('part %s: %s: %s' % (part.get_content_type(), type(d).__name__, d))
    for name in part.keys():
        try:
            values = part.get_all(name)
        except Exception as e:
            print('field %s: unparseable: %s: %s' % (name, type(e).__name__, e))
            continue
        for value in values:
            for d in getattr(value, 'defects', ()):
                print('field %s: %s: %s' % (name, type(d).__name__, d))
    if not part.is_multipart():
        try:
            part.get_content()
        except Exception as e:
            print('part %s: content: %s' % (part.get_content_type(), e))
)";

// Problems with the checker itself, such as a missing interpreter, get the same error kind as a
// bad message; just the text tells them apart.
base::Error Fault(std::string message) {
  return base::MakeError(base::ErrorKind::kInvalidInput, std::move(message));
}

// The lines of `raw` split at CR LF; a CR or LF that is not part of a pair is a fault.
base::Result<std::vector<std::string_view>> CrlfLines(std::string_view raw) {
  // The views point into `raw`, which must outlive them. "a\r\n\r\nb" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // An LF that follows a CR is skipped by the extra step at the end of the loop, so one met here
    // has no CR before it.
    if (raw[i] == '\n') return Fault("bare LF at offset " + std::to_string(i));
    if (raw[i] != '\r') continue;
    // The bounds test comes first: a CR as the last byte has no successor to read.
    if (i + 1 >= raw.size() || raw[i + 1] != '\n') {
      return Fault("bare CR at offset " + std::to_string(i));
    }
    lines.push_back(raw.substr(start, i - start));
    start = i + 2;
    ++i;
  }
  // Whatever follows the last CR LF counts as a line, even when empty: "a\r\n" gives "a" and "".
  lines.push_back(raw.substr(start));
  return lines;
}

bool HasEightBit(std::string_view text) {
  for (char c : text) {
    // Where plain char is signed, 0xC3 would compare as -61 and pass for ASCII without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

base::Status RunPython(std::string_view raw) {
  if (::access(kPython, X_OK) != 0) {
    return Fault(std::string("python3: ") + kPython + " is missing (scripts/setup installs it)");
  }
  std::string path = (std::filesystem::temp_directory_path() / "strict-mail-XXXXXX").string();
  // mkstemp overwrites the X's inside `path` with the name it chose, so `path` names the file from
  // here on and every later return has to remove it first.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return Fault("python3: cannot create a temporary file");
  ::close(fd);
  {
    // The inner block closes the stream before the child starts; otherwise Python could read a
    // file whose end is still in the buffer.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(raw.data(), static_cast<std::streamsize>(raw.size()));
    if (!out) {
      std::filesystem::remove(path);
      return Fault("python3: cannot write " + path);
    }
  }
  SpawnOptions options;
  options.stdin_path = path;
  // No user site packages and no PYTHON* variables: the standard library as Debian ships it.
  base::Result<ChildProcess> child =
      ChildProcess::Start(kPython, {"-I", "-c", kPythonCheck}, options);
  if (!child) {
    std::filesystem::remove(path);
    return Fault("python3: " + child.error().message);
  }
  const std::optional<ExitStatus> status = child->Wait(std::chrono::seconds(30));
  std::filesystem::remove(path);
  if (!status) return Fault("python3: still running after 30 s");
  // The script exits 0 even when it finds defects, so another status means that Python itself
  // failed; its standard error says why.
  if (*status != ExitStatus::Exited(0)) {
    return Fault("python3: " + ToString(*status) + ": " + child->err());
  }
  if (!child->out().empty()) return Fault("python email: " + child->out());
  return base::Ok();
}

}  // namespace

// The order of the checks decides which fault is named when a message has several.
base::Status CheckStrictMessage(std::string_view raw) {
  base::Result<std::vector<std::string_view>> lines = CrlfLines(raw);
  if (!lines) return lines.error();
  bool in_header = true;
  std::size_t header_lines = 0;
  for (std::size_t n = 0; n < lines->size(); ++n) {
    const std::string_view line = (*lines)[n];
    if (line.size() > kMaxLine) {
      return Fault("line " + std::to_string(n + 1) + " has " + std::to_string(line.size()) +
                   " octets (over 998)");
    }
    // Past the empty line the length limit above is the one rule of this loop that still applies;
    // 8-bit body bytes are judged later, against the transfer encoding.
    if (!in_header) continue;
    if (line.empty()) {
      in_header = false;
      // The index of the empty line, which is also the number of header lines before it.
      header_lines = n;
      continue;
    }
    if (line.size() > kMaxHeaderLine) {
      return Fault("header line " + std::to_string(n + 1) + " has " + std::to_string(line.size()) +
                   " characters (over 78): \"" + std::string(line) + "\"");
    }
    for (char ch : line) {
      // Unsigned for the comparison and for %02X as well: a negative char would print as
      // 0xFFFFFFC3 instead of 0xC3.
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", c);
        return Fault("header line " + std::to_string(n + 1) + " has a byte outside ASCII: " + hex);
      }
    }
  }
  if (in_header) return Fault("no empty line after the header");

  base::Result<mime::HeaderBlock> block = mime::ReadHeader(raw);
  if (!block) return Fault("unreadable header: " + block.error().message);
  const mime::Header& header = block->header;
  for (const char* name : {"Date", "From"}) {
    if (!header.Get(name)) return Fault(std::string("no ") + name + " field");
  }
  const std::optional<std::string_view> version = header.Get("MIME-Version");
  if (!version) return Fault("no MIME-Version field");
  if (*version != "1.0") return Fault("MIME-Version is not 1.0: " + std::string(*version));
  const std::optional<std::string_view> type = header.Get("Content-Type");
  if (!type) return Fault("no Content-Type field");
  // Parsed to learn whether it can be read; the media type itself is not used further.
  base::Result<mime::MediaType> media = mime::ParseMediaType(*type);
  if (!media) {
    return Fault("unreadable Content-Type \"" + std::string(*type) +
                 "\": " + media.error().message);
  }

  const std::string_view body = raw.substr(block->body_offset);
  // Lower-cased because encoding names ignore case; a missing field becomes the empty string,
  // reported as "none" below.
  const std::string cte = base::AsciiLower(header.Get("Content-Transfer-Encoding").value_or(""));
  // Quoted-printable and base64 are refused here too, since their encoded form is plain ASCII: a
  // raw 0xC3 under either label means the body was not encoded.
  if (HasEightBit(body) && cte != "8bit" && cte != "binary") {
    return Fault("body has 8-bit bytes without a Content-Transfer-Encoding that allows them (" +
                 (cte.empty() ? std::string("none") : cte) + ")");
  }
  if (cte == "quoted-printable") {
    for (std::size_t n = header_lines + 1; n < lines->size(); ++n) {
      if ((*lines)[n].size() > kMaxQuotedPrintableLine) {
        return Fault("quoted-printable body line " + std::to_string(n + 1) + " has " +
                     std::to_string((*lines)[n].size()) + " characters (over 76)");
      }
    }
  }
  // Last because it starts a process and waits up to 30 seconds for it.
  return RunPython(raw);
}

base::Result<std::string> DecodedBody(std::string_view raw) {
  base::Result<mime::HeaderBlock> block = mime::ReadHeader(raw);
  if (!block) return Fault("unreadable header: " + block.error().message);
  // A message without the field counts as text/plain, the MIME default, so it still has a single
  // body.
  const std::string_view type = block->header.Get("Content-Type").value_or("text/plain");
  if (base::AsciiLower(type).starts_with("multipart/")) {
    return Fault("a multipart message has no single body");
  }
  const std::string_view body = raw.substr(block->body_offset);
  const std::string_view cte = block->header.Get("Content-Transfer-Encoding").value_or("");
  switch (mime::ParseTransferEncoding(cte)) {
    case mime::TransferEncoding::kIdentity:
      return std::string(body);
    case mime::TransferEncoding::kQuotedPrintable:
      return mime::DecodeQuotedPrintable(body);
    case mime::TransferEncoding::kBase64:
      return mime::DecodeBase64(body);
    // Recognized by the parser but not decoded here; it leaves the switch for the error below.
    case mime::TransferEncoding::kUUEncode:
      break;
  }
  return Fault("unsupported Content-Transfer-Encoding: " + std::string(cte));
}

base::Result<std::string> DecodedField(std::string_view raw, std::string_view name) {
  base::Result<mime::HeaderBlock> block = mime::ReadHeader(raw);
  if (!block) return Fault("unreadable header: " + block.error().message);
  const std::optional<std::string_view> value = block->header.Get(name);
  if (!value) return Fault("no " + std::string(name) + " field");
  return mime::DecodeWords(*value);
}

}  // namespace testsupport
