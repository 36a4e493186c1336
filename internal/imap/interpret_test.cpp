/*
 * Feeds literal server lines through ParseResponse and checks what the interpreters make of the
 * resulting Response. Most tests are tables: a loop parses a row's bytes, calls one interpreter
 * and compares the value or the exact error text, with the row streamed into the failure output.
 * Parse is the common entry, and FetchEnvelope builds the FETCH lines of the envelope tests around
 * a varying subject and sender. As the bytes pass through the real parser, a change in how it
 * splits tokens can fail these tests too. The tests share no state and can run in any order.
 */
#include "internal/imap/interpret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/imap/parser.h"

namespace imap {
namespace {

// For input that must be valid IMAP even where the interpreter under test is to refuse it. The
// streamed operands are evaluated only when the expectation fails, so r.error() is not touched on
// success.
Response Parse(const std::string& bytes) {
  base::Result<Response> r = ParseResponse(bytes);
  EXPECT_TRUE(r.has_value()) << bytes << ": " << r.error().message;
  // EXPECT_TRUE does not leave the function, so a failed parse still needs a value here; the
  // default Response lets the caller's own checks run on.
  return r ? std::move(*r) : Response{};
}

using Strings = std::vector<std::string>;

// An empty list and nullopt are different answers: "* CAPABILITY" with no atoms gives the former,
// a status line without that code the latter. Both tagged and untagged status lines can carry the
// code.
TEST(CapabilitiesTest, FromDataOrCode) {
  const struct {
    std::string bytes;
    std::optional<Strings> want;
  } cases[] = {
      {"* CAPABILITY IMAP4rev1 literal+ AUTH=PLAIN\r\n",
       Strings{"IMAP4REV1", "LITERAL+", "AUTH=PLAIN"}},
      {"* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n",
       Strings{"IMAP4REV1", "LOGINDISABLED"}},
      {"A1 OK [CAPABILITY IMAP4rev1 LITERAL-] Logged in\r\n", Strings{"IMAP4REV1", "LITERAL-"}},
      {"* CAPABILITY\r\n", Strings{}},
      {"* OK ready\r\n", std::nullopt},
      {"* OK [ALERT] hi\r\n", std::nullopt},
      {"* 3 EXISTS\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapabilitiesOf(Parse(c.bytes)), c.want) << c.bytes;
  }
  // The list holds upper-case atoms and the name asked for is lower-case. LITERAL- must not be
  // found through LITERAL+, which differs only in its last character.
  EXPECT_TRUE(HasCapability({"IMAP4REV1", "LITERAL+"}, "literal+"));
  EXPECT_FALSE(HasCapability({"IMAP4REV1", "LITERAL+"}, "LITERAL-"));
}

// 4294967295 is 2^32-1, the last number accepted; one more must give nullopt instead of wrapping
// round to 0. RECENT has the same form as EXISTS, and [UNSEEN 3] has a number inside a code, so
// neither the form nor the number alone may decide.
TEST(ExistsCountTest, OnlyEXISTSWith32BitNumbers) {
  EXPECT_EQ(ExistsCount(Parse("* 23 EXISTS\r\n")), 23u);
  EXPECT_EQ(ExistsCount(Parse("* 0 EXISTS\r\n")), 0u);
  EXPECT_EQ(ExistsCount(Parse("* 4294967295 EXISTS\r\n")), 4294967295u);
  EXPECT_EQ(ExistsCount(Parse("* 4294967296 EXISTS\r\n")), std::nullopt);
  EXPECT_EQ(ExistsCount(Parse("* 3 RECENT\r\n")), std::nullopt);
  EXPECT_EQ(ExistsCount(Parse("* OK [UNSEEN 3] x\r\n")), std::nullopt);
}

TEST(SearchNumbersTest, NumbersOrError) {
  base::Result<std::vector<uint32_t>> r = SearchNumbers(Parse("* SEARCH 2 3 6\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<uint32_t>{2, 3, 6}));
  // A search that matched nothing is a success with an empty list, which callers can tell from an
  // error.
  r = SearchNumbers(Parse("* SEARCH\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());

  // In the first two rows a good number comes before the bad item, so one bad item must fail the
  // whole response and not give a shortened list. 0 is refused because message numbers start at 1,
  // and 4294967296 because it is 2^32.
  const struct {
    std::string bytes;
    std::string error;
  } bad[] = {
      {"* SEARCH 1 0\r\n", "imap: malformed SEARCH response: item \"0\" is not a message number"},
      {"* SEARCH 1 x\r\n", "imap: malformed SEARCH response: item \"x\" is not a message number"},
      {"* SEARCH 4294967296\r\n",
       "imap: malformed SEARCH response: item \"4294967296\" is not a message number"},
      {"* 1 EXISTS\r\n", "imap: not a SEARCH response"},
  };
  for (const auto& c : bad) {
    r = SearchNumbers(Parse(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error().message, c.error);
  }
}

// An ENVELOPE as servers write it: date, subject, from, sender, reply-to, to, cc, bcc,
// in-reply-to, message-id.
std::string FetchEnvelope(const std::string& subject, const std::string& from,
                          const std::string& extra = "") {
  // Ten fields in all. `from` goes in twice, as from and as sender; reply-to, cc, bcc and
  // in-reply-to are NIL, and `to` has one fixed address. The arguments are inserted raw, so the
  // caller supplies the quotes, literal header or NIL. `extra` lands after the closed ENVELOPE
  // list but inside the FETCH list, and so has to start with a space.
  return "* 4 FETCH (UID 77 ENVELOPE (\"Tue, 5 Mar 2024 14:07:09 +0100\" " + subject + " " + from +
         " " + from + " NIL ((NIL NIL \"me\" \"example.org\")) NIL NIL NIL " +
         "\"<abc@example.com>\")" + extra + ")\r\n";
}

TEST(ParseFetchTest, EnvelopeAndBody) {
  // The literal {9} covers exactly "Subject:\n", eight characters and the line feed, so reading
  // must resume at INTERNALDATE. That item and BODYSTRUCTURE, whose value is a nested list, have
  // to be passed over together with their values.
  Response r = Parse(FetchEnvelope("\"Hello\"",
                                   "((\"Joe Q. Public\" NIL \"john.q.public\" \"example.com\"))",
                                   " FLAGS (\\Seen $Label) BODY[] {9}\r\nSubject:\n INTERNALDATE "
                                   "\"x\" BODYSTRUCTURE (\"a\" (\"b\"))"));
  // The move picks the overload that takes the body bytes out of the response, so r must not be
  // read after this.
  base::Result<FetchRecord> rec = ParseFetch(std::move(r));
  ASSERT_TRUE(rec.has_value()) << rec.error().message;
  EXPECT_EQ(rec->seq, 4u);
  EXPECT_EQ(rec->uid, 77u);
  EXPECT_EQ(rec->flags, (Strings{"\\Seen", "$Label"}));
  ASSERT_TRUE(rec->envelope.has_value());
  const Envelope& e = *rec->envelope;
  EXPECT_EQ(e.date, "Tue, 5 Mar 2024 14:07:09 +0100");
  EXPECT_EQ(e.subject, "Hello");
  ASSERT_EQ(e.from.size(), 1u);
  EXPECT_EQ(e.from[0], (Address{"Joe Q. Public", "", "john.q.public", "example.com"}));
  EXPECT_EQ(e.sender, e.from);
  // A NIL reply-to stays empty; it is not filled in from the from list.
  EXPECT_TRUE(e.reply_to.empty());
  ASSERT_EQ(e.to.size(), 1u);
  EXPECT_EQ(e.to[0].mailbox + "@" + e.to[0].host, "me@example.org");
  EXPECT_EQ(e.in_reply_to, "");
  EXPECT_EQ(e.message_id, "<abc@example.com>");
  // BODYSTRUCTURE begins with BODY too, but must not be stored as a body section.
  ASSERT_EQ(rec->bodies.size(), 1u);
  EXPECT_EQ(rec->bodies.count("BODY[]"), 1u);
  // The item was asked for as BODY.PEEK[]; the server answers BODY[].
  for (const char* section : {"BODY.PEEK[]", "BODY[]", "body.peek[]"}) {
    const std::string* body = rec->Body(section);
    ASSERT_NE(body, nullptr) << section;
    EXPECT_EQ(*body, "Subject:\n");
  }
  // A section that was not sent gives nullptr, unlike one sent as NIL, which is present and empty.
  EXPECT_EQ(rec->Body("BODY[TEXT]"), nullptr);
}

TEST(ParseFetchTest, EnvelopeReadingRules) {
  // An unsupported charset and a malformed word are handled differently. With windows-1252 in it
  // the whole subject stays raw, even the readable utf-8 word beside it; with bad=ZZ only that
  // word stays raw and its neighbour becomes "ok". Space between two decoded words is dropped,
  // while space before plain text is kept, hence "aé tail". The literal's 11 bytes include quotes
  // and a backslash, which are taken as they stand. An address with three fields is left out, but
  // one whose name is a list keeps its mailbox and host and loses only the name.
  const struct {
    const char* name;
    std::string subject;  // as on the wire
    std::string from;     // as on the wire
    std::string want_subject;
    std::string want_from;  // mailbox@host of each address, comma-separated
  } cases[] = {
      {"quoted subject", "\"Re: Hi\"", "NIL", "Re: Hi", ""},
      {"literal subject", "{11}\r\nLine \"one\"\\", "NIL", "Line \"one\"\\", ""},
      {"NIL subject", "NIL", "NIL", "", ""},
      {"empty subject", "\"\"", "()", "", ""},
      {"utf-8 word", "\"=?UTF-8?B?SGVsbG8gV8O2cmxk?=\"", "NIL", "Hello W\xC3\xB6rld", ""},
      {"adjacent words", "\"=?utf-8?q?a?= =?iso-8859-1?q?=E9?= tail\"", "NIL", "a\xC3\xA9 tail",
       ""},
      {"windows-1252 kept", "\"Re: =?windows-1252?Q?caf=E9?= =?utf-8?q?x?=\"", "NIL",
       "Re: =?windows-1252?Q?caf=E9?= =?utf-8?q?x?=", ""},
      {"malformed word kept", "\"=?utf-8?q?bad=ZZ?= =?utf-8?q?ok?=\"", "NIL",
       "=?utf-8?q?bad=ZZ?= ok", ""},
      // Group syntax: start marker (host NIL), members, end marker (mailbox and host NIL).
      {"group markers skipped", "\"x\"",
       "((NIL NIL \"undisclosed\" NIL)(NIL NIL \"a\" \"b.example\")(NIL NIL NIL NIL)"
       "(\"C\" NIL \"c\" \"d.example\"))",
       "x", "a@b.example,c@d.example"},
      {"NIL mailbox skipped", "\"x\"", "((\"N\" NIL NIL \"h.example\")(NIL NIL \"m\" \"h\"))", "x",
       "m@h"},
      {"short address skipped", "\"x\"", "((\"N\" NIL \"m\")(NIL NIL \"k\" \"h\"))", "x", "k@h"},
      {"unreadable name empty", "\"x\"", "(((\"list\") NIL \"m\" \"h\"))", "x", "m@h"},
  };
  for (const auto& c : cases) {
    base::Result<FetchRecord> rec = ParseFetch(Parse(FetchEnvelope(c.subject, c.from)));
    ASSERT_TRUE(rec.has_value()) << c.name << ": " << rec.error().message;
    ASSERT_TRUE(rec->envelope.has_value());
    EXPECT_EQ(rec->envelope->subject, c.want_subject) << c.name;
    std::string from;
    // Joining the surviving addresses into one text checks their number, order and content in a
    // single comparison, and an empty list gives "".
    for (const Address& a : rec->envelope->from) {
      if (!from.empty()) from += ',';
      from += a.mailbox + "@" + a.host;
    }
    EXPECT_EQ(from, c.want_from) << c.name;
  }
}

// Decoding applies to address parts as well as to the subject, and the result is UTF-8: the single
// ISO-8859-1 byte E9 becomes C3 A9. The space between the encoded word and the plain text after it
// stays.
TEST(ParseFetchTest, AddressPartsAreDecoded) {
  base::Result<FetchRecord> rec = ParseFetch(Parse(FetchEnvelope(
      "NIL", "((\"=?ISO-8859-1?Q?Andr=E9?= Pirard\" NIL \"PIRARD\" \"vm1.ulg.ac.be\"))")));
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->envelope->from.size(), 1u);
  EXPECT_EQ(rec->envelope->from[0].name, "Andr\xC3\xA9 Pirard");
}

// Three body items in three value forms, NIL, quoted string and literal, in one record. The
// section name with a parenthesised field list and the <0> origin has to be kept whole as one key.
TEST(ParseFetchTest, BodiesAndOtherItems) {
  base::Result<FetchRecord> rec = ParseFetch(
      Parse("* 9 FETCH (BODY[] NIL BODY[HEADER.FIELDS (SUBJECT)]<0> \"S\" RFC822 {1}\r\nx)\r\n"));
  ASSERT_TRUE(rec.has_value()) << rec.error().message;
  EXPECT_FALSE(rec->envelope.has_value());
  // A record without UID or ENVELOPE is valid; the optionals stay unset and no error is raised.
  EXPECT_FALSE(rec->uid.has_value());
  // NIL counts as present and empty.
  ASSERT_NE(rec->Body("BODY.PEEK[]"), nullptr);
  EXPECT_EQ(*rec->Body("BODY.PEEK[]"), "");
  // Case is disregarded over the whole name, including the field list inside the brackets.
  ASSERT_NE(rec->Body("body[header.fields (subject)]<0>"), nullptr);
  EXPECT_EQ(*rec->Body("BODY[HEADER.FIELDS (SUBJECT)]<0>"), "S");
  ASSERT_NE(rec->Body("RFC822"), nullptr);
  EXPECT_EQ(*rec->Body("RFC822"), "x");

  // A plain flag update parses, without envelope or body.
  rec = ParseFetch(Parse("* 2 FETCH (FLAGS (\\Seen))\r\n"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->envelope.has_value());
  EXPECT_TRUE(rec->bodies.empty());

  // The const form copies and leaves the response intact.
  const Response r = Parse("* 3 FETCH (BODY[] \"abc\")\r\n");
  // r is a const lvalue, which selects the copying overload.
  rec = ParseFetch(r);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec->Body("BODY[]"), "abc");
  // items[0] is the name BODY[] and items[1] its value, which would be the string emptied by a
  // move.
  EXPECT_EQ(r.data[0].items[1].text, "abc");
}

// These lines are well-formed IMAP, as Parse would otherwise report a failure itself; only their
// meaning as a FETCH record is wrong. That keeps the errors checked here those of ParseFetch, not
// of the parser.
TEST(ParseFetchTest, UnparseableRecordsAreErrors) {
  // One NIL short of a full envelope, so the message-id stands ninth, in the place of in-reply-to.
  // Reading by position without counting the fields first would put it into the wrong member.
  const std::string nine_fields =
      "* 4 FETCH (ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL \"<id>\"))\r\n";
  // Once the message number is known the error names it, "for message 4". Number 0 is refused
  // before that, so its error has no such part, and a response of another kind is "not a FETCH
  // response" rather than a malformed one.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {nine_fields, "imap: malformed FETCH response for message 4: ENVELOPE with 9 fields"},
      {"* 4 FETCH (ENVELOPE NIL)\r\n",
       "imap: malformed FETCH response for message 4: ENVELOPE is not a list"},
      {"* 4 FETCH (ENVELOPE (NIL (\"s\") NIL NIL NIL NIL NIL NIL NIL \"<id>\"))\r\n",
       "imap: malformed FETCH response for message 4: ENVELOPE subject is a list"},
      {"* 4 FETCH (UID)\r\n",
       "imap: malformed FETCH response for message 4: item UID without a value"},
      {"* 4 FETCH (UID x)\r\n",
       "imap: malformed FETCH response for message 4: UID is not a 32-bit number"},
      {"* 4 FETCH (\"UID\" 1)\r\n",
       "imap: malformed FETCH response for message 4: item name is not an atom"},
      {"* 4 FETCH (FLAGS \\Seen)\r\n",
       "imap: malformed FETCH response for message 4: FLAGS is not a list"},
      {"* 4 FETCH (BODY[] (x))\r\n",
       "imap: malformed FETCH response for message 4: BODY[] is a list"},
      {"* 4 FETCH UID 1\r\n",
       "imap: malformed FETCH response for message 4: data is not one parenthesised list"},
      {"* 0 FETCH (UID 1)\r\n", "imap: malformed FETCH response: bad message number"},
      {"* 1 EXISTS\r\n", "imap: not a FETCH response"},
  };
  for (const auto& c : cases) {
    base::Result<FetchRecord> rec = ParseFetch(Parse(c.bytes));
    ASSERT_FALSE(rec.has_value()) << c.bytes;
    EXPECT_EQ(rec.error().message, c.error);
  }
}

TEST(ParseListEntryTest, Entries) {
  // `name` and `raw_name` differ only where modified UTF-7 was decoded: &APw- becomes ü and &- a
  // plain ampersand. In "A&B" the ampersand opens a sequence that is never closed, so both members
  // keep the text as sent. A NIL delimiter and an empty quoted name both come out as empty text.
  // The name may be an atom, a quoted string or a literal.
  const struct {
    std::string bytes;
    Strings attributes;
    std::string delimiter, name, raw_name;
  } cases[] = {
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", {"\\HasNoChildren"}, "/", "INBOX", "INBOX"},
      {"* LIST (\\Noselect \\HasChildren) NIL \"\"\r\n",
       {"\\Noselect", "\\HasChildren"},
       "",
       "",
       ""},
      {"* LIST () \".\" \"Entw&APw-rfe.A&-B\"\r\n",
       {},
       ".",
       "Entw\xC3\xBC"
       "rfe.A&B",
       "Entw&APw-rfe.A&-B"},
      {"* LIST () \"/\" {9}\r\n[Gmail]/x\r\n", {}, "/", "[Gmail]/x", "[Gmail]/x"},
      {"* LSUB () \"/\" Sent\r\n", {}, "/", "Sent", "Sent"},
      // Not valid modified UTF-7 (raw UTF-8 from a server that does not encode): kept as sent.
      {"* LIST () \"/\" \"Entw\xC3\xBCrfe\"\r\n", {}, "/", "Entw\xC3\xBCrfe", "Entw\xC3\xBCrfe"},
      {"* LIST () \"/\" \"A&B\"\r\n", {}, "/", "A&B", "A&B"},
      // LIST-EXTENDED data after the name is ignored.
      {"* LIST () \"/\" foo (CHILDINFO (\"SUBSCRIBED\"))\r\n", {}, "/", "foo", "foo"},
  };
  for (const auto& c : cases) {
    base::Result<ListEntry> e = ParseListEntry(Parse(c.bytes));
    ASSERT_TRUE(e.has_value()) << c.bytes << ": " << e.error().message;
    EXPECT_EQ(e->attributes, c.attributes) << c.bytes;
    EXPECT_EQ(e->delimiter, c.delimiter) << c.bytes;
    EXPECT_EQ(e->name, c.name) << c.bytes;
    EXPECT_EQ(e->raw_name, c.raw_name) << c.bytes;
  }

  // Extra fields after the name are tolerated, but missing ones are not. In the last row LIST is
  // merely the text of a status response, so the error is about the kind of response and not about
  // its fields.
  const struct {
    std::string bytes;
    std::string error;
  } bad[] = {
      {"* LIST () \"/\"\r\n", "imap: malformed LIST response: fewer than three fields"},
      {"* LIST x \"/\" a\r\n", "imap: malformed LIST response: attributes are not a list"},
      {"* LIST () (x) a\r\n", "imap: malformed LIST response: delimiter is a list"},
      {"* LIST () \"/\" (a)\r\n", "imap: malformed LIST response: mailbox name is a list"},
      {"* OK LIST\r\n", "imap: not a LIST response"},
  };
  for (const auto& c : bad) {
    base::Result<ListEntry> e = ParseListEntry(Parse(c.bytes));
    ASSERT_FALSE(e.has_value()) << c.bytes;
    EXPECT_EQ(e.error().message, c.error);
  }
}

TEST(ResponseCodeTest, CodesAndText) {
  // The code has an argument list of its own, which must neither disturb the match on the name nor
  // show up in the text.
  const Response badcharset = Parse("A1 NO [BADCHARSET (US-ASCII)] Unknown charset\r\n");
  EXPECT_TRUE(IsBadCharset(badcharset));
  EXPECT_FALSE(HasCode(badcharset, "TRYCREATE"));
  EXPECT_EQ(StatusText(badcharset), "Unknown charset");

  // The code arrives in lower case and is asked for in upper case.
  const Response trycreate = Parse("A2 NO [trycreate] Mailbox doesn't exist: X\r\n");
  EXPECT_TRUE(HasCode(trycreate, "TRYCREATE"));
  EXPECT_EQ(StatusText(trycreate), "Mailbox doesn't exist: X");

  EXPECT_EQ(StatusText(Parse("A3 NO Mailbox already exists\r\n")), "Mailbox already exists");
  // A status line with no text at all gives an empty string, not an error.
  EXPECT_EQ(StatusText(Parse("A4 OK\r\n")), "");

  EXPECT_TRUE(IsBye(Parse("* BYE Autologout; idle for too long\r\n")));
  // Here BYE is only a word in the text; the status is OK, and that is what decides.
  EXPECT_FALSE(IsBye(Parse("* OK [ALERT] BYE soon\r\n")));

  // 3857529045 is above 2^31-1, so it would not fit a signed 32-bit number. The next three lines
  // give nullopt for 2^32, for a code without its number and for another code that does have one.
  EXPECT_EQ(UidValidity(Parse("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n")), 3857529045u);
  EXPECT_EQ(UidValidity(Parse("* OK [UIDVALIDITY 4294967296] x\r\n")), std::nullopt);
  EXPECT_EQ(UidValidity(Parse("* OK [UIDVALIDITY] x\r\n")), std::nullopt);
  EXPECT_EQ(UidValidity(Parse("* OK [UIDNEXT 4] x\r\n")), std::nullopt);
}

TEST(PersonalNamespacesTest, Answers) {
  struct Case {
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> want;  // prefix, delimiter
  };
  // Only the first of the three fields counts: the #shared. namespace is not reported, and the
  // last row has a shared namespace but no personal one, giving an empty list and not an error.
  // X-PARAM and its list are extension data after the delimiter.
  const std::vector<Case> cases = {
      {"* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n", {{"", "/"}}},
      {"* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\"))\r\n", {{"INBOX.", "."}}},
      {"* NAMESPACE ((\"\" \"/\")(\"#mh/\" \"/\" \"X-PARAM\" (\"a\"))) NIL NIL\r\n",
       {{"", "/"}, {"#mh/", "/"}}},
      {"* NAMESPACE ((\"INBOX.\" NIL)) NIL NIL\r\n", {{"INBOX.", ""}}},
      {"* NAMESPACE ((\"Entw&APw-rfe/\" \"/\")) NIL NIL\r\n", {{"Entw\xC3\xBCrfe/", "/"}}},
      {"* NAMESPACE NIL NIL ((\"\" \"/\"))\r\n", {}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Namespace>> got = PersonalNamespaces(Parse(c.bytes));
    ASSERT_TRUE(got) << c.bytes << got.error().message;
    // Namespace declares no equality operator, so its members are copied into pairs, which can be
    // compared with the row and printed on failure.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Namespace& n : *got) pairs.emplace_back(n.prefix, n.delimiter);
    EXPECT_EQ(pairs, c.want) << c.bytes;
  }
  // In order: a prefix without a delimiter, a pair lacking the outer list, a string in place of
  // the list, one field where three are due, a NIL prefix (NIL is allowed only for the delimiter),
  // and another kind of response. The error kind is checked here, not its wording.
  for (const std::string bad :
       {"* NAMESPACE ((\"INBOX.\")) NIL NIL\r\n", "* NAMESPACE (\"INBOX.\" \".\") NIL NIL\r\n",
        "* NAMESPACE \"x\" NIL NIL\r\n", "* NAMESPACE ((\"\" \"/\"))\r\n",
        "* NAMESPACE ((NIL \"/\")) NIL NIL\r\n", "* 3 EXISTS\r\n"}) {
    base::Result<std::vector<Namespace>> got = PersonalNamespaces(Parse(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().kind == base::ErrorKind::kProtocol) << bad;
  }
}

}  // namespace
}  // namespace imap
