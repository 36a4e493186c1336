// Composing the draft for a reply of about 100 KB: the cost of the quoted-printable body and the
// header encoding per saved draft. Replies are generated (deterministically): one line of ASCII
// HTML (encoded only for its length) and HTML lines with umlauts, CJK and emoji.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/mail/draft.h"

namespace {

std::string Reply(bool mixed) {
  const std::string ascii = "<span>Thank you for your order, it ships on Monday.</span> ";
  const std::string utf8 =
      "<p>Viele Gr\xC3\xBC\xC3\x9F"
      "e, \xE8\xAE\xA2\xE5\x8D\x95 \xF0\x9F\x93\xA6 = caf\xC3\xA9</p>\n";
  std::string reply;
  while (reply.size() < 100 * 1024) reply += mixed ? utf8 : ascii;
  return reply;
}

void BM_ComposeDraft(benchmark::State& state) {
  const std::string reply = Reply(state.range(0) == 1);
  const std::string original =
      "From: anna@example.com\r\nMessage-ID: <a@example.com>\r\n"
      "Subject: Gr\xC3\xBC\xC3\x9F"
      "e\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nWhere is my order?\r\n";
  mail::DraftInput input;
  input.username = "bot@example.org";
  input.from = "anna@example.com";
  input.subject =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln";
  input.message_id = "<a@example.com>";
  input.body = original;
  input.response = reply;
  const auto now = std::chrono::system_clock::from_time_t(1709644029);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string draft = mail::composeDraft(input, now);
    bytes = draft.size();
    benchmark::DoNotOptimize(draft);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(reply.size()));
  state.counters["draft_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ComposeDraft)->Arg(0)->Arg(1)->ArgNames({"mixed"});

}  // namespace

BENCHMARK_MAIN();
