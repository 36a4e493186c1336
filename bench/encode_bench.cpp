// Writing the chat-completion request body for a mail of about 1 MB: the cost of the hand-made
// encoder per attempt. Bodies are generated (deterministically): plain ASCII text, and a mix of
// the bytes that leave the fast path (HTML-ish < > &, quotes, line breaks, umlauts, U+2028 and
// invalid UTF-8 from mislabelled 8-bit text).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/ai/json_writer.h"

namespace {

std::string Body(bool mixed) {
  std::string body;
  const std::string plain =
      "Dear support team, I would like to know when my order number 4711 will ship. Thanks!\r\n";
  const std::string special =
      "Gr\xC3\xBC\xC3\x9F"
      "e, <b>Anna</b> & \"Bob\"\ttab \xE2\x80\xA8 caf\xE9 50% \xFF\r\n";
  for (int n = 0; body.size() < (1u << 20); ++n) body += (mixed && n % 2 == 1) ? special : plain;
  return body;
}

void BM_MarshalRequest(benchmark::State& state) {
  ai::OpenRouterRequest request;
  request.Model = "openai/gpt-4o-mini";
  request.Messages = {{"system", "You are a helpful assistant who responds to emails."},
                      {"user", Body(state.range(0) == 1)}};
  request.Temperature = 0.7f;
  request.MaxTokens = 1000;
  size_t bytes = 0;
  for (auto _ : state) {
    base::Result<std::string> json = ai::MarshalRequest(request);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(request.Messages[1].Content.size()));
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarshalRequest)->Arg(0)->Arg(1)->ArgName("mixed")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
