// The IMAP4rev1 response parser: bytes of ONE complete response (its line or lines with the
// literal data between them, as ResponseReader assembles them) to a Response with a token tree.
// Pure and stateless: safe from any thread, fuzzed. Every server number is checked against the
// bytes actually present, nesting is capped, and any failure is an Error that says what could
// not be parsed and quotes the start of the response, e.g.
// "imap: malformed response: unterminated quoted string at byte 19 in: * 1 FETCH (ENVELOPE ...".
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/result.h"
#include "internal/imap/protocol.h"

namespace imap {

struct ParseLimits {
  // Nesting deeper than this many parenthesised lists is refused.
  int max_nesting = 64;
  // More tokens than this in one response is refused: it bounds memory (a token costs about 80
  // bytes), while a SEARCH answer for millions of messages still fits.
  size_t max_tokens = 4'000'000;
};

// Grammar accepted (RFC 3501 section 7, with the leniencies of real servers):
//   "+" [SP text]                                     -> kContinuation, text
//   "*" SP ("OK"/"NO"/"BAD"/"PREAUTH"/"BYE") resp-text -> kUntagged status response
//   "*" SP number SP name [SP tokens]                 -> kUntagged, number, name, data
//   "*" SP name [SP tokens]                           -> kUntagged, name, data
//   tag SP ("OK"/"NO"/"BAD") resp-text                -> kTagged
// resp-text is ["[" CODE [SP args] "]"] [SP] text. Tokens are atoms (flags such as \Seen and \*,
// section atoms such as BODY[HEADER.FIELDS (FROM)]<0> taken whole), numbers (up to 2^64-1),
// quoted strings (\\ and \" escapes), literals {n} (also {n+} and ~{n}), NIL and lists.
// A line ends at CRLF or a bare LF; the end of the bytes also ends the last line. Names and
// status words are matched without regard to case; names and code names are upper-cased.
// Status responses leave `name`, `number` and `data` empty; data responses leave `status` kNone.
base::Result<Response> ParseResponse(std::string_view bytes, const ParseLimits& limits = {});

}  // namespace imap
