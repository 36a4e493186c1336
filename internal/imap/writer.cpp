/*
 * Turns a command name and its arguments into tagged segments ready to send. Build checks
 * everything first, then takes a tag and appends the arguments to a growing segment, choosing
 * atom, quoted string or literal for each string by its bytes. A literal that needs the server's
 * consent closes the current segment, and its bytes open the next one. The literal mode and the
 * tag counter are the state kept between commands, so the mode has to be set before the Build it
 * should affect.
 */
#include "internal/imap/writer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/imap/utf7.h"

namespace imap {
namespace {

using base::EqualsIgnoreCase;

// RFC 3501 ATOM-CHAR: any CHAR except atom-specials ( ) { SP CTL % * " \ ].
bool IsCommandAtomChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
      return false;
    default:
      return true;
  }
}

// There is no length limit here: a string of atom characters stays an atom even beyond kMaxQuoted.
bool IsAtomSafe(std::string_view s) {
  // NIL as an atom could be read as the NIL of an nstring; it goes quoted.
  if (s.empty() || EqualsIgnoreCase(s, "NIL")) return false;
  return std::all_of(s.begin(), s.end(), IsCommandAtomChar);
}

bool IsQuotable(std::string_view s) {
  // The limit counts bytes before escaping; 1024 quote characters still pass and become 2050 bytes
  // on the wire.
  if (s.size() > kMaxQuoted) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E;
  });
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

bool ValidCommandName(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  // Any non-blank start value works, since a leading blank has already been refused.
  char prev = 'x';
  for (char c : name) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
    if (!word && !(c == ' ' && prev != ' ')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

Arg Arg::Raw(std::string text) { return Arg(Kind::kRaw, std::move(text)); }
Arg Arg::String(std::string text) { return Arg(Kind::kString, std::move(text)); }
Arg Arg::Literal(std::string bytes) { return Arg(Kind::kLiteral, std::move(bytes)); }
// The encoded name is printable ASCII, so it becomes a literal only when it is longer than
// kMaxQuoted and not an atom.
Arg Arg::Mailbox(std::string_view utf8) { return Arg(Kind::kString, EncodeMailboxName(utf8)); }
Arg Arg::Number(uint64_t n) { return Arg(Kind::kRaw, std::to_string(n)); }

LiteralMode LiteralModeFor(const std::vector<std::string>& capabilities) {
  bool minus = false;
  for (const std::string& c : capabilities) {
    if (EqualsIgnoreCase(c, "LITERAL+")) return LiteralMode::kLiteralPlus;
    // Only noted, because LITERAL+ may still follow in the list.
    if (EqualsIgnoreCase(c, "LITERAL-")) minus = true;
  }
  return minus ? LiteralMode::kLiteralMinus : LiteralMode::kSynchronizing;
}

std::string Command::Bytes() const {
  std::string out;
  for (const Segment& s : segments) out += s.bytes;
  return out;
}

std::string CommandWriter::NextTag() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "A%04llu", static_cast<unsigned long long>(next_tag_++));
  return buf;
}

base::Result<Command> CommandWriter::Build(std::string_view name, const std::vector<Arg>& args) {
  if (!ValidCommandName(name))
    return base::MakeError(base::ErrorKind::kInvalidInput, "imap: invalid command name");
  // Only raw text is checked, since it is copied verbatim; the other kinds are quoted or
  // length-prefixed as needed. This runs before NextTag so that a refusal leaves the counter
  // alone.
  for (const Arg& a : args) {
    if (a.kind() != Arg::Kind::kRaw) continue;
    if (a.text().empty())
      return base::MakeError(base::ErrorKind::kInvalidInput, "imap: empty raw argument");
    if (a.text().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::MakeError(base::ErrorKind::kInvalidInput,
                             "imap: raw argument holds a line break or NUL");
    }
  }

  Command cmd;
  cmd.tag = NextTag();
  std::string cur = cmd.tag;
  cur += ' ';
  cur += name;
  // The count is in bytes. With "+" the bytes follow in the same segment; without it the segment
  // ends right after the announcement.
  const auto append_literal = [&](const std::string& bytes) {
    const size_t n = bytes.size();
    const bool plus = mode_ == LiteralMode::kLiteralPlus ||
                      (mode_ == LiteralMode::kLiteralMinus && n <= kLiteralMinusMax);
    cur += '{';
    cur += std::to_string(n);
    if (plus) cur += '+';
    cur += "}\r\n";
    if (!plus) {
      cmd.segments.push_back(Segment{std::move(cur), true});
      // A moved-from string has unspecified contents, so it is cleared before the literal's bytes
      // are added.
      cur.clear();
    }
    cur += bytes;
  };
  for (const Arg& a : args) {
    cur += ' ';
    switch (a.kind()) {
      case Arg::Kind::kRaw:
        cur += a.text();
        break;
      case Arg::Kind::kString:
        if (IsAtomSafe(a.text())) {
          cur += a.text();
        } else if (IsQuotable(a.text())) {
          AppendQuoted(cur, a.text());
        } else {
          append_literal(a.text());
        }
        break;
      case Arg::Kind::kLiteral:
        append_literal(a.text());
        break;
    }
  }
  cur += "\r\n";
  cmd.segments.push_back(Segment{std::move(cur), false});
  return cmd;
}

std::string SequenceSet(std::vector<uint32_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  // unique drops only adjacent duplicates and so relies on the sort; after it at most one zero is
  // left, at the front. {8,0,7,7} becomes {0,7,8} and is written "7:8".
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::string out;
  size_t i = 0;
  if (!numbers.empty() && numbers[0] == 0) i = 1;
  while (i < numbers.size()) {
    // j moves to the last number of the run that starts at i. The + 1 wraps to 0 at 4294967295,
    // but that value can only be the last one, so it is never compared.
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(numbers[i]);
    if (j > i) {
      out += ':';
      out += std::to_string(numbers[j]);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace imap
