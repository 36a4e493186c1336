/*
 * Table tests for ParseMediaType: one table pairs inputs with the exact type and parameters
 * expected, the other with the exact error text. Each row is parsed on its own, so rows can be
 * added or reordered freely. Both loops print the input on failure, because a row has no other
 * label.
 */
#include "internal/mime/media_type.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

// params is compared as a whole map, so an unexpected parameter fails a row just as a missing one
// does. Its keys must be lower-case to match.
struct Case {
  std::string input;
  std::string type;
  std::map<std::string, std::string> params;
};

TEST(ParseMediaTypeTest, Parses) {
  // Expected values are UTF-8 bytes where a charset was given: %E4 in iso-8859-1 is U+00E4, which
  // becomes the two bytes C3 A4.
  const Case cases[] = {
      {"text/plain", "text/plain", {}},
      {"Text/HTML; Charset=UTF-8", "text/html", {{"charset", "UTF-8"}}},
      {"multipart/mixed; boundary=\"a b;c\"", "multipart/mixed", {{"boundary", "a b;c"}}},
      {"text/plain ; charset = us-ascii ;", "text/plain", {{"charset", "us-ascii"}}},
      {"attachment; filename=\"x.pdf\"", "attachment", {{"filename", "x.pdf"}}},
      {"text/plain; name=\"\"", "text/plain", {{"name", ""}}},
      // A backslash escapes a tspecial; before anything else it is a literal (Windows paths).
      {R"(attachment; filename="C:\dir\a\"b.txt")",
       "attachment",
       {{"filename", R"(C:\dir\a"b.txt)"}}},
      // RFC 2231: continuations, charset-tagged values, and both together.
      {"application/x-stuff; title*0=\"This is \"; title*1=even; title*2=\" more\"",
       "application/x-stuff",
       {{"title", "This is even more"}}},
      {"application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
       "application/x-stuff",
       {{"title", "This is ***fun***"}}},
      {"attachment; filename*0*=utf-8''%E6%97%A5; filename*1*=%E6%9C%AC.txt",
       "attachment",
       {{"filename", "\xE6\x97\xA5\xE6\x9C\xAC.txt"}}},
      {"attachment; filename*=iso-8859-1''%E4.txt", "attachment", {{"filename", "\xC3\xA4.txt"}}},
      // The extended form wins over the plain one.
      {"attachment; filename=plain.txt; filename*=utf-8''ext.txt",
       "attachment",
       {{"filename", "ext.txt"}}},
      // An undecodable extended value drops the parameter.
      {"attachment; filename*=''x.txt", "attachment", {}},
      {"attachment; filename*=no-such-charset''x.txt", "attachment", {}},
  };
  for (const Case& c : cases) {
    base::Result<MediaType> got = ParseMediaType(c.input);
    // ASSERT rather than EXPECT, because the lines below read the parsed value, which a failed
    // result does not have.
    ASSERT_TRUE(got) << c.input << ": " << got.error().message;
    EXPECT_EQ(got->type, c.type) << c.input;
    EXPECT_EQ(got->params, c.params) << c.input;
  }
}

TEST(ParseMediaTypeTest, Errors) {
  // The unquoted boundary fails because '=' is no token character: the value stops after "----",
  // and what remains does not begin with a semicolon.
  const std::pair<std::string, std::string> cases[] = {
      {"", "no media type"},
      {"  ; charset=x", "no media type"},
      {"text plain", "expected slash after first token"},
      {"text/", "expected token after slash"},
      {"text/plain x", "unexpected content after media subtype"},
      {"multipart/alternative; boundary=----=_NextPart_000", "invalid media parameter"},
      {"text/plain; charset", "invalid media parameter"},
      {"text/plain; charset=\"utf-8", "invalid media parameter"},
      {"text/plain;; charset=utf-8", "invalid media parameter"},
      {"text/plain; charset=a; CHARSET=b", "duplicate parameter name"},
  };
  for (const auto& [input, error] : cases) {
    base::Result<MediaType> got = ParseMediaType(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().message, error) << input;
  }
}

}  // namespace
}  // namespace mime
