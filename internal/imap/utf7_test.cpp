/*
 * Checks the mailbox name conversion in both directions: a table of pairs that must round-trip,
 * the two inputs that do not come back unchanged (INBOX spellings and invalid UTF-8), and
 * malformed wire text that the decoder has to refuse.
 */
#include "internal/imap/utf7.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace imap {
namespace {

struct NameCase {
  std::string utf8;
  std::string wire;
};

// Every row is run both ways, so a row's utf8 must be valid UTF-8 and no other spelling of INBOX;
// such names encode but decode to something else.
TEST(MailboxNameTest, ModifiedUtf7Table) {
  const std::vector<NameCase> cases = {
      {"", ""},
      {"Drafts", "Drafts"},
      {"Projects/Reply Drafts", "Projects/Reply Drafts"},
      {"&", "&-"},
      {"A&B&&", "A&-B&-&-"},
      {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", "&AOQA9gD8-"},
      {"\xC3\xA4&", "&AOQ-&-"},
      // RFC 3501 5.1.3 example.
      {"~peter/mail/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE5\x8F\xB0\xE5\x8C\x97",
       "~peter/mail/&ZeVnLIqe-/&U,BTFw-"},
      // Outside the BMP: a surrogate pair.
      {"\xF0\x9F\x98\x80", "&2D3eAA-"},
      {"x\xF0\x9F\x98\x80y\xE2\x82\xAC", "x&2D3eAA-y&IKw-"},
      // Control characters are not printable ASCII.
      {"a\tb", "a&AAk-b"},
      {"\x7f", "&AH8-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeMailboxName(c.utf8), c.wire) << c.utf8;
    base::Result<std::string> back = DecodeMailboxName(c.wire);
    ASSERT_TRUE(back.has_value()) << c.wire;
    EXPECT_EQ(*back, c.utf8);
  }
}

// Only a whole name counts as INBOX; a longer name that begins with it keeps its letter case.
TEST(MailboxNameTest, InboxInAnyCase) {
  for (const char* name : {"INBOX", "inbox", "InBoX"}) EXPECT_EQ(EncodeMailboxName(name), "INBOX");
  EXPECT_EQ(EncodeMailboxName("inbox/sub"), "inbox/sub");
  EXPECT_EQ(EncodeMailboxName("INBOXES"), "INBOXES");
}

TEST(MailboxNameTest, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because "\xFFb" would be read as one hex escape. U+FFFD is 111111 111111
  // 1101, padded to 110100, which gives ",,0".
  EXPECT_EQ(EncodeMailboxName("a\xFF"
                              "b"),
            "a&,,0-b");
  EXPECT_EQ(*DecodeMailboxName("a&,,0-b"),
            "a\xEF\xBF\xBD"
            "b");
}

// "&2D0-" decodes to 0xD83D alone and fails only at the end of its run, while "&3gA-" fails as
// soon as 0xDE00 appears with no high surrogate pending.
TEST(MailboxNameTest, DecodeRejectsWhatNoEncoderWrites) {
  for (const std::string bad : {
           "&",                // unterminated
           "&AOQ",             // unterminated
           "&AO!-",            // not modified base64
           "&AO/-",            // "/" is "," in modified base64
           "&2D0-",            // high surrogate alone
           "&3gA-",            // low surrogate alone
           "&2D3YPQ-",         // two high surrogates
           "&AOR-",            // non-zero padding bits
           "&AOQA-",           // a partial UTF-16 unit
           "Entw\xC3\xBCrfe",  // raw 8-bit
           "a\rb",
       }) {
    base::Result<std::string> r = DecodeMailboxName(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "imap: invalid modified UTF-7 mailbox name");
  }
}

}  // namespace
}  // namespace imap
