/*
 * Turns tokenised IMAP responses into typed values such as message counts, envelopes, fetch
 * records and mailbox entries. The parsers first check that the response is the one they handle,
 * then walk its tokens, sharing file-local helpers that convert a token to text, addresses or a
 * 32-bit number. Bad data comes back as a kProtocol error from the functions returning a Result,
 * and as nullopt from those returning an optional, where it looks the same as a response of
 * another kind. Nothing is kept between calls, so they can be made in any order.
 */
#include "internal/imap/interpret.h"

#include <utility>

#include "internal/base/ascii.h"
#include "internal/imap/utf7.h"
#include "internal/mime/rfc2047.h"

namespace imap {
namespace {

using base::EqualsIgnoreCase;

// The name match is exact, unlike the case-insensitive one in HasCode, so callers pass the
// upper-case spelling.
bool IsData(const Response& r, std::string_view name) {
  return r.kind == Response::Kind::kUntagged && !r.is_status() && r.name == name;
}

// An nstring (or an astring sent as an atom) as text; false for a list.
bool ReadString(const Token& t, std::string& out) {
  // NIL and an empty string both come out as "", so a caller that must tell them apart checks the
  // kind first. A list leaves `out` untouched.
  switch (t.kind) {
    case Token::Kind::kNil:
      out.clear();
      return true;
    case Token::Kind::kList:
      return false;
    default:
      out = t.text;
      return true;
  }
}

// A list yields an empty string instead of an error, so an odd display name does not cost
// ReadAddresses the whole address.
std::string Decoded(const Token& t) {
  std::string s;
  if (!ReadString(t, s)) return {};
  return mime::DecodeWords(s);
}

// An address list: NIL or a list of (name adl mailbox host). Entries whose mailbox or host is
// NIL (RFC 3501 7.4.2 group syntax) or unreadable are left out.
std::vector<Address> ReadAddresses(const Token& t) {
  std::vector<Address> out;
  // Anything but a list gives no addresses, which is why ReadEnvelope cannot fail on its address
  // fields.
  if (t.kind != Token::Kind::kList) return out;
  for (const Token& a : t.items) {
    if (a.kind != Token::Kind::kList || a.items.size() < 4) continue;
    const Token& mailbox = a.items[2];
    const Token& host = a.items[3];
    if (mailbox.kind == Token::Kind::kNil || host.kind == Token::Kind::kNil) continue;
    if (mailbox.kind == Token::Kind::kList || host.kind == Token::Kind::kList) continue;
    Address addr;
    addr.name = Decoded(a.items[0]);
    addr.adl = Decoded(a.items[1]);
    addr.mailbox = Decoded(mailbox);
    addr.host = Decoded(host);
    out.push_back(std::move(addr));
  }
  return out;
}

// Fills `env` from an ENVELOPE token; on failure returns false with `what` set.
bool ReadEnvelope(const Token& t, Envelope& env, std::string& what) {
  // On failure `env` may already hold some fields, so callers pass a fresh one and drop it.
  if (t.kind != Token::Kind::kList) {
    what = "ENVELOPE is not a list";
    return false;
  }
  // Fields are positional: indexes 0 to 9 are read below, so nine fields fail here while an
  // eleventh is ignored.
  if (t.items.size() < 10) {
    what = "ENVELOPE with " + std::to_string(t.items.size()) + " fields";
    return false;
  }
  const auto& f = t.items;
  // The entries refer into `t` and `env` without copying. Their order decides which field is
  // reported when several are lists.
  const struct {
    const Token& token;
    std::string* out;
    const char* name;
  } strings[] = {
      {f[0], &env.date, "date"},
      {f[1], &env.subject, "subject"},
      {f[8], &env.in_reply_to, "in-reply-to"},
      {f[9], &env.message_id, "message-id"},
  };
  for (const auto& s : strings) {
    if (!ReadString(s.token, *s.out)) {
      what = std::string("ENVELOPE ") + s.name + " is a list";
      return false;
    }
  }
  // Must follow the loop, which stores the raw subject. The other three strings stay as sent.
  env.subject = mime::DecodeWords(env.subject);
  env.from = ReadAddresses(f[2]);
  env.sender = ReadAddresses(f[3]);
  env.reply_to = ReadAddresses(f[4]);
  env.to = ReadAddresses(f[5]);
  env.cc = ReadAddresses(f[6]);
  env.bcc = ReadAddresses(f[7]);
  return true;
}

// Needs upper-case input. The prefix match accepts any section and suffix, as in "BODY[TEXT]<0>",
// but not "BODY" or "BODYSTRUCTURE", which have no bracket after BODY.
bool IsBodyItem(std::string_view upper) {
  return upper.starts_with("BODY[") || upper.starts_with("BINARY[") || upper == "RFC822" ||
         upper == "RFC822.HEADER" || upper == "RFC822.TEXT";
}

// "BODY.PEEK[...]" -> "BODY[...]", upper-cased.
std::string NormalizeSection(std::string_view section) {
  std::string s = base::AsciiUpper(section);
  const size_t bracket = s.find('[');
  const std::string_view peek = ".PEEK";
  // For "BODY.PEEK[TEXT]" the bracket is at 9, so the five characters from index 4 are compared
  // and erased, leaving "BODY[TEXT]". The size check keeps the unsigned subtraction from wrapping
  // when the bracket comes early.
  if (bracket != std::string::npos && bracket >= peek.size() &&
      std::string_view(s).substr(bracket - peek.size(), peek.size()) == peek) {
    s.erase(bracket - peek.size(), peek.size());
  }
  return s;
}

// Larger numbers are refused, not truncated. Zero passes, so callers that need a nonzero value
// test for it themselves.
std::optional<uint32_t> To32(const Token& t) {
  if (t.kind != Token::Kind::kNumber || t.number > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(t.number);
}

}  // namespace

// The list may arrive as untagged data or inside a response code, which is accepted on any kind of
// response. Nullopt means no list was carried, as opposed to an empty one.
std::optional<std::vector<std::string>> CapabilitiesOf(const Response& r) {
  const std::vector<Token>* items = nullptr;
  if (IsData(r, "CAPABILITY")) {
    items = &r.data;
  } else if (r.code && r.code->name == "CAPABILITY") {
    items = &r.code->args;
  } else {
    return std::nullopt;
  }
  std::vector<std::string> caps;
  for (const Token& t : *items) {
    if (t.kind == Token::Kind::kAtom) caps.push_back(base::AsciiUpper(t.text));
  }
  return caps;
}

bool HasCapability(const std::vector<std::string>& capabilities, std::string_view name) {
  for (const std::string& c : capabilities) {
    if (EqualsIgnoreCase(c, name)) return true;
  }
  return false;
}

// Zero is a valid result here, meaning an empty mailbox, whereas ParseFetch rejects it as a
// message number.
std::optional<uint32_t> ExistsCount(const Response& r) {
  if (!IsData(r, "EXISTS") || !r.number || *r.number > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*r.number);
}

// One bad item fails the whole response, so no partial result is returned. A SEARCH without items
// succeeds with an empty vector.
base::Result<std::vector<uint32_t>> SearchNumbers(const Response& r) {
  if (!IsData(r, "SEARCH"))
    return base::MakeError(base::ErrorKind::kProtocol, "imap: not a SEARCH response");
  std::vector<uint32_t> out;
  out.reserve(r.data.size());
  for (const Token& t : r.data) {
    std::optional<uint32_t> n = To32(t);
    if (!n || *n == 0) {
      return base::MakeError(
          base::ErrorKind::kProtocol,
          "imap: malformed SEARCH response: item \"" + t.text + "\" is not a message number");
    }
    out.push_back(*n);
  }
  return out;
}

base::Result<Envelope> ParseEnvelope(const Token& envelope) {
  Envelope env;
  std::string what;
  if (!ReadEnvelope(envelope, env, what))
    return base::MakeError(base::ErrorKind::kProtocol, "imap: malformed ENVELOPE: " + what);
  return env;
}

// Both sides are normalised, so "body.peek[text]" finds a value stored under "BODY[TEXT]". The
// pointer refers into this record and must not outlive it; null means the section was absent.
const std::string* FetchRecord::Body(std::string_view section) const {
  const std::string want = NormalizeSection(section);
  for (const auto& [key, value] : bodies) {
    if (NormalizeSection(key) == want) return &value;
  }
  return nullptr;
}

// Body text is moved out of `r`, so its tokens must not be relied on afterwards, even when a later
// item makes the parse fail.
base::Result<FetchRecord> ParseFetch(Response&& r) {
  if (!IsData(r, "FETCH"))
    return base::MakeError(base::ErrorKind::kProtocol, "imap: not a FETCH response");
  if (!r.number || *r.number == 0 || *r.number > UINT32_MAX) {
    return base::MakeError(base::ErrorKind::kProtocol,
                           "imap: malformed FETCH response: bad message number");
  }
  FetchRecord rec;
  rec.seq = static_cast<uint32_t>(*r.number);
  // Reads rec.seq when called, so the number has to be set before the first use.
  const auto fail = [&rec](const std::string& what) {
    return base::MakeError(
        base::ErrorKind::kProtocol,
        "imap: malformed FETCH response for message " + std::to_string(rec.seq) + ": " + what);
  };
  if (r.data.size() != 1 || r.data[0].kind != Token::Kind::kList) {
    return fail("data is not one parenthesised list");
  }
  std::vector<Token>& items = r.data[0].items;
  // Names and values alternate, hence the step of two: with three tokens, the name at index 2 has
  // no value and fails. A repeated item overwrites the earlier one.
  for (size_t i = 0; i < items.size(); i += 2) {
    const Token& name = items[i];
    if (name.kind != Token::Kind::kAtom) return fail("item name is not an atom");
    if (i + 1 >= items.size()) return fail("item " + name.text + " without a value");
    Token& value = items[i + 1];
    const std::string upper = base::AsciiUpper(name.text);
    if (upper == "UID") {
      std::optional<uint32_t> uid = To32(value);
      if (!uid || *uid == 0) return fail("UID is not a 32-bit number");
      rec.uid = uid;
    } else if (upper == "RFC822.SIZE") {
      // Not passed through To32, so sizes above the 32-bit range are kept.
      if (value.kind != Token::Kind::kNumber) return fail("RFC822.SIZE is not a number");
      rec.size = value.number;
    } else if (upper == "FLAGS") {
      if (value.kind != Token::Kind::kList) return fail("FLAGS is not a list");
      std::vector<std::string> flags;
      for (const Token& f : value.items) {
        if (f.kind == Token::Kind::kList) return fail("FLAGS holds a list");
        // An unquoted flag spelled NIL arrives as the NIL token, so its text is restored.
        flags.push_back(f.kind == Token::Kind::kNil ? "NIL" : f.text);
      }
      rec.flags = std::move(flags);
    } else if (upper == "ENVELOPE") {
      Envelope env;
      std::string what;
      if (!ReadEnvelope(value, env, what)) return fail(what);
      rec.envelope = std::move(env);
    } else if (IsBodyItem(upper)) {
      if (value.kind == Token::Kind::kList) return fail(name.text + " is a list");
      // The key keeps the server's spelling; Body() evens out case on lookup. NIL is stored as an
      // empty string, so Body() returns a non-null pointer for it.
      rec.bodies[name.text] =
          value.kind == Token::Kind::kNil ? std::string() : std::move(value.text);
    }
    // Other items (INTERNALDATE, BODYSTRUCTURE, MODSEQ, ...) are not used.
  }
  return rec;
}

// Works on a copy, leaving the caller's response intact at the cost of duplicating its bodies. The
// temporary also selects the rvalue overload; passing `r` itself would recurse.
base::Result<FetchRecord> ParseFetch(const Response& r) { return ParseFetch(Response(r)); }

base::Result<ListEntry> ParseListEntry(const Response& r) {
  if (!IsData(r, "LIST") && !IsData(r, "LSUB"))
    return base::MakeError(base::ErrorKind::kProtocol, "imap: not a LIST response");
  const auto fail = [](const std::string& what) {
    return base::MakeError(base::ErrorKind::kProtocol, "imap: malformed LIST response: " + what);
  };
  if (r.data.size() < 3) return fail("fewer than three fields");
  ListEntry e;
  if (r.data[0].kind != Token::Kind::kList) return fail("attributes are not a list");
  for (const Token& a : r.data[0].items) {
    if (a.kind == Token::Kind::kList) return fail("attributes hold a list");
    e.attributes.push_back(a.kind == Token::Kind::kNil ? "NIL" : a.text);
  }
  // A NIL delimiter, meaning a flat name without hierarchy, becomes an empty string.
  if (!ReadString(r.data[1], e.delimiter)) return fail("delimiter is a list");
  const Token& name = r.data[2];
  if (name.kind == Token::Kind::kList) return fail("mailbox name is a list");
  // An unquoted mailbox called NIL arrives as the NIL token.
  e.raw_name = name.kind == Token::Kind::kNil ? "NIL" : name.text;
  base::Result<std::string> decoded = DecodeMailboxName(e.raw_name);
  // A name that fails to decode is shown as sent, so the mailbox still appears. raw_name keeps the
  // server's form either way.
  e.name = decoded ? std::move(*decoded) : e.raw_name;
  return e;
}

base::Result<std::vector<Namespace>> PersonalNamespaces(const Response& r) {
  if (!IsData(r, "NAMESPACE"))
    return base::MakeError(base::ErrorKind::kProtocol, "imap: not a NAMESPACE response");
  const auto fail = [](const std::string& what) {
    return base::MakeError(base::ErrorKind::kProtocol,
                           "imap: malformed NAMESPACE response: " + what);
  };
  // Only the first list is used, but all three must be present.
  if (r.data.size() < 3) return fail("fewer than three namespace lists");
  std::vector<Namespace> out;
  const Token& personal = r.data[0];
  // NIL means the server has no personal namespaces, which is a success with an empty result.
  if (personal.kind == Token::Kind::kNil) return out;
  if (personal.kind != Token::Kind::kList) return fail("personal namespaces are not a list");
  for (const Token& ns : personal.items) {
    if (ns.kind != Token::Kind::kList || ns.items.size() < 2) {
      return fail("a namespace is not a list of prefix and delimiter");
    }
    Namespace n;
    // A NIL prefix is refused explicitly because ReadString would turn it into "", a legitimate
    // prefix. A NIL delimiter is allowed and becomes empty.
    if (ns.items[0].kind == Token::Kind::kList || ns.items[0].kind == Token::Kind::kNil ||
        !ReadString(ns.items[1], n.delimiter)) {
      return fail("a namespace's prefix or delimiter is not a string");
    }
    base::Result<std::string> decoded = DecodeMailboxName(ns.items[0].text);
    n.prefix = decoded ? std::move(*decoded) : ns.items[0].text;
    out.push_back(std::move(n));
  }
  return out;
}

// Ignores the response's kind, so codes on tagged and untagged responses both match.
bool HasCode(const Response& r, std::string_view name) {
  return r.code && EqualsIgnoreCase(r.code->name, name);
}

std::optional<uint32_t> UidValidity(const Response& r) {
  // HasCode goes first because it establishes that `r.code` is set before its arguments are read.
  if (!HasCode(r, "UIDVALIDITY") || r.code->args.empty()) return std::nullopt;
  return To32(r.code->args[0]);
}

std::string StatusText(const Response& r) { return r.text; }

}  // namespace imap
