#include "internal/http/decoder.h"

#include <zlib.h>

#include <cctype>
#include <cstring>

namespace http {

base::Error BodyTooLarge(std::size_t limit) {
  return base::MakeError(base::ErrorKind::kOverLimit,
                         "response body exceeds " + std::to_string(limit) + " bytes");
}

struct BodyDecoder::State {
  enum class Kind { kGzip, kDeflate } kind;
  z_stream zs{};
  bool initialised = false;
  bool ended = false;   // the current stream (gzip member) has ended
  std::string pending;  // deflate: bytes held back until the wrapper can be recognised

  ~State() {
    if (initialised) inflateEnd(&zs);
  }

  const char* Name() const { return kind == Kind::kGzip ? "gzip" : "deflate"; }

  base::Error Corrupt() const {
    return base::MakeError(base::ErrorKind::kProtocol,
                           std::string(Name()) + ": " + (zs.msg ? zs.msg : "corrupt data"));
  }

  base::Status Init(int window_bits) {
    if (inflateInit2(&zs, window_bits) != Z_OK) {
      return base::Error{std::string(Name()) + ": cannot initialise zlib"};
    }
    initialised = true;
    return base::Ok();
  }

  base::Status Inflate(std::string_view in, std::string& out, std::size_t limit) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    unsigned char buf[16384];
    while (zs.avail_in > 0) {
      if (ended) {
        // RFC 1952 2.2: a gzip file is a series of members; whatever follows one must be another.
        // Anything after a deflate stream is ignored, as browsers do.
        if (kind == Kind::kDeflate) return base::Ok();
        inflateReset(&zs);
        ended = false;
      }
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Corrupt();
      std::size_t produced = sizeof buf - zs.avail_out;
      if (limit != 0 && out.size() + produced > limit) return BodyTooLarge(limit);
      out.append(reinterpret_cast<const char*>(buf), produced);
      if (rc == Z_STREAM_END) ended = true;
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    // Output may still be buffered inside zlib when input ran out exactly at a window edge.
    while (!ended) {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      int rc = inflate(&zs, Z_NO_FLUSH);
      std::size_t produced = sizeof buf - zs.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Corrupt();
      if (limit != 0 && out.size() + produced > limit) return BodyTooLarge(limit);
      out.append(reinterpret_cast<const char*>(buf), produced);
      if (rc == Z_STREAM_END) ended = true;
      if (produced == 0) break;
    }
    return base::Ok();
  }
};

BodyDecoder::BodyDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;
BodyDecoder::~BodyDecoder() = default;

std::optional<BodyDecoder> BodyDecoder::For(std::string_view content_encoding) {
  while (!content_encoding.empty() &&
         std::isspace(static_cast<unsigned char>(content_encoding.front())))
    content_encoding.remove_prefix(1);
  while (!content_encoding.empty() &&
         std::isspace(static_cast<unsigned char>(content_encoding.back())))
    content_encoding.remove_suffix(1);
  std::string v(content_encoding);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto state = std::make_unique<State>();
  if (v == "gzip" || v == "x-gzip") {
    state->kind = State::Kind::kGzip;
    // 16 + MAX_WBITS: the gzip wrapper only (RFC 1952), as announced.
    if (!state->Init(16 + MAX_WBITS)) return std::nullopt;
  } else if (v == "deflate") {
    state->kind = State::Kind::kDeflate;  // initialised once the first two bytes are known
  } else {
    return std::nullopt;
  }
  return BodyDecoder(std::move(state));
}

base::Status BodyDecoder::Feed(std::string_view in, std::string& out, std::size_t limit) {
  State& s = *state_;
  if (s.kind == State::Kind::kDeflate && !s.initialised) {
    // "deflate" means the zlib format of RFC 1950, but many servers send a raw RFC 1951 stream;
    // a zlib header is recognised by its compression method and its check bits.
    s.pending.append(in);
    if (s.pending.size() < 2) return base::Ok();
    auto b0 = static_cast<unsigned char>(s.pending[0]);
    auto b1 = static_cast<unsigned char>(s.pending[1]);
    bool zlib_wrapper = (b0 & 0x0f) == 8 && ((b0 << 8) | b1) % 31 == 0;
    if (auto st = s.Init(zlib_wrapper ? MAX_WBITS : -MAX_WBITS); !st) return st;
    std::string held = std::move(s.pending);
    s.pending.clear();
    return s.Inflate(held, out, limit);
  }
  return s.Inflate(in, out, limit);
}

base::Status BodyDecoder::Finish() {
  State& s = *state_;
  if (s.kind == State::Kind::kDeflate && !s.initialised) {
    if (s.pending.empty()) return base::Ok();  // an empty body is an empty text
    return base::MakeError(base::ErrorKind::kProtocol, "unexpected EOF");
  }
  // An empty gzip body: nothing was fed at all. Treat it as an empty text, like a 204.
  if (!s.ended && s.zs.total_in == 0) return base::Ok();
  if (!s.ended) return base::MakeError(base::ErrorKind::kProtocol, "unexpected EOF");
  return base::Ok();
}

}  // namespace http
