/*
 * Checks the exact bytes and segment boundaries that the command writer produces, along with the
 * choice of literal mode and the compression of sequence sets. Most tests build a command and
 * compare it with the expected wire text. The one for hostile values instead feeds the command to
 * the response parser and looks at the arguments that come back, so it covers the quoting rules
 * without repeating them.
 */
#include "internal/imap/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/imap/parser.h"

namespace imap {
namespace {

TEST(CommandWriterTest, TagsCountUp) {
  CommandWriter w;
  EXPECT_EQ(w.NextTag(), "A0001");
  EXPECT_EQ(w.NextTag(), "A0002");
  // Uses up A0003 to A9998, so that the next two tags fall on either side of the change from four
  // digits to five.
  for (int i = 3; i < 9999; ++i) (void)w.NextTag();
  EXPECT_EQ(w.NextTag(), "A9999");
  EXPECT_EQ(w.NextTag(), "A10000");
  // Build draws on the same counter as direct NextTag calls, so its tag follows A10000.
  base::Result<Command> c = w.Build("NOOP", {});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->tag, "A10001");
  EXPECT_EQ(c->Bytes(), "A10001 NOOP\r\n");
}

// How one String argument travels: atom, quoted or literal.
TEST(CommandWriterTest, StringArguments) {
  // The last two rows straddle kMaxQuoted: 1025 bytes become a literal and 1024 stay quoted. Their
  // trailing blank matters, because a string of only "a" would be an atom at either length.
  const struct {
    std::string arg;
    std::string want;  // the argument as it appears after "A0001 X "
  } cases[] = {
      {"INBOX", "INBOX"},
      {"user@example.com", "user@example.com"},
      {"Entw&APw-rfe", "Entw&APw-rfe"},
      {"[Gmail]", "\"[Gmail]\""},  // "]" is not an ATOM-CHAR
      {"", "\"\""},
      {"*", "\"*\""},
      {"%", "\"%\""},
      {"nil", "\"nil\""},
      {"two words", "\"two words\""},
      {"a(b)c", "\"a(b)c\""},
      {"{5}", "\"{5}\""},
      {"<id\"quote@x>", "\"<id\\\"quote@x>\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "{8+}\r\ntab\there"},
      {"line\r\nbreak", "{11+}\r\nline\r\nbreak"},
      {"lf\nonly", "{7+}\r\nlf\nonly"},
      {std::string("nul\0x", 5), std::string("{5+}\r\nnul\0x", 11)},
      {"p\xC3\xA4ss", "{5+}\r\np\xC3\xA4ss"},
      {std::string(kMaxQuoted, 'a') + " ", "{1025+}\r\n" + std::string(kMaxQuoted, 'a') + " "},
      {std::string(kMaxQuoted - 1, 'a') + " ", "\"" + std::string(kMaxQuoted - 1, 'a') + " \""},
  };
  for (const auto& c : cases) {
    // A new writer for each row keeps the tag at A0001, and LITERAL+ keeps every literal in the
    // same segment as the rest of its command.
    CommandWriter w;
    w.SetLiteralMode(LiteralMode::kLiteralPlus);
    base::Result<Command> cmd = w.Build("X", {Arg::String(c.arg)});
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->Bytes(), "A0001 X " + c.want + "\r\n") << c.arg;
  }
}

TEST(CommandWriterTest, LiteralModes) {
  // Exactly at the LITERAL- limit, which still counts as small; the string below is one byte over
  // it and has to wait.
  const std::string small(kLiteralMinusMax, 'x');
  const std::string large(kLiteralMinusMax + 1, 'y');
  // The rows compare segments and not joined bytes, since joining would hide where the writer
  // stops to wait. An empty literal also waits: {0} ends the first segment and the second holds
  // just the final CRLF.
  const struct {
    const char* name;
    LiteralMode mode;
    std::string literal;
    std::vector<Segment> want;
  } cases[] = {
      {"LITERAL+",
       LiteralMode::kLiteralPlus,
       large,
       {{"A0001 APPEND Drafts (\\Draft) {4097+}\r\n" + large + "\r\n", false}}},
      {"LITERAL- small",
       LiteralMode::kLiteralMinus,
       small,
       {{"A0001 APPEND Drafts (\\Draft) {4096+}\r\n" + small + "\r\n", false}}},
      {"LITERAL- large",
       LiteralMode::kLiteralMinus,
       large,
       {{"A0001 APPEND Drafts (\\Draft) {4097}\r\n", true}, {large + "\r\n", false}}},
      {"synchronizing",
       LiteralMode::kSynchronizing,
       "abc",
       {{"A0001 APPEND Drafts (\\Draft) {3}\r\n", true}, {"abc\r\n", false}}},
      {"empty",
       LiteralMode::kSynchronizing,
       "",
       {{"A0001 APPEND Drafts (\\Draft) {0}\r\n", true}, {"\r\n", false}}},
  };
  for (const auto& c : cases) {
    CommandWriter w;
    w.SetLiteralMode(c.mode);
    base::Result<Command> cmd =
        w.Build("APPEND", {Arg::Mailbox("Drafts"), Arg::Raw("(\\Draft)"), Arg::Literal(c.literal)});
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->segments, c.want) << c.name;
  }
}

// The default mode is synchronizing, so each literal causes a wait. The middle segment carries the
// bytes of the first literal together with the announcement of the second. The user name has three
// characters but is announced as {4}, because its second one takes two bytes in UTF-8.
TEST(CommandWriterTest, SeveralSynchronizingLiteralsSplitTheCommand) {
  CommandWriter w;
  base::Result<Command> cmd = w.Build("LOGIN", {Arg::String("j\xC3\xB6"
                                                            "e"),
                                                Arg::String("pa\nss")});
  ASSERT_TRUE(cmd.has_value());
  const std::vector<Segment> want = {
      {"A0001 LOGIN {4}\r\n", true},
      {"j\xC3\xB6"
       "e {5}\r\n",
       true},
      {"pa\nss\r\n", false},
  };
  EXPECT_EQ(cmd->segments, want);
}

TEST(CommandWriterTest, CommandsOfTheMailboxOperations) {
  // One writer serves all the rows, so the expected tags count up in table order; a row added in
  // the middle shifts the tags of those after it.
  CommandWriter w;
  // None of these arguments needs a literal, so the mode does not affect the expected text.
  w.SetLiteralMode(LiteralModeFor({"IMAP4REV1", "LITERAL+"}));
  const struct {
    std::string name;
    std::vector<Arg> args;
    std::string want;
  } cases[] = {
      {"SELECT", {Arg::Mailbox("inbox")}, "A0001 SELECT INBOX\r\n"},
      {"SELECT", {Arg::Mailbox("INBOX/Sub")}, "A0002 SELECT INBOX/Sub\r\n"},
      {"LIST", {Arg::String(""), Arg::String("*")}, "A0003 LIST \"\" \"*\"\r\n"},
      {"CREATE",
       {Arg::Mailbox("Projects/Reply Drafts")},
       "A0004 CREATE \"Projects/Reply Drafts\"\r\n"},
      {"CREATE",
       {Arg::Mailbox("Entw\xC3\xBC"
                     "rfe")},
       "A0005 CREATE Entw&APw-rfe\r\n"},
      {"SEARCH",
       {Arg::Raw("CHARSET"), Arg::Raw("UTF-8"), Arg::Raw("UNSEEN")},
       "A0006 SEARCH CHARSET UTF-8 UNSEEN\r\n"},
      {"FETCH",
       {Arg::Raw(SequenceSet({3, 1, 2})), Arg::Raw("(ENVELOPE BODY.PEEK[])")},
       "A0007 FETCH 1:3 (ENVELOPE BODY.PEEK[])\r\n"},
      {"STORE",
       {Arg::Number(4), Arg::Raw("+FLAGS.SILENT"), Arg::Raw("(\\Seen)")},
       "A0008 STORE 4 +FLAGS.SILENT (\\Seen)\r\n"},
      {"UID FETCH", {Arg::Raw("1:*"), Arg::Raw("FLAGS")}, "A0009 UID FETCH 1:* FLAGS\r\n"},
  };
  for (const auto& c : cases) {
    base::Result<Command> cmd = w.Build(c.name, c.args);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->Bytes(), c.want);
  }
}

// Text taken from a message can never add or change command syntax: whatever it holds, the
// command still reads back as SEARCH with exactly its own arguments, the last one the value.
TEST(CommandWriterTest, HostileValuesStayOneArgument) {
  // The values mix quotes, backslashes, line breaks, a NUL, 8-bit bytes and text that looks like a
  // literal announcement. The 5000 quote characters exceed both kMaxQuoted and kLiteralMinusMax,
  // so that value is a literal in every mode and has to wait under LITERAL- too.
  const std::vector<std::string> values = {
      "<a@b>",
      "<a\"b@c>",
      "<a\\\"@b>",
      "\"",
      "\\",
      "<x@y> UNSEEN",
      "<x@y>)(OR ALL",
      "<x@y>\r\nA0002 DELETE INBOX",
      "<x@y>\nA0002 LOGOUT",
      "<x@y>\r",
      "{5}",
      "<x@y> {5}",
      "\xE2\x80\xAE<evil>",
      std::string("a\0b", 3),
      std::string(5000, '"'),
  };
  for (LiteralMode mode :
       {LiteralMode::kSynchronizing, LiteralMode::kLiteralMinus, LiteralMode::kLiteralPlus}) {
    for (const std::string& v : values) {
      CommandWriter w;
      w.SetLiteralMode(mode);
      base::Result<Command> cmd =
          w.Build("SEARCH", {Arg::Raw("CHARSET"), Arg::Raw("UTF-8"), Arg::Raw("HEADER"),
                             Arg::String("Message-Id"), Arg::String(v)});
      ASSERT_TRUE(cmd.has_value());
      // Read the command back with the response grammar, which shares strings and literals.
      std::string bytes = cmd->Bytes();
      ASSERT_EQ(bytes.rfind("A0001 ", 0), 0u);
      // "A0001 " is six bytes long; putting "* " in its place turns the command into an untagged
      // response that ParseResponse can read.
      bytes.replace(0, 6, "* ");
      base::Result<Response> r = ParseResponse(bytes);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->name, "SEARCH");
      // The size must be asserted before items 3 and 4 are read; a value that broke out of its
      // string could change the number of items.
      ASSERT_EQ(r->data.size(), 5u) << v;
      EXPECT_EQ(r->data[3].text, "Message-Id");
      // Comparing with the original value also shows that the escapes added for quotes and
      // backslashes are undone in reading.
      EXPECT_EQ(r->data[4].text, v);
      // Every segment but the last ends exactly at a literal announcement.
      for (size_t i = 0; i + 1 < cmd->segments.size(); ++i) {
        EXPECT_TRUE(cmd->segments[i].wait_for_continuation);
        EXPECT_TRUE(cmd->segments[i].bytes.ends_with("}\r\n"));
      }
    }
  }
}

TEST(CommandWriterTest, RefusesUnsafeSyntax) {
  const struct {
    std::string name;
    std::vector<Arg> args;
    std::string error;
  } cases[] = {
      {"", {}, "imap: invalid command name"},
      {"NOOP\r\nA2 LOGOUT", {}, "imap: invalid command name"},
      {"UID  FETCH", {}, "imap: invalid command name"},
      {" NOOP", {}, "imap: invalid command name"},
      {"SEARCH", {Arg::Raw("UNSEEN\r\nA2 LOGOUT")}, "imap: raw argument holds a line break or NUL"},
      {"SEARCH", {Arg::Raw(std::string("a\0", 2))}, "imap: raw argument holds a line break or NUL"},
      {"SEARCH", {Arg::Raw("")}, "imap: empty raw argument"},
  };
  // Shared by all rows, so that the tag check at the end covers every refusal together.
  CommandWriter w;
  for (const auto& c : cases) {
    // The name is checked before the arguments. "UID  FETCH" fails because a blank may not follow
    // another blank, although "UID FETCH" is accepted.
    base::Result<Command> cmd = w.Build(c.name, c.args);
    ASSERT_FALSE(cmd.has_value()) << c.name;
    EXPECT_EQ(cmd.error().message, c.error);
  }
  // No tag was used up by the refusals.
  EXPECT_EQ(w.NextTag(), "A0001");
}

TEST(LiteralModeForTest, FromCapabilities) {
  EXPECT_EQ(LiteralModeFor({}), LiteralMode::kSynchronizing);
  EXPECT_EQ(LiteralModeFor({"IMAP4REV1"}), LiteralMode::kSynchronizing);
  EXPECT_EQ(LiteralModeFor({"literal-"}), LiteralMode::kLiteralMinus);
  // LITERAL- comes first here, so this fails if the scan stops at the first match.
  EXPECT_EQ(LiteralModeFor({"LITERAL-", "LITERAL+"}), LiteralMode::kLiteralPlus);
  EXPECT_EQ(LiteralModeFor({"Literal+"}), LiteralMode::kLiteralPlus);
}

TEST(SequenceSetTest, Compression) {
  // {0,1,2} shows that zero is dropped before runs are formed, giving "1:2" and not "0:2". The
  // last row reaches the top of the uint32_t range, where a run must end without wrapping round to
  // 0.
  const struct {
    std::vector<uint32_t> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{0}, ""},
      {{7}, "7"},
      {{1, 2, 3}, "1:3"},
      {{5, 1, 2, 3, 9, 8}, "1:3,5,8:9"},
      {{3, 3, 3, 2, 2}, "2:3"},
      {{1, 3, 5}, "1,3,5"},
      {{0, 1, 2}, "1:2"},
      {{4294967295u, 4294967294u, 1}, "1,4294967294:4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(SequenceSet(c.in), c.want);
}

}  // namespace
}  // namespace imap
