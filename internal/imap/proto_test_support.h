// Test-only helpers of imap_proto_test: a Transport driven by a byte script, and a compact text
// form of responses and tokens so that tables can state expected trees in one line.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/imap/protocol.h"
#include "internal/imap/transport.h"

namespace imap::testing {

// Hands out `bytes` in reads whose sizes follow `chunks` cyclically (0 in the pattern, or an
// empty pattern: as much as the caller asks). At the end: end of stream, or `end_error`.
// Records every read request and everything written.
class ScriptedTransport : public Transport {
 public:
  explicit ScriptedTransport(std::string bytes, std::vector<size_t> chunks = {})
      : bytes_(std::move(bytes)), chunks_(std::move(chunks)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    requests.push_back(n);
    if (pos_ >= bytes_.size()) {
      if (end_error) return *end_error;
      return size_t{0};
    }
    size_t take = std::min(n, bytes_.size() - pos_);
    if (!chunks_.empty()) {
      const size_t c = chunks_[turn_++ % chunks_.size()];
      if (c != 0) take = std::min(take, c);
    }
    std::memcpy(buf, bytes_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  base::Status Write(std::string_view bytes) override {
    written += bytes;
    return base::Ok();
  }
  void Close() override { closed = true; }
  void SetInactivityLimit(std::chrono::milliseconds) override {}
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}

  std::optional<base::Error> end_error;
  std::vector<size_t> requests;
  std::string written;
  bool closed = false;

 private:
  std::string bytes_;
  std::vector<size_t> chunks_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

inline std::string EscapeForDump(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// atom: as is; number: #n; quoted: "text"; literal: {text}; NIL; list: (a b).
inline std::string Dump(const Token& t) {
  switch (t.kind) {
    case Token::Kind::kAtom:
      return t.text;
    case Token::Kind::kNumber:
      return "#" + std::to_string(t.number);
    case Token::Kind::kQuoted:
      return "\"" + EscapeForDump(t.text) + "\"";
    case Token::Kind::kLiteral:
      return "{" + EscapeForDump(t.text) + "}";
    case Token::Kind::kNil:
      return "NIL";
    case Token::Kind::kList: {
      std::string out = "(";
      for (size_t i = 0; i < t.items.size(); ++i) {
        if (i > 0) out += ' ';
        out += Dump(t.items[i]);
      }
      return out + ")";
    }
  }
  return "?";
}

// "+ text=..." | "tag=A1 OK [CODE args] text=..." | "* BYE text=..." | "* #3 EXISTS data..."
inline std::string Dump(const Response& r) {
  std::string out;
  switch (r.kind) {
    case Response::Kind::kContinuation:
      return "+ text=\"" + EscapeForDump(r.text) + "\"";
    case Response::Kind::kTagged:
      out = "tag=" + r.tag;
      break;
    case Response::Kind::kUntagged:
      out = "*";
      break;
  }
  if (r.is_status()) {
    out += ' ';
    out += StatusWord(r.status);
    if (r.code) {
      out += " [" + r.code->name;
      for (const Token& a : r.code->args) out += " " + Dump(a);
      out += "]";
    }
    out += " text=\"" + EscapeForDump(r.text) + "\"";
    return out;
  }
  if (r.number) out += " #" + std::to_string(*r.number);
  out += " " + r.name;
  for (const Token& t : r.data) out += " " + Dump(t);
  return out;
}

}  // namespace imap::testing
