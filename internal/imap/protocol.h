// The IMAP4rev1 response model shared by the parser, the session and the mailbox operations.
// A response is parsed from one complete response (its line plus any literals) into a token tree;
// status responses keep their structure (status word, [CODE args], text) so that operations can
// branch on codes such as BADCHARSET or TRYCREATE. Values only; no I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

// One token of a response: atom, number, quoted string, literal, NIL or parenthesised list.
struct Token {
  enum class Kind { kAtom, kNumber, kQuoted, kLiteral, kNil, kList };

  Kind kind = Kind::kNil;
  std::string text;            // atom/quoted/literal content (unescaped); digits for kNumber
  uint64_t number = 0;         // kNumber only
  std::vector<Token> items;    // kList only

  bool is_string() const { return kind == Kind::kQuoted || kind == Kind::kLiteral; }
  // An "astring"/"nstring" as text: atom, number, quoted or literal content; empty for NIL.
  const std::string& str() const { return text; }
};

enum class Status { kNone, kOk, kNo, kBad, kPreauth, kBye };

// The status word as it stands on the wire ("OK", "NO", ...); empty for kNone.
constexpr std::string_view StatusWord(Status s) {
  switch (s) {
    case Status::kOk:
      return "OK";
    case Status::kNo:
      return "NO";
    case Status::kBad:
      return "BAD";
    case Status::kPreauth:
      return "PREAUTH";
    case Status::kBye:
      return "BYE";
    case Status::kNone:
      break;
  }
  return "";
}

// A bracketed response code: [BADCHARSET], [UIDVALIDITY 42], [CAPABILITY IMAP4rev1 ...].
struct ResponseCode {
  std::string name;            // upper-cased atom
  std::vector<Token> args;     // whatever followed the name inside the brackets
};

struct Response {
  enum class Kind { kTagged, kUntagged, kContinuation };

  Kind kind = Kind::kUntagged;
  std::string tag;             // kTagged only
  // Status responses (tagged, or untagged OK/NO/BAD/PREAUTH/BYE): status, optional code, text.
  Status status = Status::kNone;
  std::optional<ResponseCode> code;
  std::string text;            // human-readable text after the code (also for continuations)
  // Untagged data responses: "* 3 EXISTS" -> number=3, name="EXISTS"; "* SEARCH 1 2" ->
  // name="SEARCH", data=[1,2]; "* 5 FETCH (...)" -> number=5, name="FETCH", data=[list].
  std::optional<uint64_t> number;
  std::string name;            // upper-cased
  std::vector<Token> data;     // tokens after the name

  bool is_status() const { return status != Status::kNone; }
};

}  // namespace imap
