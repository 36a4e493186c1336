// Command writing: tags, and the one place that decides how an argument travels (atom, quoted
// string or literal, RFC 3501 section 4) and how literals are announced (LITERAL+ / LITERAL-,
// RFC 7888, or synchronising). Text from outside (a Message-ID, a mailbox name, a password) can
// only ever become one complete quoted string or literal, never command syntax. Also sequence
// sets; mailbox names are encoded by utf7.h. Pure; CommandWriter is a value used by one thread at
// a time (the session, under its lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace imap {

// One argument of a command, made by one of the factories.
class Arg {
 public:
  enum class Kind { kRaw, kString, kLiteral };

  // Command syntax written by this program, sent verbatim: "UNSEEN", "(\\Draft)",
  // "+FLAGS.SILENT", a SequenceSet. Never for text from outside. Must not hold CR, LF or NUL.
  static Arg Raw(std::string text);
  // An astring: an atom when every byte is an ATOM-CHAR (and it is not empty or "NIL"), else a
  // quoted string when it is 7-bit printable text of at most kMaxQuoted bytes, else a literal.
  static Arg String(std::string text);
  // Always a literal (the message of APPEND).
  static Arg Literal(std::string bytes);
  // A mailbox name given in UTF-8: EncodeMailboxName (utf7.h), then as String.
  static Arg Mailbox(std::string_view utf8);
  static Arg Number(uint64_t n);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Arg(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Longest string sent as a quoted string; longer ones go as literals.
inline constexpr size_t kMaxQuoted = 1024;
// The largest literal that LITERAL- lets go without waiting (RFC 7888 section 4).
inline constexpr size_t kLiteralMinusMax = 4096;

enum class LiteralMode {
  kSynchronizing,  // {n}: wait for "+" before the bytes
  kLiteralMinus,   // {n+} up to 4096 bytes, {n} above
  kLiteralPlus,    // {n+} always
};

// LITERAL+ wins over LITERAL-; neither gives synchronising literals. Names in any case.
LiteralMode LiteralModeFor(const std::vector<std::string>& capabilities);

// A piece of a command on the wire: send `bytes`; then, when `wait_for_continuation` is set,
// read responses until the server's "+" before sending the next segment (a tagged NO/BAD instead
// ends the command). The last segment ends with CRLF and never waits.
struct Segment {
  std::string bytes;
  bool wait_for_continuation = false;

  bool operator==(const Segment&) const = default;
};

struct Command {
  std::string tag;
  std::vector<Segment> segments;

  // All segments joined: the bytes the server receives.
  std::string Bytes() const;
};

class CommandWriter {
 public:
  void SetLiteralMode(LiteralMode mode) { mode_ = mode; }
  LiteralMode literal_mode() const { return mode_; }

  // "A0001", "A0002", ... (more digits after A9999).
  std::string NextTag();

  // `tag` SP `name` {SP arg} CRLF, cut into segments at synchronising literals. `name` is the
  // command word(s), e.g. "UID FETCH": letters, digits, '.', '-' and single blanks. Fails with
  // "imap: invalid command name", "imap: empty raw argument" or
  // "imap: raw argument holds a line break or NUL"; no tag is used up then.
  base::Result<Command> Build(std::string_view name, const std::vector<Arg>& args);

 private:
  LiteralMode mode_ = LiteralMode::kSynchronizing;
  uint64_t next_tag_ = 1;
};

// The numbers sorted ascending, duplicates and zero removed, runs written first:last,
// comma-separated: {5,1,2,3,9,8} -> "1:3,5,8:9". Empty for no numbers.
std::string SequenceSet(std::vector<uint32_t> numbers);

}  // namespace imap
