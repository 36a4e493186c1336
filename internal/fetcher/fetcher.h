// Fetcher: downloads the configured context pages, one after another, and reduces each to text.
// It owns its HTTP client (and so its kept-alive connections); one thread at a time may use it
// (the processing task). Failures are values: the HTTP client's error for a page that could not
// be fetched, "unexpected HTTP status: %d" for an answer that is not 2xx, and for a batch
// "failed to fetch %d URLs: %v" naming every URL that failed.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/http/client.h"

namespace fetcher {

// URL exactly as configured → extracted text of that page.
using ContextMap = std::map<std::string, std::string>;

class Fetcher {
 public:
  // Each fetch is bounded by options.timeout (connect, redirects and the whole body).
  explicit Fetcher(http::Options options);

  // One GET for `url` without headers of our own; the extracted text of the answer's body.
  base::Result<std::string> FetchContent(const std::string& url);

  // FetchContent for each URL in order; the map only when every URL succeeded.
  base::Result<ContextMap> FetchAllURLs(const std::vector<std::string>& urls);

 private:
  http::Client client_;
};

// The overall limit of one fetch.
inline constexpr std::chrono::seconds kFetchTimeout{30};

// A Fetcher whose client allows kFetchTimeout per URL. Called once at start-up.
std::unique_ptr<Fetcher> New();

}  // namespace fetcher
