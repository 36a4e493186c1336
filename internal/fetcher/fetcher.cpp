#include "internal/fetcher/fetcher.h"

#include "internal/base/progress.h"
#include "internal/fetcher/extract.h"
#include "internal/logger/logger.h"

namespace fetcher {

Fetcher::Fetcher(http::Options options) : client_(options) {}

std::unique_ptr<Fetcher> New() {
  http::Options options;
  options.timeout = kFetchTimeout;
  return std::make_unique<Fetcher>(options);
}

base::Result<std::string> Fetcher::FetchContent(const std::string& url) {
  logger::WithField("url", url).Debug("Starting content fetch");

  bool received = false;
  auto on_head = [&](const http::Response& head) {
    received = true;
    logger::WithFields(
        {{"url", url}, {"statusCode", head.status}, {"contentType", head.Header("Content-Type")}})
        .Debug("Received HTTP response");
    // An error page is no context: its body is not read.
    return head.status >= 200 && head.status <= 299 ? http::BodyAction::kRead
                                                    : http::BodyAction::kSkip;
  };
  base::Result<http::Response> response = client_.Do({"GET", url, {}, ""}, on_head);
  if (!response) {
    logger::WithFields({{"url", url}, {"error", response.error()}})
        .Error(received ? "Failed to read response body" : "Failed to fetch URL");
    return response.error();
  }
  if (response->status < 200 || response->status > 299) {
    logger::WithFields({{"url", url}, {"statusCode", response->status}})
        .Error("Unexpected HTTP status");
    return base::Error{"unexpected HTTP status: " + std::to_string(response->status)};
  }
  logger::WithFields({{"url", url}, {"bodyLength", response->body.size()}})
      .Debug("Successfully read response body");

  std::string content = extractText(response->body);
  logger::WithFields({{"url", url}, {"extractedLength", content.size()}})
      .Debug("Completed content fetch and extraction");
  return content;
}

base::Result<ContextMap> Fetcher::FetchAllURLs(const std::vector<std::string>& urls) {
  logger::WithField("urlCount", urls.size()).Debug("Starting batch URL fetch");

  ContextMap results;
  std::vector<std::string> failedUrls;
  for (const std::string& url : urls) {
    base::RecordProgress();  // each page is bounded by kFetchTimeout
    base::Result<std::string> content = FetchContent(url);
    if (!content) {
      logger::WithFields({{"url", url}, {"error", content.error()}})
          .Error("Failed to fetch URL in batch");
      failedUrls.push_back(url);
      continue;
    }
    results[url] = std::move(*content);
  }

  if (!failedUrls.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < failedUrls.size(); ++i) {
      if (i > 0) list += ' ';
      list += failedUrls[i];
    }
    list += ']';
    base::Error err{"failed to fetch " + std::to_string(failedUrls.size()) + " URLs: " + list};
    logger::WithError(err).Error("Batch URL fetch completed with errors");
    return err;
  }
  logger::WithField("successCount", results.size()).Debug("Successfully completed batch URL fetch");
  return results;
}

}  // namespace fetcher
