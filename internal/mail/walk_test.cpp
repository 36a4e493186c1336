/*
 * Feeds raw messages to ReadMessage and checks the resulting tree, then the text that DecodedText
 * and FindReadableText take from such trees. The tree tests mostly flatten the result into one
 * string with Shape, so that a single comparison covers types, nesting, attachment marks, errors
 * and truncation. The other tests look at single fields, found text or reported faults. A tree
 * borrows its message, so the tests that read text from one keep the message string alive until
 * they are done.
 */
#include "internal/mail/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mail {
namespace {

// A compact picture of the tree: type[error]{children}, "*" after an attachment.
std::string Shape(const Entity& e) {
  // The type is empty when a part's header or Content-Type could not be read; "?" keeps such a
  // part visible, as in ?[malformed header line "broken"].
  std::string s = e.type.type.empty() ? "?" : e.type.type;
  if (e.attachment) s += "*";
  // Compares the reader's words, not the Fault value, so rewording an error in the reader breaks
  // the rows that expect it. Expected strings must keep this order: type, star, error, cut mark,
  // children.
  if (!e.error.empty()) s += "[" + e.error + "]";
  if (e.truncated) s += "<cut>";
  // A multipart that yielded no parts prints no braces, which tells "no delimiter found" apart
  // from "cut off after some parts".
  if (!e.parts.empty()) {
    s += "{";
    for (size_t i = 0; i < e.parts.size(); ++i) {
      if (i > 0) s += ",";
      s += Shape(e.parts[i]);
    }
    s += "}";
  }
  return s;
}

// A leading "!" means that the whole read failed and there is no tree; a fault inside a readable
// tree shows up in brackets instead. The tree is used up before `message` can go away.
std::string ShapeOf(const std::string& message) {
  base::Result<Entity> got = ReadMessage(message);
  if (!got) return "!" + got.error().message;
  return Shape(*got);
}

TEST(ReadMessageTest, Shapes) {
  // Each row pairs a message with its shape. In the digest row the blank line after "--d" ends the
  // part's own empty header, so "Subject: a" belongs to the embedded message, which stays a leaf.
  // A body of "--b", blank line, "x" opens a part that nothing closes: the multipart gets the
  // error and the part <cut>. The "broken" row shows that one bad part leaves its sibling
  // readable. The last row shows that ReadMessage does not strip an mbox line itself; the caller
  // has to.
  const std::pair<std::string, std::string> cases[] = {
      {"Subject: x\r\n\r\nhello", "text/plain"},
      {"Content-Type: Text/HTML\r\n\r\n<p>", "text/html"},
      {"Content-Type:\r\n\r\nempty field", "text/plain"},
      {"Content-Type: multipart/mixed; boundary=o\r\n\r\n"
       "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
       "--i\r\n\r\nplain\r\n--i\r\nContent-Type: text/html\r\n\r\n<p>\r\n--i--\r\n"
       "--o\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--o--\r\n",
       "multipart/mixed{multipart/alternative{text/plain,text/html},application/pdf}"},
      {"Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: a\r\n\r\nx\r\n--d--",
       "multipart/digest{message/rfc822}"},
      // A parameter without a value breaks the grammar; mail readers read the type all the same.
      {"Content-Type: text/plain; charset\r\n\r\nx", "text/plain"},
      {"Content-Type: text/\r\n\r\nx", "?[invalid Content-Type: expected token after slash]"},
      // Outlook's unquoted boundary with "=" in it.
      {"Content-Type: multipart/alternative; boundary=----=_NextPart_0\r\n\r\n"
       "------=_NextPart_0\r\n\r\nx\r\n------=_NextPart_0--\r\n",
       "multipart/alternative{text/plain}"},
      {"Content-Type: multipart/mixed\r\n\r\nx", "multipart/mixed[multipart without boundary]"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\nno delimiter",
       "multipart/mixed[no multipart delimiter \"--b\" found]"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx",
       "multipart/mixed[multipart body ends without closing delimiter]{text/plain<cut>}"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nbroken\r\n--b\r\n\r\nok\r\n--b--",
       "multipart/mixed{?[malformed header line \"broken\"],text/plain}"},
      // A damaged closing delimiter ends the multipart like the real one.
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nok\r\n--b-\r\n",
       "multipart/mixed{text/plain}"},
      // A message header whose folded line lost its blank is still read.
      {"References: <a@x>,\r\n<b@x>\r\nContent-Type: text/html\r\n\r\n<p>", "text/html"},
      {"From x@y Mon\r\nSubject: a\r\n\r\n", "!malformed header line \"From x@y Mon\""},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(ShapeOf(input), want) << input;
}

// Two Content-Type fields (seen in real mail): the first decides, at the top and in a part, as
// mail readers have it; a later one never turns a multipart into text or the other way round.
TEST(ReadMessageTest, FirstOfTwoContentTypeFieldsCounts) {
  // Were the last field to win, the shape would be a bare "text/plain". The second field is
  // spelled "Content-type", so it also has to be recognised whatever its case.
  EXPECT_EQ(ShapeOf("Content-Type: multipart/alternative; boundary=b\r\nContent-type: text/plain"
                    "\r\n\r\n--b\r\n\r\none\r\n--b--\r\n"),
            "multipart/alternative{text/plain}");
  // The part stays an HTML leaf: its "--c" lines are body text, and no braces follow text/html.
  EXPECT_EQ(ShapeOf("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                    "Content-Type: text/html\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n"
                    "--c\r\n\r\nx\r\n--c--\r\n--b--\r\n"),
            "multipart/mixed{text/html}");
}

TEST(ReadMessageTest, Attachments) {
  // Opens the only part and stops where its header begins. Each case supplies one field without a
  // line break, since `tail` starts with the one that ends the field, followed by the blank line
  // that ends the header.
  const std::string head = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  const std::string tail = "\r\n\r\nx\r\n--b--\r\n";
  // The flag is whether the part counts as an attachment. The row with name*0 and name*1 is a name
  // split into numbered pieces, which must be found like a whole one. The last row pins that
  // "filename" has no effect in Content-Type, where the parameter is "name".
  const std::pair<std::string, bool> cases[] = {
      {"Content-Type: text/plain", false},
      {"Content-Disposition: inline", false},
      {"Content-Disposition: Attachment", true},
      {"Content-Disposition: attachment; filename=\"a.txt\"", true},
      // A file attached inline is a file all the same.
      {"Content-Disposition: inline; filename=a.txt", true},
      {"Content-Disposition: inline; filename*=utf-8''%C3%A4.txt", true},
      {"Content-Type: text/plain; name=notes.txt", true},
      {"Content-Type: text/plain; name*0=\"no\"; name*1=\"tes.txt\"", true},
      // Found in a value the grammar refuses, too.
      {"Content-Type: application/pdf; name=a b.pdf; x", true},
      {"Content-Type: text/plain; filename=not-a-content-type-parameter", false},
  };
  for (const auto& [field, attachment] : cases) {
    base::Result<Entity> got = ReadMessage(head + field + tail);
    // Checks the read before looking at the parts, and guards the parts[0] access below.
    ASSERT_TRUE(got && got->parts.size() == 1) << field;
    EXPECT_EQ(got->parts[0].attachment, attachment) << field;
  }
  // The whole message is the text even with a file name; only an explicit attachment is not.
  EXPECT_EQ(ShapeOf("Content-Type: text/plain; name=report.txt\r\n\r\nreport"), "text/plain");
  EXPECT_EQ(ShapeOf("Content-Disposition: attachment\r\n\r\nfile"), "text/plain*");
}

TEST(ReadMessageTest, NestingIsBounded) {
  std::string msg = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  std::string tail;
  // Goes eight levels past the limit, so that the descent ends because of the limit and not
  // because the input has no more levels.
  constexpr int kLevels = kMaxMultipartDepth + 8;
  // Round i adds a part under boundary b(i-1) that is itself a multipart with boundary b(i).
  // Closing delimiters are put in front of `tail`, so the innermost comes first: after round 2 it
  // holds the one for b1, then the one for b0.
  for (int i = 1; i <= kLevels; ++i) {
    msg += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
           std::to_string(i) + "\r\n\r\n";
    tail = "\r\n--b" + std::to_string(i - 1) + "--" + tail;
  }
  // The deepest multipart gets a text leaf and its own closing delimiter. The message is thus
  // complete at every level, and depth is the only reason left for a fault.
  msg += "--b" + std::to_string(kLevels) + "\r\n\r\nleaf\r\n--b" + std::to_string(kLevels) + "--" +
         tail;
  base::Result<Entity> got = ReadMessage(msg);
  ASSERT_TRUE(got);
  int depth = 0;
  const Entity* e = &*got;
  // Every level has a single part, so following the first child visits the whole chain. Without
  // the limit the loop would count 41 steps, 40 nested multiparts and the leaf; with it, 32.
  while (!e->parts.empty()) {
    e = &e->parts.front();
    ++depth;
  }
  EXPECT_EQ(depth, kMaxMultipartDepth);
  EXPECT_EQ(e->fault, Entity::Fault::kTooDeep);
  EXPECT_EQ(e->error, "multipart nesting too deep");
}

TEST(DecodedTextTest, TransferEncodingThenCharsetPolicy) {
  struct Case {
    const char* name;
    std::string message;
    std::string text;  // or "!" + error
  };
  // The transfer encoding must be undone before the charset: "=FC" becomes the byte FC, which is ü
  // in Latin-1 and C3 BC in UTF-8. Without a declared charset, valid UTF-8 is kept, while the
  // bytes 93 and 94, which cannot start a UTF-8 character, are read as Windows-1252 quotes. In the
  // ISO-2022-JP row the escape sequences switch the character set and must not show up in the
  // text.
  const std::vector<Case> cases = {
      {"quoted_printable_latin1",
       "Content-Type: text/plain; charset=iso-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nf=FCr",
       "f\xC3\xBCr"},
      {"base64_utf8",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "w6Q=",
       "\xC3\xA4"},
      {"undeclared_windows1252", "Content-Type: text/plain\r\n\r\n\x93q\x94",
       "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"undeclared_utf8", "Subject: x\r\n\r\n\xE2\x80\x9Cq\xE2\x80\x9D",
       "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"stateful_charset", "Content-Type: text/plain; charset=ISO-2022-JP\r\n\r\n\x1B$B$\"\x1B(B!",
       "\xE3\x81\x82!"},
      {"uuencode", "Content-Transfer-Encoding: X-UUEncode\r\n\r\nbegin 644 a",
       "!unsupported Content-Transfer-Encoding: X-UUEncode"},
  };
  for (const Case& c : cases) {
    base::Result<Entity> e = ReadMessage(c.message);
    ASSERT_TRUE(e) << c.name;
    // These messages have no parts, so the top entity is itself the leaf to decode.
    base::Result<std::string> text = DecodedText(*e);
    EXPECT_EQ(text ? *text : "!" + text.error().message, c.text) << c.name;
  }
}

TEST(FindReadableTextTest, PlainBeforeHtmlDepthFirstAndFaultsInOrder) {
  struct Case {
    const char* name;
    std::string message;
    std::string text;  // the text found, "" when none
    // Also false when nothing is found, because plain() needs a part.
    bool plain;
    std::vector<std::string> faults;  // error of each fault seen, in order
  };
  const std::string mixed = "Content-Type: multipart/mixed; boundary=m\r\n\r\n";
  // An HTML part is taken only when no plain part anywhere qualifies, even if it comes first. In
  // the nested row the alternative has no boundary and is reported but not entered; "deep" then
  // wins over "later" because the search goes into a part before moving to its sibling. In the
  // cut-off row the fault is expected once, although neither plain nor HTML text is found.
  const std::vector<Case> cases = {
      {"html_first_plain_later",
       mixed + "--m\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n--m\r\n\r\nplain\r\n--m--",
       "plain",
       true,
       {}},
      {"blank_plain_passed_over",
       mixed + "--m\r\n\r\n \r\n--m\r\nContent-Type: text/html\r\n\r\n<b>h</b>\r\n--m--",
       "<b>h</b>",
       false,
       {}},
      {"attachment_and_uuencoded_text_passed_over",
       mixed + "--m\r\nContent-Disposition: attachment\r\n\r\nfile\r\n--m\r\n"
               "Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin\r\n--m\r\n\r\nbody\r\n--m--",
       "body",
       true,
       {}},
      {"nested_plain_found_after_broken_part",
       mixed + "--m\r\nno colon\r\n\r\n--m\r\nContent-Type: multipart/alternative\r\n\r\n--m\r\n"
               "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\n\r\ndeep\r\n--r--\r\n"
               "--m\r\n\r\nlater\r\n--m--",
       "deep",
       true,
       {"malformed header line \"no colon\"", "multipart without boundary"}},
      {"cut_off_multipart_reported_after_its_parts",
       mixed + "--m\r\nContent-Type: image/png\r\n\r\nPNG",
       "",
       false,
       {"multipart body ends without closing delimiter"}},
      {"nothing_after_the_text_is_reported",
       mixed + "--m\r\n\r\ntext\r\n--m\r\nbroken\r\n\r\n",
       "text",
       true,
       {}},
  };
  for (const Case& c : cases) {
    base::Result<Entity> e = ReadMessage(c.message);
    ASSERT_TRUE(e) << c.name;
    std::vector<std::string> faults;
    // Passes the top entity as a span of one, so that its own fault can be reported as well as
    // those of its parts.
    ReadableText found =
        FindReadableText({&*e, 1}, [&faults](const Entity& f) { faults.push_back(f.error); });
    EXPECT_EQ(found.part == nullptr ? "" : found.text, c.text) << c.name;
    EXPECT_EQ(found.plain(), c.plain) << c.name;
    // Compares whole lists, so a missing, repeated or reordered fault fails the row.
    EXPECT_EQ(faults, c.faults) << c.name;
  }
}

}  // namespace
}  // namespace mail
