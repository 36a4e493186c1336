#include "internal/fetcher/fetcher.h"

#include <optional>

#include "internal/base/duration.h"
#include "internal/base/progress.h"
#include "internal/base/unicode.h"
#include "internal/fetcher/extract.h"
#include "internal/fetcher/page_type.h"
#include "internal/logger/format.h"
#include "internal/logger/logger.h"

namespace fetcher {
namespace {

http::Options WithPageCap(http::Options options) {
  if (options.max_body_bytes == 0) options.max_body_bytes = kDefaultMaxPageBytes;
  return options;
}

}  // namespace

Fetcher::Fetcher(http::Options options) : client_(WithPageCap(options)) {}

std::unique_ptr<Fetcher> New(int64_t max_page_bytes) {
  http::Options options;
  options.timeout = kFetchTimeout;
  options.max_body_bytes =
      max_page_bytes > 0 ? static_cast<std::size_t>(max_page_bytes) : kDefaultMaxPageBytes;
  return std::make_unique<Fetcher>(options);
}

base::Result<std::string> Fetcher::FetchContent(const std::string& url) {
  base::Result<Page> page = FetchPage(url);
  if (!page) return page.error();
  return std::move(page->text);
}

base::Result<Page> Fetcher::FetchPage(const std::string& url) {
  logger::WithField("url", url).Debug("Starting content fetch");
  const http::Options& options = client_.options();
  // One limit covers the fetch and the extraction.
  const auto started = std::chrono::steady_clock::now();

  bool received = false;
  std::string contentType;
  std::optional<PageKind> declared;
  auto on_head = [&](const http::Response& head) {
    received = true;
    contentType = head.Header("Content-Type");
    logger::WithFields({{"url", url}, {"statusCode", head.status}, {"contentType", contentType}})
        .Debug("Received HTTP response");
    // An error page is no context, nor is a body of a type we cannot read: neither is read.
    if (head.status < 200 || head.status > 299) return http::BodyAction::kSkip;
    declared = KindFromContentType(contentType);
    return declared == PageKind::kUnsupported ? http::BodyAction::kSkip : http::BodyAction::kRead;
  };
  base::Result<http::Response> response = client_.Do({"GET", url, {}, ""}, on_head);
  if (!response) {
    // After the head, the only error over a limit is a body beyond max_body_bytes; it was cut off
    // while being decoded, so no more than the cap was ever held.
    if (received && response.error().kind == base::ErrorKind::kOverLimit) {
      logger::WithFields({{"url", url}, {"limit", options.max_body_bytes}})
          .Error("Context page too large");
      return base::MakeError(
          base::ErrorKind::kOverLimit,
          "context page exceeds " + std::to_string(options.max_body_bytes) + " bytes");
    }
    logger::WithFields({{"url", url}, {"error", response.error()}})
        .Error(received ? "Failed to read response body" : "Failed to fetch URL");
    return response.error();
  }
  if (response->status < 200 || response->status > 299) {
    logger::WithFields({{"url", url}, {"statusCode", response->status}})
        .Error("Unexpected HTTP status");
    return base::Error{"unexpected HTTP status: " + std::to_string(response->status)};
  }
  auto unsupported = [&] {
    logger::WithFields({{"url", url}, {"contentType", contentType}})
        .Error("Unsupported context content type");
    return base::MakeError(base::ErrorKind::kInvalidInput,
                           "unsupported context content type " + logger::Quote(contentType));
  };
  if (declared == PageKind::kUnsupported) return unsupported();
  logger::WithFields({{"url", url}, {"bodyLength", response->body.size()}})
      .Debug("Successfully read response body");
  const PageKind kind = declared ? *declared : SniffPage(response->body);
  if (kind == PageKind::kUnsupported) return unsupported();

  std::string content;
  if (kind == PageKind::kText) {
    content = std::string(base::TrimUnicodeSpace(response->body));
  } else if (options.timeout.count() > 0) {
    std::optional<Extraction> extracted =
        ExtractTextBefore(response->body, started + options.timeout);
    if (!extracted) {
      const base::Duration limit = options.timeout;
      logger::WithFields({{"url", url}, {"timeout", base::FormatDuration(limit)}})
          .Error("Context page extraction timed out");
      return base::MakeError(base::ErrorKind::kTimeout,
                             "context page not extracted within " + base::FormatDuration(limit));
    }
    content = std::move(extracted->text);
  } else {
    content = extractText(response->body);
  }
  logger::WithFields({{"url", url}, {"extractedLength", content.size()}})
      .Debug("Completed content fetch and extraction");
  return Page{static_cast<int>(response->status), response->body.size(), std::move(content)};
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
