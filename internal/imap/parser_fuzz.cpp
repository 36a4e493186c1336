// libFuzzer target for the server-facing strata: the input is a byte stream from a server. It is
// parsed whole as one response, then cut into responses by the reader (in chunk sizes taken
// from the first byte) with each piece parsed, and every parsed response goes through all the
// interpreters. Anything may fail; nothing may crash, leak or read out of bounds.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "internal/imap/interpret.h"
#include "internal/imap/parser.h"
#include "internal/imap/reader.h"
#include "internal/imap/utf7.h"

namespace {

class FuzzTransport : public imap::Transport {
 public:
  FuzzTransport(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, chunk_, bytes_.size() - pos_});
    std::memcpy(buf, bytes_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  base::Status Write(std::string_view) override { return base::Ok(); }
  void Close() override {}
  void SetInactivityLimit(std::chrono::milliseconds) override {}
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}

 private:
  std::string_view bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

void Interpret(imap::Response&& r) {
  (void)imap::CapabilitiesOf(r);
  (void)imap::ExistsCount(r);
  (void)imap::SearchNumbers(r);
  (void)imap::ParseListEntry(r);
  (void)imap::UidValidity(r);
  (void)imap::IsBadCharset(r);
  (void)imap::StatusText(r);
  for (const imap::Token& t : r.data) (void)imap::ParseEnvelope(t);
  base::Result<imap::FetchRecord> rec = imap::ParseFetch(std::move(r));
  if (rec) (void)rec->Body("BODY.PEEK[]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  base::Result<imap::Response> whole = imap::ParseResponse(bytes);
  if (whole) Interpret(std::move(*whole));

  // Mailbox names come from LIST answers too.
  (void)imap::DecodeMailboxName(bytes);

  const size_t chunk = size == 0 ? 1 : 1 + static_cast<uint8_t>(bytes[0]) % 17;
  FuzzTransport transport(bytes, chunk);
  imap::ReaderLimits limits;
  limits.max_line = 1 << 16;
  limits.max_literal = 1 << 20;
  imap::ResponseReader reader(transport, limits);
  for (int i = 0; i < 1000; ++i) {
    base::Result<std::string> piece = reader.ReadResponse();
    if (!piece) break;
    base::Result<imap::Response> r = imap::ParseResponse(*piece);
    if (r) Interpret(std::move(*r));
  }
  return 0;
}
