// extractText against gumbo's own parse of the same page, to show what the corrections and the
// walk add. Pages are generated (deterministically) to about 1 MB from the markup mix of real
// sites: head with styles and scripts, navigation, articles with inline markup and references,
// tables, lists and comments.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

#include "internal/fetcher/extract.h"

namespace {

enum class Variant { kClean, kNoscript, kInvalidBytes };

std::string Page(Variant variant) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Acme Support &ndash; Knowledge base</title>"
      "<style>body{font:14px/1.4 sans-serif}.nav a{color:#036}</style>"
      "<script>window.dataLayer=window.dataLayer||[];function "
      "g(){dataLayer.push(arguments)}</script>";
  if (variant == Variant::kNoscript)
    page +=
        "<noscript><img height=\"1\" width=\"1\" "
        "src=\"https://px.example/p?id=1&ev=view\"></noscript>";
  page += "</head><body><nav class=\"nav\"><ul>";
  for (int i = 0; i < 8; ++i)
    page +=
        "<li><a href=\"/s" + std::to_string(i) + "\">Section " + std::to_string(i) + "</a></li>";
  page += "</ul></nav><main>\n";
  for (int n = 0; page.size() < (1u << 20); ++n) {
    page +=
        "<article id=\"a" + std::to_string(n) + "\"><h2>Question " + std::to_string(n) +
        ": how do I reset my password?</h2>\n<!-- generated -->"
        "<p>Open <b>Settings</b> &rarr; <i>Account</i>, choose <a href=\"/reset\">Reset</a> and "
        "follow the e-mail we send you. Prices start at &euro;10&nbsp;per month &amp; include "
        "support.</p>\n<ul><li>Step one</li><li>Step two</li><li>Step three</li></ul>\n"
        "<table><tr><th>Plan</th><th>Price</th></tr><tr><td>Basic</td><td>10</td></tr>"
        "<tr><td>Pro</td><td>25</td></tr></table>\n";
    if (variant == Variant::kInvalidBytes) page += "<p>Caf\xE9 cr\xE8me (Latin-1 bytes)</p>\n";
    page += "</article>\n";
  }
  page += "</main><footer>&copy; 2024 Acme</footer></body></html>\n";
  return page;
}

void BM_GumboParse(benchmark::State& state) {
  const std::string page = Page(static_cast<Variant>(state.range(0)));
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_ExtractText(benchmark::State& state) {
  const std::string page = Page(static_cast<Variant>(state.range(0)));
  for (auto _ : state) {
    std::string text = fetcher::extractText(page);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

// 0: clean page, 1: with a noscript element (second parse), 2: with invalid UTF-8 (placeholders).
BENCHMARK(BM_GumboParse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
