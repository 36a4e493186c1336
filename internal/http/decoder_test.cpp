/*
 * Runs compressed bodies made by the testsupport helpers through BodyDecoder and checks the text,
 * the errors and the size of the output. A decoder serves one body, so every case gets a new one
 * from For. The round-trip test then calls Feed on the pieces in order and Finish once after the
 * last; the two limit tests end at the failed Feed and never reach Finish.
 */
#include "internal/http/decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/http_server.h"

namespace http {
namespace {

// Bodies arrive in pieces of any size; the decoded text must not depend on where they split.
TEST(BodyDecoderTest, SameTextWhateverThePieces) {
  std::string text;
  // 7919 leaves 15 modulo 26, so the letters run a, p, e, ... and pass through all 26 before they
  // repeat.
  for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + (i * 7919) % 26);
  struct {
    const char* encoding;
    std::string wire;
    std::string want;
  } cases[] = {
      {"gzip", testsupport::Gzip(text), text},
      {"gzip", testsupport::Gzip("one") + testsupport::Gzip("") + testsupport::Gzip("two"),
       "onetwo"},
      {"deflate", testsupport::ZlibDeflate(text), text},
      {"deflate", testsupport::RawDeflate(text), text},
      {"deflate", testsupport::RawDeflate("x"), "x"},
  };
  for (const auto& c : cases) {
    // Size 1 splits every multi-byte field of the format; the last size hands over the whole body
    // in one Feed.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, c.wire.size()}) {
      SCOPED_TRACE(std::string(c.encoding) + " in pieces of " + std::to_string(piece));
      auto decoder = BodyDecoder::For(c.encoding);
      ASSERT_TRUE(decoder.has_value());
      std::string out;
      for (size_t i = 0; i < c.wire.size(); i += piece) {
        auto st = decoder->Feed(std::string_view(c.wire).substr(i, piece), out, 0);
        ASSERT_TRUE(st) << st.error().message;
      }
      auto st = decoder->Finish();
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(BodyDecoderTest, KnowsOnlyWhatItDecodes) {
  for (const char* known : {"gzip", " GZIP ", "x-gzip", "deflate", "Deflate"})
    EXPECT_TRUE(BodyDecoder::For(known).has_value()) << known;
  for (const char* other : {"", "identity", "br", "zstd", "compress", "gzip, deflate"})
    EXPECT_FALSE(BodyDecoder::For(other).has_value()) << other;
}

TEST(BodyDecoderTest, EmptyBodyIsEmptyText) {
  for (const char* encoding : {"gzip", "deflate"}) {
    auto decoder = BodyDecoder::For(encoding);
    ASSERT_TRUE(decoder.has_value());
    // With no Feed before it, Finish must accept a stream that never began instead of reporting an
    // unexpected EOF.
    EXPECT_TRUE(decoder->Finish()) << encoding;
  }
}

TEST(BodyDecoderTest, LimitAppliesToDecodedBytes) {
  auto decoder = BodyDecoder::For("gzip");
  ASSERT_TRUE(decoder.has_value());
  std::string wire = testsupport::Gzip(std::string(100000, 'a'));
  std::string out;
  // The limit is one byte short of the 100000 decoded bytes, so exceeding it by a single byte must
  // already fail.
  auto st = decoder->Feed(wire, out, 99999);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "response body exceeds 99999 bytes");
  EXPECT_LE(out.size(), 99999u);
}

// A bomb handed over in one piece is inflated only up to the limit, not to its end first.
TEST(BodyDecoderTest, BombStopsAtTheLimitWithinOnePiece) {
  // 5 << 20 is 5242880, the number expected in the message; the size checks below accept 5226497
  // to 5242880 bytes.
  constexpr std::size_t kLimit = 5u << 20;
  auto decoder = BodyDecoder::For("gzip");
  ASSERT_TRUE(decoder.has_value());
  const std::string wire = testsupport::GzipZeros(std::size_t{1} << 30);
  std::string out;
  auto st = decoder->Feed(wire, out, kLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            (base::Error{"response body exceeds 5242880 bytes", base::ErrorKind::kOverLimit}));
  EXPECT_LE(out.size(), kLimit);
  EXPECT_GT(out.size(), kLimit - 16384) << "stops at the limit, not well before it";
}

}  // namespace
}  // namespace http
