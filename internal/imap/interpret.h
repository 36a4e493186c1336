// Interpreters over parsed responses: capabilities, EXISTS, SEARCH, FETCH records with their
// ENVELOPE and body sections, LIST entries, response codes (UIDVALIDITY, BADCHARSET, TRYCREATE)
// and the text of a status response. Pure functions over values; safe from any thread. A
// response of the right kind whose data cannot be read gives an Error saying what was wrong,
// e.g. "imap: malformed FETCH response: ENVELOPE with 9 fields".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/imap/protocol.h"

namespace imap {

// The capability list of "* CAPABILITY ..." data or of a [CAPABILITY ...] response code, the
// atoms upper-cased; nullopt when the response carries neither.
std::optional<std::vector<std::string>> CapabilitiesOf(const Response& r);
// `name` compared without regard to case.
bool HasCapability(const std::vector<std::string>& capabilities, std::string_view name);

// "* BYE ...": the server is about to close the connection (RFC 3501 7.1.5).
inline bool IsBye(const Response& r) {
  return r.kind == Response::Kind::kUntagged && r.status == Status::kBye;
}

// The number of "* N EXISTS"; nullopt for any other response or a number above 2^32-1.
std::optional<uint32_t> ExistsCount(const Response& r);

// The message numbers of "* SEARCH n...", in the order sent (possibly none). Fails for another
// response or for an item that is not a number from 1 to 2^32-1.
base::Result<std::vector<uint32_t>> SearchNumbers(const Response& r);

// One address of an envelope (RFC 3501 7.4.2), each part decoded (RFC 2047) as described at
// ParseEnvelope; an unreadable part is empty.
struct Address {
  std::string name;     // display name
  std::string adl;      // source route
  std::string mailbox;  // local part
  std::string host;

  bool operator==(const Address&) const = default;
};

struct Envelope {
  std::string date;  // as sent
  std::string subject;
  std::vector<Address> from, sender, reply_to, to, cc, bcc;
  std::string in_reply_to;  // as sent
  std::string message_id;   // as sent, normally with its angle brackets
};

// Reads an ENVELOPE list. It must have at least ten fields. The subject and each part of an
// address have their encoded-words decoded where the charset is UTF-8, ISO-8859-1 or US-ASCII; a
// field with a word in any other charset stays exactly as sent. NIL gives an empty text; an
// address whose mailbox or host is NIL (group markers) is left out of its list.
base::Result<Envelope> ParseEnvelope(const Token& envelope);

struct FetchRecord {
  uint32_t seq = 0;
  std::optional<uint32_t> uid;
  std::optional<uint64_t> size;  // RFC822.SIZE
  std::optional<Envelope> envelope;
  std::optional<std::vector<std::string>> flags;
  // Body items keyed by their name as the server sent it ("BODY[]", "BODY[HEADER]<0>",
  // "RFC822"); a body sent as NIL is present and empty.
  std::map<std::string, std::string> bodies;

  // The body of `section` as requested ("BODY.PEEK[]", "BODY[]", "body[header]"): the server
  // answers BODY.PEEK[...] as BODY[...], so ".PEEK" is disregarded, and the name is compared
  // without regard to case. nullptr when absent.
  const std::string* Body(std::string_view section) const;
  std::string* Body(std::string_view section) {
    return const_cast<std::string*>(std::as_const(*this).Body(section));
  }
};

// Reads "* N FETCH (...)". Items other than UID, FLAGS, ENVELOPE and body sections (BODY[...],
// BINARY[...], RFC822, RFC822.HEADER, RFC822.TEXT) are skipped. The rvalue form moves the body
// bytes out of the response instead of copying them.
base::Result<FetchRecord> ParseFetch(Response&& r);
base::Result<FetchRecord> ParseFetch(const Response& r);

struct ListEntry {
  std::vector<std::string> attributes;  // as sent, e.g. "\\HasNoChildren", "\\Noselect"
  std::string delimiter;                // empty when the server sent NIL
  std::string name;                     // decoded from modified UTF-7 (as sent if not valid)
  std::string raw_name;                 // as sent
};

// Reads "* LIST (attributes) delimiter name" (and LSUB, which has the same form).
base::Result<ListEntry> ParseListEntry(const Response& r);

// One namespace of a NAMESPACE response (RFC 2342): the prefix of its folder names and its
// hierarchy delimiter.
struct Namespace {
  std::string prefix;     // decoded from modified UTF-7 (as sent if not valid), e.g. "INBOX."
  std::string delimiter;  // empty when the server sent NIL (a flat namespace)
};

// The personal namespaces of "* NAMESPACE personal other shared", in the order sent; none when
// the server sent NIL for them. Fails for another response or a namespace that is not a list of
// a prefix and a delimiter (extension data after the two is allowed and passed over).
base::Result<std::vector<Namespace>> PersonalNamespaces(const Response& r);

// True when the response carries the response code `name` ("BADCHARSET", "TRYCREATE"); any case.
bool HasCode(const Response& r, std::string_view name);
inline bool IsBadCharset(const Response& r) { return HasCode(r, "BADCHARSET"); }
// The number of a [UIDVALIDITY n] code; nullopt without one or when it is not a 32-bit number.
std::optional<uint32_t> UidValidity(const Response& r);

// The human-readable text of a status response, without the bracketed code: what an error of a
// refused command says.
std::string StatusText(const Response& r);

}  // namespace imap
