#include "internal/imap/parser.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace imap {
namespace {

constexpr size_t kSnippetBytes = 40;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Atom characters of responses. RFC 3501 excludes "%", "*", "\" and "]" from ATOM-CHAR, but
// flags (\Seen, \*), mailbox names sent as atoms and astrings need them; 8-bit bytes are taken
// because some servers send raw UTF-8 mailbox names unquoted.
bool IsAtomChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return false;
  return c != '(' && c != ')' && c != '{' && c != '"';
}

// The characters of a response name, status word or tag: atom characters without brackets, so
// that "OK[ALERT]" splits into the word and the code.
bool IsWordChar(char c) { return IsAtomChar(c) && c != '[' && c != ']'; }

std::string Escape(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u >= 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

Status ParseStatusWord(std::string_view upper) {
  if (upper == "OK") return Status::kOk;
  if (upper == "NO") return Status::kNo;
  if (upper == "BAD") return Status::kBad;
  if (upper == "PREAUTH") return Status::kPreauth;
  if (upper == "BYE") return Status::kBye;
  return Status::kNone;
}

// Digits to a number; false when the value does not fit in 64 bits.
bool ToNumber(std::string_view digits, uint64_t& value) {
  value = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

class Parser {
 public:
  Parser(std::string_view in, const ParseLimits& limits) : in_(in), limits_(limits) {}

  base::Result<Response> Run() {
    Response r;
    if (!ParseResponseInto(r))
      return base::MakeError(base::ErrorKind::kProtocol, std::move(error_));
    return r;
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return AtEnd() ? '\0' : in_[pos_]; }
  bool AtLineEnd() const {
    if (AtEnd()) return true;
    if (in_[pos_] == '\n') return true;
    return in_[pos_] == '\r' && (pos_ + 1 >= in_.size() || in_[pos_ + 1] == '\n');
  }
  // Consumes CRLF or LF (or a CR that ends the bytes); false when neither is there.
  bool SkipLineBreak() {
    if (Peek() == '\r' && (pos_ + 1 == in_.size() || in_[pos_ + 1] == '\n')) {
      pos_ = std::min(pos_ + 2, in_.size());
      return true;
    }
    if (Peek() == '\n') {
      ++pos_;
      return true;
    }
    return false;
  }
  void SkipSpaces() {
    while (Peek() == ' ') ++pos_;
  }

  bool Fail(std::string_view what) {
    std::string snippet = Escape(in_.substr(0, kSnippetBytes));
    if (in_.size() > kSnippetBytes) snippet += "...";
    error_ = "imap: malformed response: ";
    error_ += what;
    error_ += " at byte ";
    error_ += std::to_string(pos_);
    error_ += " in: ";
    error_ += snippet;
    return false;
  }

  std::string_view ReadWhile(bool (*pred)(char)) {
    const size_t start = pos_;
    while (!AtEnd() && pred(in_[pos_])) ++pos_;
    return in_.substr(start, pos_ - start);
  }

  std::string_view ReadText() {
    const size_t start = pos_;
    while (!AtLineEnd()) ++pos_;
    return in_.substr(start, pos_ - start);
  }

  // After the last token (where AtLineEnd holds): the line end, then nothing.
  bool ExpectEnd() {
    SkipLineBreak();
    if (!AtEnd()) return Fail("unexpected data after the end of the response");
    return true;
  }

  bool ParseResponseInto(Response& r) {
    if (in_.empty() || AtLineEnd()) return Fail("empty response");
    if (Peek() == '+') {
      ++pos_;
      r.kind = Response::Kind::kContinuation;
      if (Peek() == ' ') ++pos_;
      r.text = std::string(ReadText());
      // Text responses end at their first line break; nothing after it is read.
      return true;
    }
    if (Peek() == '*') {
      ++pos_;
      r.kind = Response::Kind::kUntagged;
      if (Peek() != ' ') return Fail("expected a space after '*'");
      SkipSpaces();
      return ParseUntagged(r);
    }
    r.kind = Response::Kind::kTagged;
    std::string_view tag = ReadWhile(IsWordChar);
    if (tag.empty()) return Fail("missing tag");
    r.tag = std::string(tag);
    if (Peek() != ' ') return Fail("expected a space after the tag");
    SkipSpaces();
    const std::string word = UpperCopy(ReadWhile(IsWordChar));
    const Status status = ParseStatusWord(word);
    if (status != Status::kOk && status != Status::kNo && status != Status::kBad) {
      return Fail("tagged response without OK, NO or BAD");
    }
    r.status = status;
    return ParseRespText(r);
  }

  bool ParseUntagged(Response& r) {
    std::string_view word = ReadWhile(IsWordChar);
    if (word.empty()) return Fail("missing response name");
    if (AllDigits(word)) {
      uint64_t n = 0;
      if (!ToNumber(word, n)) return Fail("number too large");
      r.number = n;
      if (Peek() != ' ') return Fail("expected a space after the message number");
      SkipSpaces();
      word = ReadWhile(IsWordChar);
      if (word.empty()) return Fail("missing response name");
    } else {
      const Status status = ParseStatusWord(UpperCopy(word));
      if (status != Status::kNone) {
        r.status = status;
        return ParseRespText(r);
      }
    }
    r.name = UpperCopy(word);
    while (true) {
      SkipSpaces();
      if (AtLineEnd()) break;
      Token t;
      if (!ParseToken(t, 0, false)) return false;
      r.data.push_back(std::move(t));
    }
    return ExpectEnd();
  }

  // resp-text = ["[" resp-text-code "]" SP] text; the space and the text may be missing
  // ("A1 OK", "* OK [READ-WRITE]").
  bool ParseRespText(Response& r) {
    if (Peek() == ' ') ++pos_;
    if (Peek() == '[') {
      ++pos_;
      ResponseCode code;
      std::string_view name = ReadWhile(IsWordChar);
      if (name.empty()) return Fail("missing response code name");
      code.name = UpperCopy(name);
      if (Peek() == ' ') {
        ++pos_;
        if (!ParseCodeArgs(code)) return false;
      }
      if (Peek() != ']') return Fail("unterminated response code");
      ++pos_;
      r.code = std::move(code);
      if (Peek() == ' ') ++pos_;
    }
    r.text = std::string(ReadText());
    return true;
  }

  // Arguments are tokens where they parse as such ([PERMANENTFLAGS (\Seen \*)],
  // [APPENDUID 38505 3955]); an unknown code may carry any text but "]" (RFC 3501
  // resp-text-code: atom [SP 1*<any TEXT-CHAR except "]">]), kept as one atom.
  bool ParseCodeArgs(ResponseCode& code) {
    const size_t start = pos_;
    const size_t tokens = tokens_;
    std::vector<Token> args;
    bool ok = true;
    while (true) {
      SkipSpaces();
      if (Peek() == ']' || AtLineEnd()) break;
      Token t;
      if (!ParseToken(t, 0, true)) {
        ok = false;
        break;
      }
      args.push_back(std::move(t));
    }
    if (ok) {
      code.args = std::move(args);
      return true;
    }
    pos_ = start;
    tokens_ = tokens;
    error_.clear();
    while (!AtLineEnd() && Peek() != ']') ++pos_;
    Token raw;
    raw.kind = Token::Kind::kAtom;
    raw.text = std::string(in_.substr(start, pos_ - start));
    code.args.clear();
    code.args.push_back(std::move(raw));
    return true;
  }

  bool ParseToken(Token& t, int depth, bool in_code) {
    if (++tokens_ > limits_.max_tokens) return Fail("too many tokens");
    const char c = Peek();
    if (c == '(') return ParseList(t, depth, in_code);
    if (c == '"') return ParseQuoted(t);
    if (c == '{') return ParseLiteral(t);
    if (c == '~' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '{') {
      ++pos_;  // literal8 (RFC 3516)
      return ParseLiteral(t);
    }
    if (c == ')') return Fail("unexpected ')'");
    return ParseAtom(t, in_code);
  }

  bool ParseList(Token& t, int depth, bool in_code) {
    if (depth >= limits_.max_nesting) return Fail("lists nested too deeply");
    ++pos_;
    t.kind = Token::Kind::kList;
    while (true) {
      SkipSpaces();
      if (Peek() == ')') {
        ++pos_;
        return true;
      }
      if (AtLineEnd() || (in_code && Peek() == ']')) return Fail("unterminated list");
      Token item;
      if (!ParseToken(item, depth + 1, in_code)) return false;
      t.items.push_back(std::move(item));
    }
  }

  bool ParseQuoted(Token& t) {
    ++pos_;
    t.kind = Token::Kind::kQuoted;
    while (true) {
      if (AtEnd() || Peek() == '\r' || Peek() == '\n') {
        return Fail("unterminated quoted string");
      }
      const char c = in_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd() || Peek() == '\r' || Peek() == '\n') {
          return Fail("unterminated quoted string");
        }
        const char next = in_[pos_];
        if (next == '\\' || next == '"') {
          t.text += next;
          ++pos_;
          continue;
        }
        // Only \\ and \" are escapes (RFC 3501 quoted-specials); keep any other backslash.
      }
      t.text += c;
    }
  }

  bool ParseLiteral(Token& t) {
    ++pos_;  // '{'
    std::string_view digits = ReadWhile(IsDigit);
    if (digits.empty()) return Fail("literal without a size");
    uint64_t n = 0;
    if (!ToNumber(digits, n)) return Fail("literal size too large");
    if (Peek() == '+') ++pos_;
    if (Peek() != '}') return Fail("unterminated literal size");
    ++pos_;
    if (!SkipLineBreak()) return Fail("literal size not followed by a line break");
    const size_t remaining = in_.size() - pos_;
    if (n > remaining) {
      return Fail("literal of " + std::to_string(n) + " bytes with only " +
                  std::to_string(remaining) + " bytes left");
    }
    t.kind = Token::Kind::kLiteral;
    t.text = std::string(in_.substr(pos_, static_cast<size_t>(n)));
    pos_ += static_cast<size_t>(n);
    return true;
  }

  // The first "]" at or after `from` on the same line, or npos. The last scan is remembered:
  // from any position inside a scanned stretch the answer is the same, so a line full of "["
  // costs one scan, not one per "[".
  size_t FindSectionClose(size_t from) {
    if (from < scan_from_ || from > scan_stop_) {
      size_t i = from;
      while (i < in_.size() && in_[i] != ']' && in_[i] != '\r' && in_[i] != '\n') ++i;
      scan_from_ = from;
      scan_stop_ = i;
    }
    return scan_stop_ < in_.size() && in_[scan_stop_] == ']' ? scan_stop_ : std::string_view::npos;
  }

  bool ParseAtom(Token& t, bool in_code) {
    const size_t start = pos_;
    while (!AtEnd()) {
      const char c = in_[pos_];
      if (!IsAtomChar(c)) break;
      if (c == ']' && in_code) break;
      if (c == '[' && !in_code) {
        // A section specifier (BODY[HEADER.FIELDS (FROM TO)]) holds blanks and parentheses; it runs
        // to the first "]" of the line. Without one, "[" is an ordinary character.
        const size_t close = FindSectionClose(pos_ + 1);
        if (close != std::string_view::npos) {
          pos_ = close + 1;
          continue;
        }
      }
      ++pos_;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    if (text.empty()) {
      if (AtEnd()) return Fail("unexpected end of data");
      return Fail("unexpected character '" + Escape(in_.substr(pos_, 1)) + "'");
    }
    if (text.size() == 3 && UpperCopy(text) == "NIL") {
      t.kind = Token::Kind::kNil;
      return true;
    }
    if (AllDigits(text)) {
      uint64_t n = 0;
      if (!ToNumber(text, n)) return Fail("number too large");
      t.kind = Token::Kind::kNumber;
      t.number = n;
      t.text = std::string(text);
      return true;
    }
    t.kind = Token::Kind::kAtom;
    t.text = std::string(text);
    return true;
  }

  std::string_view in_;
  const ParseLimits limits_;
  size_t pos_ = 0;
  size_t tokens_ = 0;
  size_t scan_from_ = 1;  // FindSectionClose's last stretch [scan_from_, scan_stop_]; empty
  size_t scan_stop_ = 0;
  std::string error_;
};

}  // namespace

base::Result<Response> ParseResponse(std::string_view bytes, const ParseLimits& limits) {
  return Parser(bytes, limits).Run();
}

}  // namespace imap
