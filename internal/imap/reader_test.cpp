#include "internal/imap/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/imap/proto_test_support.h"

namespace imap {
namespace {

using testing::ScriptedTransport;

const std::vector<std::vector<size_t>> kChunkings = {{}, {1}, {3, 7, 2, 64, 5}, {4096, 1}};

// Reads responses until the stream ends; the closing error is returned as the last element.
std::vector<std::string> ReadAll(ScriptedTransport& t, ReaderLimits limits = {}) {
  ResponseReader reader(t, limits);
  std::vector<std::string> out;
  while (true) {
    base::Result<std::string> r = reader.ReadResponse();
    if (!r) {
      out.push_back("error: " + r.error().message);
      return out;
    }
    out.push_back(std::move(*r));
  }
}

struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> want;
};

TEST(ResponseReaderTest, SplitsTheStreamIntoResponses) {
  const std::string closed = "error: imap: connection closed";
  const std::vector<Case> cases = {
      {"lines", "* OK hi\r\nA1 OK done\r\n", {"* OK hi\r\n", "A1 OK done\r\n", closed}},
      {"bare LF", "* 1 EXISTS\n* 2 EXISTS\r\n", {"* 1 EXISTS\n", "* 2 EXISTS\r\n", closed}},
      {"literal",
       "* 1 FETCH (BODY[] {5}\r\nHello)\r\nA1 OK\r\n",
       {"* 1 FETCH (BODY[] {5}\r\nHello)\r\n", "A1 OK\r\n", closed}},
      // Line breaks and literal markers inside literal data are data.
      {"marker inside literal",
       "* 1 FETCH (BODY[] {10}\r\nx {3}\r\n\r\n\n)\r\n* 2 EXISTS\r\n",
       {"* 1 FETCH (BODY[] {10}\r\nx {3}\r\n\r\n\n)\r\n", "* 2 EXISTS\r\n", closed}},
      {"two literals",
       "* 1 FETCH (BODY[HEADER] {2}\r\nab BODY[TEXT] {3+}\r\ncde)\r\n",
       {"* 1 FETCH (BODY[HEADER] {2}\r\nab BODY[TEXT] {3+}\r\ncde)\r\n", closed}},
      {"literal8 and bare LF",
       "* 1 FETCH (BINARY[] ~{2}\nxy)\n",
       {"* 1 FETCH (BINARY[] ~{2}\nxy)\n", closed}},
      {"empty literal", "* LIST () \"/\" {0}\r\n\r\n", {"* LIST () \"/\" {0}\r\n\r\n", closed}},
      // A literal that ends the response, followed directly by its line break.
      {"literal then line end",
       "* LIST () \"/\" {5}\r\nINBOX\r\n+ go\r\n",
       {"* LIST () \"/\" {5}\r\nINBOX\r\n", "+ go\r\n", closed}},
      // Not markers: the braces must hold digits only and end the line.
      {"not markers",
       "* OK {x}\r\n* OK {}\r\n* OK 5}\r\n* OK {5} x\r\n",
       {"* OK {x}\r\n", "* OK {}\r\n", "* OK 5}\r\n", "* OK {5} x\r\n", closed}},
      {"ends mid line", "* OK hi\r\n* 1 FETCH (", {"* OK hi\r\n", closed}},
      {"ends mid literal", "* 1 FETCH (BODY[] {10}\r\nabc", {closed}},
      {"ends after literal", "* 1 FETCH (BODY[] {3}\r\nabc", {closed}},
      {"empty stream", "", {closed}},
      {"size overflows",
       "* {99999999999999999999999999}\r\nabc",
       {"error: imap: literal too large (999999999999999999999999... bytes)"}},
      {"size above 2 GiB",
       "* {2147483649}\r\nabc",
       {"error: imap: literal too large (2147483649 bytes)"}},
  };
  for (const Case& c : cases) {
    for (const auto& chunks : kChunkings) {
      ScriptedTransport t(c.stream, chunks);
      EXPECT_EQ(ReadAll(t), c.want) << c.name << " chunks " << chunks.size();
    }
  }
}

TEST(ResponseReaderTest, TransportErrorsPassThrough) {
  for (const auto& chunks : kChunkings) {
    ScriptedTransport t("* OK hi\r\n* 1 FETCH (BODY[] {9}\r\nabc", chunks);
    t.end_error = base::Error{"read tcp 127.0.0.1:143: i/o timeout"};
    EXPECT_EQ(ReadAll(t), (std::vector<std::string>{"* OK hi\r\n",
                                                    "error: read tcp 127.0.0.1:143: i/o timeout"}));
  }
}

TEST(ResponseReaderTest, LimitsAreEnforced) {
  ReaderLimits limits;
  limits.max_line = 16;
  limits.max_literal = 8;
  const std::vector<Case> cases = {
      {"line at the limit",
       "* 1234567890 AB\n",
       {"* 1234567890 AB\n", "error: imap: connection closed"}},
      {"line too long", "* 1234567890 ABC\n", {"error: imap: response line too long"}},
      {"no line break at all", std::string(100, 'x'), {"error: imap: response line too long"}},
      // The limit covers all the line pieces of a response, not the literals.
      {"pieces add up", "* A {1}\r\nx BCDEFGH\r\n", {"error: imap: response line too long"}},
      {"literal at the limit",
       "* {8}\r\n12345678\r\n",
       {"* {8}\r\n12345678\r\n", "error: imap: connection closed"}},
      {"literal too large", "* {9}\r\n123456789\r\n", {"error: imap: literal too large (9 bytes)"}},
  };
  for (const Case& c : cases) {
    for (const auto& chunks : kChunkings) {
      ScriptedTransport t(c.stream, chunks);
      EXPECT_EQ(ReadAll(t, limits), c.want) << c.name;
    }
  }
}

TEST(ResponseReaderTest, LargeLiteralIsReadStraightIntoTheResult) {
  const size_t size = 50u << 20;
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  const std::string head = "* 1 FETCH (BODY[] {" + std::to_string(size) + "}\r\n";
  ScriptedTransport t(head + body + ")\r\nA1 OK\r\n");
  ResponseReader reader(t);
  base::Result<std::string> r = reader.ReadResponse();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), head.size() + size + 3);
  EXPECT_TRUE(r->compare(0, head.size(), head) == 0);
  EXPECT_TRUE(r->compare(head.size(), size, body) == 0);
  EXPECT_EQ(r->substr(head.size() + size), ")\r\n");
  base::Result<std::string> next = reader.ReadResponse();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, "A1 OK\r\n");
  // Reads grow with the data (doubling), so 50 MiB take a few dozen reads, not 800 of 64 KiB.
  EXPECT_LT(t.requests.size(), 40u);
}

TEST(ResponseReaderTest, AnnouncedSizeIsNotTrustedBeforeTheDataArrives) {
  ScriptedTransport t("* 1 FETCH (BODY[] {2000000000}\r\nabc");
  ResponseReader reader(t);
  base::Result<std::string> r = reader.ReadResponse();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "imap: connection closed");
  for (size_t n : t.requests) EXPECT_LE(n, size_t{64 * 1024});
}

}  // namespace
}  // namespace imap
