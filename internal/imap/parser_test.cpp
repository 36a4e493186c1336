/*
 * Feeds byte strings to ParseResponse and compares the outcome, either the Dump text of the parsed
 * Response or the exact error message, with a value written in the test. One table of valid
 * responses serves three tests: parsed directly, sent through ResponseReader as a single stream,
 * and used as seed material for random mutations. The remaining tests pin down line endings, error
 * offsets, the nesting and token limits, and atoms with very many brackets. A mutated input has no
 * fixed outcome, so there the checks are that an error has the usual prefix and that the
 * interpreters can run on whatever parsed.
 */
#include "internal/imap/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/imap/interpret.h"
#include "internal/imap/proto_test_support.h"
#include "internal/imap/reader.h"

namespace imap {
namespace {

using testing::Dump;
using testing::ScriptedTransport;

// One valid response and its expected form. The bytes must be a single complete response that ends
// in a line break, because the reader test joins all the cases into one stream and expects to get
// the same pieces back.
struct Case {
  std::string bytes;
  std::string want;  // Dump of the parsed response
};

// The table is a function-local static, built on the first call and returned by reference, so the
// tests share it and the mutation loop can call this in every round without rebuilding it.
const std::vector<Case>& ValidCases() {
  // The expected text shows the kind of a token as well as its value: "#" marks a number, quotes a
  // quoted string, braces the data of a literal, and an atom stands bare. So "304,319:320" has no
  // "#", because the comma and colon make it an atom, and the quoted "NIL" stays distinct from the
  // NIL token.
  static const std::vector<Case> cases = {
      // Greetings and status responses with codes.
      {"* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n",
       "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] text=\"Dovecot ready.\""},
      {"* PREAUTH [CAPABILITY IMAP4rev1] Logged in as joe\r\n",
       "* PREAUTH [CAPABILITY IMAP4rev1] text=\"Logged in as joe\""},
      {"* BYE Server shutting down\r\n", "* BYE text=\"Server shutting down\""},
      {"* OK [ALERT] System shutdown in 10 minutes\r\n",
       "* OK [ALERT] text=\"System shutdown in 10 minutes\""},
      {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
       "* OK [UIDVALIDITY #3857529045] text=\"UIDs valid\""},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
       "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] text=\"Limited\""},
      {"* OK [READ-WRITE]\r\n", "* OK [READ-WRITE] text=\"\""},
      {"* OK[ALERT]glued\r\n", "* OK [ALERT] text=\"glued\""},
      {"* ok [capability imap4rev1] hi\r\n", "* OK [CAPABILITY imap4rev1] text=\"hi\""},
      // An unknown code whose argument is free text that does not tokenize.
      {"* NO [XWEIRD \"unbalanced] text\r\n", "* NO [XWEIRD \"unbalanced] text=\"text\""},
      {"* OK [REFERRAL imap://user;AUTH=*@SERVER2/] Try there\r\n",
       "* OK [REFERRAL imap://user;AUTH=*@SERVER2/] text=\"Try there\""},
      // Tagged.
      {"A0001 OK [READ-WRITE] SELECT completed\r\n",
       "tag=A0001 OK [READ-WRITE] text=\"SELECT completed\""},
      {"A0002 NO [TRYCREATE] Mailbox doesn't exist: Foo\r\n",
       "tag=A0002 NO [TRYCREATE] text=\"Mailbox doesn't exist: Foo\""},
      {"A0003 BAD Error in IMAP command\r\n", "tag=A0003 BAD text=\"Error in IMAP command\""},
      {"A4 OK [APPENDUID 38505 3955] APPEND completed\r\n",
       "tag=A4 OK [APPENDUID #38505 #3955] text=\"APPEND completed\""},
      {"A5 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n",
       "tag=A5 OK [COPYUID #38505 304,319:320 3956:3958] text=\"Done\""},
      {"A6 NO [BADCHARSET (UTF-8 US-ASCII)] Unsupported charset\r\n",
       "tag=A6 NO [BADCHARSET (UTF-8 US-ASCII)] text=\"Unsupported charset\""},
      {"A7 OK\r\n", "tag=A7 OK text=\"\""},
      {"a8 ok done\r\n", "tag=a8 OK text=\"done\""},
      // Continuations.
      {"+ Ready for literal data\r\n", "+ text=\"Ready for literal data\""},
      {"+\r\n", "+ text=\"\""},
      {"+ \r\n", "+ text=\"\""},
      // Untagged data.
      {"* 23 EXISTS\r\n", "* #23 EXISTS"},
      {"* 3 expunge\r\n", "* #3 EXPUNGE"},
      {"* 18446744073709551615 EXISTS\r\n", "* #18446744073709551615 EXISTS"},
      {"* 3 EXISTS\n", "* #3 EXISTS"},
      {"* SEARCH 2 3 6\r\n", "* SEARCH #2 #3 #6"},
      {"* SEARCH\r\n", "* SEARCH"},
      {"* SEARCH 2 3 \r\n", "* SEARCH #2 #3"},
      {"* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n",
       "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED"},
      {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n",
       "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)"},
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "* LIST (\\HasNoChildren) \"/\" INBOX"},
      {"* LIST (\\Noselect) NIL \"\"\r\n", "* LIST (\\Noselect) NIL \"\""},
      {"* LIST () \".\" {5}\r\nSent!\r\n", "* LIST () \".\" {Sent!}"},
      {"* LIST (\\HasNoChildren) \"/\" [Gmail]/Sent\r\n",
       "* LIST (\\HasNoChildren) \"/\" [Gmail]/Sent"},
      {"* LIST () \"/\" foo[bar\r\n", "* LIST () \"/\" foo[bar"},
      {"* STATUS blurdybloop (MESSAGES 231 UIDNEXT 44292)\r\n",
       "* STATUS blurdybloop (MESSAGES #231 UIDNEXT #44292)"},
      // FETCH: literals, section atoms, origins, quoted escapes, NIL in any case.
      {"* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[] {5}\r\nHello)\r\n",
       "* #1 FETCH (UID #7 FLAGS (\\Seen) BODY[] {Hello})"},
      {"* 2 FETCH (BODY[HEADER.FIELDS (FROM TO)]<0> {3}\r\nabc BODY[TEXT] \"x\")\r\n",
       "* #2 FETCH (BODY[HEADER.FIELDS (FROM TO)]<0> {abc} BODY[TEXT] \"x\")"},
      {"* 3 FETCH (BODY[] {0}\r\n)\r\n", "* #3 FETCH (BODY[] {})"},
      {"* 4 FETCH (BODY[] {12}\r\nA\r\n{3}\r\n)\r\nB)\r\n",
       "* #4 FETCH (BODY[] {A\\r\\n{3}\\r\\n)\\r\\nB})"},
      {"* 5 FETCH (BODY[1] {3+}\r\nabc BINARY[2] ~{2}\r\nxy)\r\n",
       "* #5 FETCH (BODY[1] {abc} BINARY[2] {xy})"},
      {"* 6 FETCH (ENVELOPE (\"a \\\"b\\\" \\\\c\" nil NiL \"NIL\" \"\"))\r\n",
       "* #6 FETCH (ENVELOPE (\"a \\\"b\\\" \\\\c\" NIL NIL \"NIL\" \"\"))"},
      {"* 7 FETCH (X \"C:\\temp\")\r\n", "* #7 FETCH (X \"C:\\\\temp\")"},
      {"* 8 FETCH (ENVELOPE (\"Gr\xC3\xBC\xC3\x9F"
       "e\"))\r\n",
       "* #8 FETCH (ENVELOPE (\"Gr\xC3\xBC\xC3\x9F"
       "e\"))"},
      {"* 9 FETCH (FLAGS ())\r\n", "* #9 FETCH (FLAGS ())"},
      {"* 10 FETCH ((a)(b)\"c\"\"d\")\r\n", "* #10 FETCH ((a) (b) \"c\" \"d\")"},
      // A literal in the middle, then more literals (two line pieces).
      {"* 11 FETCH (BODY[HEADER] {2}\r\nhi BODY[TEXT] {2}\r\nyo)\r\n",
       "* #11 FETCH (BODY[HEADER] {hi} BODY[TEXT] {yo})"},
  };
  return cases;
}

TEST(ParseResponseTest, ValidResponses) {
  for (const Case& c : ValidCases()) {
    base::Result<Response> r = ParseResponse(c.bytes);
    // ASSERT rather than EXPECT, since the next line dereferences the result, which holds no
    // Response after a failure.
    ASSERT_TRUE(r.has_value()) << c.bytes << " -> " << r.error().message;
    EXPECT_EQ(Dump(*r), c.want) << c.bytes;
  }
}

// The same responses as the server would send them: all in one stream, read back by the reader
// whole, byte by byte and in odd chunks, each then parsed.
TEST(ParseResponseTest, ValidResponsesThroughTheReader) {
  std::string stream;
  for (const Case& c : ValidCases()) stream += c.bytes;
  // The empty list sets no chunk sizes. Small chunks make line breaks, literal sizes and literal
  // data straddle reads, so the reader has to carry its state from one read to the next.
  const std::vector<std::vector<size_t>> chunkings = {{}, {1}, {3, 7, 2, 64, 5}};
  for (const auto& chunks : chunkings) {
    // Reading uses up the stream, so each chunking gets a new transport and a new reader.
    ScriptedTransport t(stream, chunks);
    ResponseReader reader(t);
    for (const Case& c : ValidCases()) {
      base::Result<std::string> bytes = reader.ReadResponse();
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
      // The piece must equal the case byte for byte, line breaks and literal data included. If one
      // piece took too much or too little, each later comparison would be out of step, hence the
      // ASSERT.
      ASSERT_EQ(*bytes, c.bytes);
      base::Result<Response> r = ParseResponse(*bytes);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(Dump(*r), c.want);
    }
    // With all cases read, one more read must report the closed connection. Bytes left over in the
    // stream or the reader would show up here.
    base::Result<std::string> end = reader.ReadResponse();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().message, "imap: connection closed");
  }
}

TEST(ParseResponseTest, LastLineMayLackItsLineBreak) {
  // The second input has its CR at byte 10 of 11. AtLineEnd accepts a CR that is the last byte,
  // and SkipLineBreak limits its step of two to the size, so the position becomes 11 and not 12.
  for (const char* bytes : {"* 3 EXISTS", "* 3 EXISTS\r"}) {
    base::Result<Response> r = ParseResponse(bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(Dump(*r), "* #3 EXISTS");
  }
}

TEST(ParseResponseTest, TextEndsAtTheFirstLineBreak) {
  // A status text never holds a literal; what follows its line is not part of it.
  base::Result<Response> r = ParseResponse("A1 NO odd {3}\r\nabc\r\n");
  ASSERT_TRUE(r.has_value());
  // "{3}" stays plain text because ReadText doesn't look for literals. The "abc" line causes no
  // error either: a status response returns without calling ExpectEnd, unlike a data response,
  // where trailing bytes are refused.
  EXPECT_EQ(Dump(*r), "tag=A1 NO text=\"odd {3}\"");
}

// A malformed input and the whole message it must give, including the byte offset and the escaped
// snippet, so a change in wording or in where the parser stops breaks the case.
struct ErrorCase {
  std::string bytes;
  std::string want;
};

TEST(ParseResponseTest, MalformedResponsesSayWhatFailed) {
  const std::string p = "imap: malformed response: ";
  // The offset is where the parser stood when it gave up, often just past the offending token. In
  // "A1 FOO bar" the word FOO fills bytes 3 to 5 and the error says 6. The number
  // 18446744073709551616 is 2^64, one more than fits: before its last digit 6 the value is
  // 1844674407370955161, above the limit (UINT64_MAX - 6) / 10 = 1844674407370955160.
  const std::vector<ErrorCase> cases = {
      {"", p + "empty response at byte 0 in: "},
      {"\r\n", p + "empty response at byte 0 in: \\r\\n"},
      {"*X\r\n", p + "expected a space after '*' at byte 1 in: *X\\r\\n"},
      {"* \r\n", p + "missing response name at byte 2 in: * \\r\\n"},
      {"* 3\r\n", p + "expected a space after the message number at byte 3 in: * 3\\r\\n"},
      {"\x01\xff\r\n", p + "missing tag at byte 0 in: \\x01\\xff\\r\\n"},
      {"A1\r\n", p + "expected a space after the tag at byte 2 in: A1\\r\\n"},
      {"A1 FOO bar\r\n",
       p + "tagged response without OK, NO or BAD at byte 6 in: A1 FOO bar\\r\\n"},
      {"A1 PREAUTH x\r\n",
       p + "tagged response without OK, NO or BAD at byte 10 in: A1 PREAUTH x\\r\\n"},
      {"A1 OK [ALERT\r\n", p + "unterminated response code at byte 12 in: A1 OK [ALERT\\r\\n"},
      {"A1 OK []\r\n", p + "missing response code name at byte 7 in: A1 OK []\\r\\n"},
      {"* 1 FETCH (ENVELOPE (\"abc\r\n",
       p + "unterminated quoted string at byte 25 in: * 1 FETCH (ENVELOPE (\"abc\\r\\n"},
      {"* 1 FETCH (X \"ab\\",
       p + "unterminated quoted string at byte 17 in: * 1 FETCH (X \"ab\\\\"},
      {"* 1 FETCH (FLAGS (\\Seen)\r\n",
       p + "unterminated list at byte 24 in: * 1 FETCH (FLAGS (\\\\Seen)\\r\\n"},
      {"* 1 FETCH )\r\n", p + "unexpected ')' at byte 10 in: * 1 FETCH )\\r\\n"},
      {"* 1 FETCH (BODY[] {3}abc)\r\n", p + "literal size not followed by a line break at byte 21 "
                                            "in: * 1 FETCH (BODY[] {3}abc)\\r\\n"},
      {"* 1 FETCH ({5\r\n", p + "unterminated literal size at byte 13 in: * 1 FETCH ({5\\r\\n"},
      {"* 1 FETCH ({}\r\n", p + "literal without a size at byte 12 in: * 1 FETCH ({}\\r\\n"},
      {"* 1 FETCH (BODY[] {999999}\r\nabc)\r\n",
       p + "literal of 999999 bytes with only 6 bytes left at byte 28 in: * 1 FETCH (BODY[] "
           "{999999}\\r\\nabc)\\r\\n"},
      {"* 1 FETCH (BODY[] {18446744073709551616}\r\n",
       p + "literal size too large at byte 39 in: * 1 FETCH (BODY[] "
           "{18446744073709551616}..."},
      {"* 99999999999999999999999 EXISTS\r\n",
       p + "number too large at byte 25 in: * 99999999999999999999999 EXISTS\\r\\n"},
      {"* SEARCH 1 18446744073709551616\r\n",
       p + "number too large at byte 31 in: * SEARCH 1 18446744073709551616\\r\\n"},
      {"* 1 FETCH (BODY[] {3}\r\nabc)\r\nextra",
       p + "unexpected data after the end of the response at byte 29 in: * 1 FETCH (BODY[] "
           "{3}\\r\\nabc)\\r\\nextra"},
      {"* LIST \x01\r\n", p + "unexpected character '\\x01' at byte 7 in: * LIST \\x01\\r\\n"},
      {"* SEARCH 1\r2\r\n", p + "unexpected character '\\r' at byte 10 in: * SEARCH 1\\r2\\r\\n"},
  };
  for (const ErrorCase& c : cases) {
    base::Result<Response> r = ParseResponse(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(ParseResponseTest, SnippetIsShortAndEscaped) {
  const std::string big = "* 1 FETCH (BODY[] \"" + std::string(10000, 'x') + "\r\n";
  base::Result<Response> r = ParseResponse(big);
  ASSERT_FALSE(r.has_value());
  // The opening up to the quote is 19 bytes, so 21 of the x's fill the 40-byte snippet, and the CR
  // that ends the string early is at 19 + 10000 = 10019. The cut is made before escaping, so a
  // snippet with escapes can print longer than 40 characters.
  EXPECT_EQ(r.error().message,
            "imap: malformed response: unterminated quoted string at byte 10019 in: "
            "* 1 FETCH (BODY[] \"xxxxxxxxxxxxxxxxxxxxx...");
}

TEST(ParseResponseTest, NestingIsCapped) {
  const int max = ParseLimits().max_nesting;
  // Builds a FETCH response with the given number of lists, each inside the one before.
  const auto nested = [](int depth) {
    return "* 1 FETCH " + std::string(static_cast<size_t>(depth), '(') +
           std::string(static_cast<size_t>(depth), ')') + "\r\n";
  };
  // The outermost list is parsed at depth 0, so 64 lists use depths 0 to 63 and just fit.
  EXPECT_TRUE(ParseResponse(nested(max)).has_value());
  // The parser stops at the 65th "(" whatever follows, so both inputs give the same message: ten
  // bytes come before the first parenthesis, and 10 + 64 = 74. At 100000 this also shows that
  // recursion ends at the cap instead of following the input.
  for (int depth : {max + 1, 100000}) {
    base::Result<Response> r = ParseResponse(nested(depth));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "imap: malformed response: lists nested too deeply at byte 74 in: "
              "* 1 FETCH ((((((((((((((((((((((((((((((...");
  }
  // Inside a response code the over-deep list is kept as the raw text of the code.
  base::Result<Response> r =
      ParseResponse("* OK [X " + std::string(200, '(') + std::string(200, ')') + "] t\r\n");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->code->args.size(), 1u);
  EXPECT_EQ(r->code->args[0].kind, Token::Kind::kAtom);
  // ParseCodeArgs goes back to the start of the arguments after the failed parse and takes
  // everything up to "]" as one atom: 200 opening and 200 closing parentheses.
  EXPECT_EQ(r->code->args[0].text.size(), 400u);
  EXPECT_EQ(r->text, "t");
}

TEST(ParseResponseTest, TokenCountIsCapped) {
  ParseLimits limits;
  limits.max_tokens = 5;
  // A list counts as a token, and so does each item in it.
  EXPECT_TRUE(ParseResponse("* SEARCH 1 2 3 4 5\r\n", limits).has_value());
  // Exactly five tokens: the outer list, a, b, the inner list and c. The response name is not
  // counted. Adding d below makes the sixth.
  EXPECT_TRUE(ParseResponse("* FLAGS (a b (c))\r\n", limits).has_value());
  for (const std::string bytes : {"* SEARCH 1 2 3 4 5 6\r\n", "* FLAGS (a b (c d))\r\n"}) {
    base::Result<Response> r = ParseResponse(bytes, limits);
    ASSERT_FALSE(r.has_value()) << bytes;
    // rfind with position 0 can match only at the start, so this is a prefix test. The offset is
    // left out because it differs between the two inputs.
    EXPECT_EQ(r.error().message.rfind("imap: malformed response: too many tokens at byte ", 0), 0u)
        << r.error().message;
  }
  // The default allows a SEARCH answer for a million messages.
  std::string many = "* SEARCH";
  for (int i = 1; i <= 1'000'000; ++i) many += " " + std::to_string(i);
  many += "\r\n";
  base::Result<Response> r = ParseResponse(many);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data.size(), 1'000'000u);
}

// Regression: every "[" of an atom used to scan to the end of the line for its "]", which made a
// line of many "[" quadratic (minutes for a few megabytes).
TEST(ParseResponseTest, ManyOpenBracketsAreOneAtom) {
  const std::string name(4u << 20, '[');
  base::Result<Response> r = ParseResponse("* LIST () \"/\" " + name + "\r\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The flag list, the quoted delimiter and the name. With no "]" on the line, each "[" is taken
  // as an ordinary character, so the name stays in one piece.
  ASSERT_EQ(r->data.size(), 3u);
  EXPECT_EQ(r->data[2].text, name);
  // One "]" far away closes the section of the first "[".
  r = ParseResponse("* 1 FETCH (BODY[" + std::string(1u << 20, '[') + "] \"x\")\r\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Five bytes of "BODY[", the 2^20 inner brackets and the closing "]". The parser jumps from the
  // first "[" straight past the "]", so the inner brackets belong to the section.
  EXPECT_EQ(r->data[0].items[0].text.size(), 5u + (1u << 20) + 1u);
}

// Mutations of valid responses (bytes flipped, cut, duplicated) must give a response or an
// error, never a crash; the interpreters must cope with whatever parses.
TEST(ParseResponseTest, MutatedResponsesNeverCrash) {
  // The fixed seed gives the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  // Bytes that the grammar treats specially, such as delimiters, escapes, line breaks and digits.
  // Putting them in reaches more parser branches than random bytes alone would.
  const std::string specials = "(){}[]\"\\ \r\n*+~0123456789NIL<>";
  size_t parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    const auto& cases = ValidCases();
    std::string s = cases[rng() % cases.size()].bytes;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A cut at position 0 empties the string, and a further edit would then compute a remainder by
    // zero, so the loop stops there.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0:
          s[at] = specials[rng() % specials.size()];
          break;
        case 1:
          s.resize(at);
          break;
        case 2:
          // Repeats up to seven bytes in place, fewer near the end of the string. A length of 0
          // leaves it unchanged.
          s.insert(at, s.substr(at, rng() % 8));
          break;
        default:
          s[at] = static_cast<char>(rng() % 256);
          break;
      }
    }
    base::Result<Response> r = ParseResponse(s);
    if (!r) {
      // Even for garbage the error must come from the parser's own Fail, which sets this prefix.
      EXPECT_EQ(r.error().message.rfind("imap: malformed response: ", 0), 0u);
      continue;
    }
    ++parsed;
    (void)CapabilitiesOf(*r);
    (void)ExistsCount(*r);
    (void)SearchNumbers(*r);
    (void)ParseFetch(*r);
    (void)ParseListEntry(*r);
    (void)UidValidity(*r);
  }
  // Guards against an empty success: if no mutated input ever parsed, the interpreter calls above
  // would not have run at all.
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace imap
