#include "internal/imap/reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace imap {
namespace {

constexpr size_t kChunk = 64 * 1024;

base::Error Closed() {
  return base::MakeError(base::ErrorKind::kClosed, "imap: connection closed");
}

// The literal size announced at the end of `line` ("... {123}\r\n", "{123+}", "~{123}"), as its
// digits; nullopt when the line does not end with a marker.
std::optional<std::string_view> LiteralDigits(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  size_t digits = 0;
  while (digits < line.size() && line[line.size() - 1 - digits] >= '0' &&
         line[line.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') {
    return std::nullopt;
  }
  return line.substr(line.size() - digits);
}

}  // namespace

ResponseReader::ResponseReader(Transport& transport, ReaderLimits limits)
    : transport_(transport), limits_(limits) {}

base::Status ResponseReader::Fill() {
  if (buf_.empty()) buf_.resize(kChunk);
  pos_ = end_ = 0;
  base::Result<size_t> n = transport_.Read(buf_.data(), buf_.size());
  if (!n) return n.error();
  if (*n == 0) return Closed();
  end_ = std::min(*n, buf_.size());
  return base::Ok();
}

base::Status ResponseReader::ReadLine(std::string& out, size_t& line_bytes) {
  while (true) {
    if (pos_ == end_) {
      base::Status s = Fill();
      if (!s) return s;
    }
    const char* start = buf_.data() + pos_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    const size_t take = lf == nullptr ? end_ - pos_ : static_cast<size_t>(lf - start) + 1;
    if (take > limits_.max_line - std::min(line_bytes, limits_.max_line)) {
      return base::MakeError(base::ErrorKind::kOverLimit, "imap: response line too long");
    }
    out.append(start, take);
    line_bytes += take;
    pos_ += take;
    if (lf != nullptr) return base::Ok();
  }
}

base::Status ResponseReader::ReadExactly(std::string& out, uint64_t n) {
  const size_t buffered = std::min<uint64_t>(end_ - pos_, n);
  out.append(buf_.data() + pos_, buffered);
  pos_ += buffered;
  n -= buffered;
  if (n == 0) return base::Ok();

  // The rest comes straight from the transport into `out`. The string grows with the bytes that
  // have arrived (doubling), never to the announced size up front, so a hostile size costs
  // nothing until the data is really sent.
  size_t filled = out.size();
  const size_t target = filled + static_cast<size_t>(n);
  while (filled < target) {
    if (out.size() == filled) {
      const size_t grow = std::max(kChunk, filled);
      out.resize(grow >= target - filled ? target : filled + grow);
    }
    const size_t want = out.size() - filled;
    base::Result<size_t> got = transport_.Read(out.data() + filled, want);
    if (!got || *got == 0) {
      out.resize(filled);
      if (!got) return got.error();
      return Closed();
    }
    filled += std::min(*got, want);
  }
  out.resize(filled);
  return base::Ok();
}

base::Result<std::string> ResponseReader::ReadResponse() {
  std::string out;
  size_t line_bytes = 0;
  while (true) {
    const size_t line_start = out.size();
    base::Status s = ReadLine(out, line_bytes);
    if (!s) return s.error();
    const std::optional<std::string_view> digits =
        LiteralDigits(std::string_view(out).substr(line_start));
    if (!digits) return out;
    uint64_t n = 0;
    bool overflow = false;
    for (char c : *digits) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      n = n * 10 + d;
    }
    if (overflow || n > limits_.max_literal || n > static_cast<uint64_t>(SIZE_MAX - out.size())) {
      std::string shown(digits->substr(0, 24));
      if (digits->size() > 24) shown += "...";
      return base::MakeError(base::ErrorKind::kOverLimit,
                             "imap: literal too large (" + shown + " bytes)");
    }
    s = ReadExactly(out, n);
    if (!s) return s.error();
  }
}

}  // namespace imap
