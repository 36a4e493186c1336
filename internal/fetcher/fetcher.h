// Fetcher: downloads the configured context pages, one after another, and reduces each to text.
// It owns its HTTP client (and so its kept-alive connections); one thread at a time may use it
// (the processing task). Failures are values: the HTTP client's error for a page that could not
// be fetched, "unexpected HTTP status: %d" for an answer that is not 2xx, "context page exceeds
// %d bytes" for a page beyond the size cap, "unsupported context content type %q" for a page that
// is neither HTML nor plain text, "context page not extracted within %v" when the extraction
// would end past the page's time limit, and for a batch "failed to fetch %d URLs: %v" naming
// every URL that failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/http/client.h"

namespace fetcher {

// URL exactly as configured → extracted text of that page.
using ContextMap = std::map<std::string, std::string>;

// The overall limit of one fetch, extraction included.
inline constexpr std::chrono::seconds kFetchTimeout{30};
// The size cap of one page when context.max_page_bytes is zero or negative.
inline constexpr std::size_t kDefaultMaxPageBytes = 5u << 20;

// One context page as FetchPage got it.
struct Page {
  int status = 0;         // the HTTP status of the answer (2xx)
  std::size_t bytes = 0;  // the body's size after any Content-Encoding was undone
  std::string text;       // what FetchContent returns
};

class Fetcher {
 public:
  // Each page is bounded by options.timeout (connect, redirects, the whole body and the
  // extraction; zero: no limit) and by options.max_body_bytes of decoded body (zero:
  // kDefaultMaxPageBytes), so the extractor never sees more than that.
  explicit Fetcher(http::Options options);

  // One GET for `url` without headers of our own and without credentials (user information in
  // the URL is not sent; no cookies are kept). The body is used only as text/html,
  // application/xhtml+xml or text/plain, or, without a Content-Type, when its bytes are text
  // (page_type.h). HTML is reduced with extractText, plain text is trimmed.
  base::Result<std::string> FetchContent(const std::string& url);
  // FetchContent with what the answer was: its status and body size beside the text. Errors as
  // FetchContent.
  base::Result<Page> FetchPage(const std::string& url);

  // FetchContent for each URL in order; the map only when every URL succeeded.
  base::Result<ContextMap> FetchAllURLs(const std::vector<std::string>& urls);

 private:
  http::Client client_;
};

// A Fetcher whose client allows kFetchTimeout and `max_page_bytes` (context.max_page_bytes; zero
// or negative: kDefaultMaxPageBytes) per URL. Called once at start-up.
std::unique_ptr<Fetcher> New(int64_t max_page_bytes = 0);

}  // namespace fetcher
