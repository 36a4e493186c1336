/*
 * Drives the multipart reader over small bodies and compares everything it returned, in order. A
 * table covers delimiters, missing ends and bad part headers; one helper turns each outcome of
 * Next into a string, so a single list comparison covers parts, cut-off parts and errors together.
 * A second test looks at one part's header and raw bytes directly.
 */
#include "internal/mime/multipart.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

struct ReadResult {
  std::vector<std::string> bodies;  // each part's body; "!" + message for a failed Next
  bool closed = false;              // ended with nullopt
};

// Goes on after a header failure, because the reader then stands after the bad part, and stops at
// a structural one. A body that ends inside its second part gives "one", "two<cut>" and the "!"
// message, with closed still false.
ReadResult ReadAll(std::string_view body, std::string_view boundary) {
  ReadResult r;
  MultipartReader reader(body, boundary);
  // Ten calls are a ceiling: a reader that never reports an end shows up as a mismatch, not a
  // hang. The table's cases need at most three.
  for (int i = 0; i < 10; ++i) {
    base::Result<std::optional<Part>> next = reader.Next();
    if (!next) {
      r.bodies.push_back("!" + next.error().message);
      if (!reader.header_failed()) break;
      continue;
    }
    if (!next->has_value()) {
      r.closed = true;
      break;
    }
    r.bodies.emplace_back((*next)->body);
    if (!(*next)->terminated) r.bodies.back() += "<cut>";
  }
  return r;
}

TEST(MultipartReaderTest, Table) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
    bool closed;
  };
  const Case cases[] = {
      {"crlf with preamble and epilogue",
       "preamble\r\n--b\r\nA: 1\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\nepilogue",
       {"one", "two"},
       true},
      {"lf and transport padding", "--b  \nA: 1\n\none\n--b--  \n", {"one"}, true},
      {"a longer boundary that starts like ours is not a delimiter",
       "--b\r\n\r\none\r\n--bb\r\nstill one\r\n--b--",
       {"one\r\n--bb\r\nstill one"},
       true},
      {"delimiter only at the start of a line", "--b\r\n\r\nx --b y\r\n--b--", {"x --b y"}, true},
      {"empty part", "--b\r\n--b--\r\n", {""}, true},
      {"no parts", "--b--\r\n", {}, true},
      {"no closing delimiter",
       "--b\r\n\r\none\r\n--b\r\n\r\ntwo",
       {"one", "two<cut>", "!multipart body ends without closing delimiter"},
       false},
      // A corpus message (an MMS gateway's) ends with "--boundary-": the multipart ends there,
      // and the line is no part of the last part's text.
      {"closing delimiter with one dash", "--b\r\n\none\r\n--b-\r\nepilogue", {"one"}, true},
      {"closing delimiter with three dashes", "--b\n\none\n--b--- \n", {"one"}, true},
      {"a boundary that goes on after its dashes is a longer one",
       "--b\r\n\none\r\n--b-x\r\n--b--",
       {"one\r\n--b-x"},
       true},
      {"no delimiter", "just text", {"!no multipart delimiter \"--b\" found"}, false},
      {"bad part header, reading goes on",
       "--b\r\nnot a header\r\n\r\nx\r\n--b\r\n\r\ny\r\n--b--",
       {"!malformed header line \"not a header\"", "y"},
       true},
  };
  for (const Case& c : cases) {
    // The boundary is "b" for every case, which makes "--bb" and "--b-x" in the table near misses.
    ReadResult got = ReadAll(c.body, "b");
    EXPECT_EQ(got.bodies, c.want) << c.name;
    EXPECT_EQ(got.closed, c.closed) << c.name;
  }
}

TEST(MultipartReaderTest, PartHeaderAndRaw) {
  // A named string, as the reader and the part hold views into it until the last expectation.
  std::string body = "--xyz\r\nContent-Type: text/plain\r\n\r\nhi\r\n--xyz--";
  MultipartReader reader(body, "xyz");
  base::Result<std::optional<Part>> part = reader.Next();
  ASSERT_TRUE(part && part->has_value());
  EXPECT_EQ((*part)->header.Get("content-type"), "text/plain");
  // The blank line after the header is in raw; the CR LF before the closing delimiter is not.
  EXPECT_EQ((*part)->raw, "Content-Type: text/plain\r\n\r\nhi");
  EXPECT_TRUE((*part)->terminated);
}

}  // namespace
}  // namespace mime
