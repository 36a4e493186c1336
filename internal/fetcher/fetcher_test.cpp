#include "internal/fetcher/fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/logger/format.h"
#include "internal/logger/logger.h"
#include "testing/curl_environment.h"
#include "testing/http_fixtures.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"

namespace fetcher {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::HttpServer;
using testsupport::MustStartHttpServer;
using testsupport::Reply;

using testsupport::LogCapture;

class FetcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpServer> server_ = MustStartHttpServer();
  std::string Url(const std::string& path) const { return server_->base_url() + path; }
  std::string Quoted(const std::string& path) const { return "url=\"" + Url(path) + "\""; }
};

TEST_F(FetcherTest, FetchContentReducesThePage) {
  const std::string page =
      "<html><head><title>About</title></head><body><p>We &amp; you</p></body></html>";
  server_->Route("/about", Reply::With(200, page, "text/html; charset=utf-8"));
  LogCapture log;
  auto fetcher = New();
  auto got = fetcher->FetchContent(Url("/about"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "About We & you");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, "");

  auto start = log.Events("Starting content fetch");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_THAT(start[0], HasSubstr("level=debug"));
  EXPECT_THAT(start[0], HasSubstr(Quoted("/about")));
  auto received = log.Events("Received HTTP response");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_THAT(received[0], HasSubstr("statusCode=200"));
  EXPECT_THAT(received[0], HasSubstr("contentType=\"text/html; charset=utf-8\""));
  auto read = log.Events("Successfully read response body");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_THAT(read[0], HasSubstr("bodyLength=" + std::to_string(page.size())));
  auto done = log.Events("Completed content fetch and extraction");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], HasSubstr("extractedLength=14"));
  EXPECT_EQ(log.Events("Completed HTML text extraction").size(), 1u);
}

// Only HTML and plain text are context; without a Content-Type the bytes decide.
TEST_F(FetcherTest, OnlyHtmlAndPlainTextAreUsed) {
  struct {
    const char* name;
    std::optional<std::string> type;  // nullopt: no Content-Type field
    std::string body;
    std::string text;   // when used
    std::string error;  // when refused
    bool parsed;        // went through the HTML extraction
  } cases[] = {
      {"html", "text/html", "<p>a &amp; b</p>", "a & b", "", true},
      {"xhtml", "Application/XHTML+XML; charset=utf-8", "<html><p>x</p></html>", "x", "", true},
      // Plain text is not parsed: markup and references stay as written.
      {"plain", "TEXT/plain; charset=utf-8", "  Opening hours\n<b>9 &amp; 5</b>  \n",
       "Opening hours\n<b>9 &amp; 5</b>", "", false},
      {"json", "application/json", "{\"a\": \"<b>x</b>\"}", "",
       "unsupported context content type \"application/json\"", false},
      {"image", "image/png", "\x89PNG\r\n", "", "unsupported context content type \"image/png\"",
       false},
      {"sniffed html", std::nullopt, "\n  <title>T</title><p>x</p>", "T x", "", true},
      {"sniffed text", std::nullopt, "a < b\n", "a < b", "", false},
      {"sniffed empty", std::nullopt, "", "", "", false},
      {"sniffed binary", std::nullopt, std::string("\x1f\x8b\x08\0\0", 5), "",
       "unsupported context content type \"\"", false},
  };
  Fetcher fetcher(http::Options{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::With(200, c.body, c.type.value_or(""));
    if (!c.type) r.headers.clear();
    server_->Route("/p", r);
    LogCapture log;
    auto got = fetcher.FetchContent(Url("/p"));
    auto received = log.Events("Received HTTP response");
    ASSERT_EQ(received.size(), 1u);
    if (!c.type) {
      EXPECT_THAT(received[0], HasSubstr("contentType= ")) << "empty, not absent";
    }
    EXPECT_EQ(log.Events("Starting HTML text extraction").size(), c.parsed ? 1u : 0u);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.text);
      EXPECT_TRUE(log.Events("Unsupported context content type").empty());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    auto refused = log.Events("Unsupported context content type");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_THAT(refused[0], HasSubstr("level=error"));
    EXPECT_THAT(refused[0], HasSubstr(Quoted("/p")));
    EXPECT_THAT(refused[0], HasSubstr("contentType=" + logger::QuoteText(c.type.value_or(""))));
  }
}

TEST_F(FetcherTest, CompressedPageIsDecoded) {
  Reply r = Reply::With(200, testsupport::Gzip("<p>zipped</p>"));
  r.headers.emplace_back("Content-Encoding", "gzip");
  server_->Route("/gz", r);
  Fetcher fetcher(http::Options{});
  auto got = fetcher.FetchContent(Url("/gz"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "zipped");
  // The size FetchPage reports is the page's, not what came over the wire.
  auto page = fetcher.FetchPage(Url("/gz"));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->bytes, std::string("<p>zipped</p>").size());
  EXPECT_EQ(page->text, "zipped");
}

// The cap counts decoded bytes, so a small compressed page that inflates to a huge one fails as
// soon as the cap is passed, without being inflated further.
TEST_F(FetcherTest, PageBeyondTheCapFails) {
  constexpr std::size_t kCap = 1000;
  const std::string at_cap(kCap, 'a');
  struct {
    const char* name;
    std::string wire;
    const char* encoding;  // nullptr: none
    bool chunked;
    bool fails;
  } cases[] = {
      {"at the cap", at_cap, nullptr, false, false},
      {"gzip to the cap", testsupport::Gzip(at_cap), "gzip", false, false},
      {"one byte over", at_cap + "a", nullptr, false, true},
      {"one byte over, chunked", at_cap + "a", nullptr, true, true},
      {"gzip over", testsupport::Gzip(at_cap + "a"), "gzip", false, true},
      {"deflate over", testsupport::ZlibDeflate(std::string(50000, 'a')), "deflate", true, true},
  };
  http::Options options;
  options.max_body_bytes = kCap;
  Fetcher fetcher(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::With(200, c.wire, "text/plain");
    if (c.encoding) r.headers.emplace_back("Content-Encoding", c.encoding);
    r.chunked = c.chunked;
    server_->Route("/big", r);
    LogCapture log;
    auto got = fetcher.FetchContent(Url("/big"));
    if (!c.fails) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, at_cap);
      EXPECT_TRUE(log.Events("Context page too large").empty());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              (base::Error{"context page exceeds 1000 bytes", base::ErrorKind::kOverLimit}));
    auto large = log.Events("Context page too large");
    ASSERT_EQ(large.size(), 1u);
    EXPECT_THAT(large[0], HasSubstr("level=error"));
    EXPECT_THAT(large[0], HasSubstr(Quoted("/big")));
    EXPECT_THAT(large[0], HasSubstr("limit=1000"));
    EXPECT_TRUE(log.Events("Failed to read response body").empty());
    EXPECT_TRUE(log.Events("Successfully read response body").empty());
    EXPECT_TRUE(log.Events("Starting HTML text extraction").empty());
  }
}

// About 1 MiB on the wire that inflates to 1 GiB: the default cap of New() stops it after 5 MiB.
// Elapsed time and peak memory are recorded as properties, not asserted.
TEST_F(FetcherTest, GzipBombStopsAtTheDefaultCap) {
  Reply r = Reply::With(200, testsupport::GzipZeros(std::size_t{1} << 30));
  r.headers.emplace_back("Content-Encoding", "gzip");
  server_->Route("/bomb", r);
  auto fetcher = New();
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  auto got = fetcher->FetchContent(Url("/bomb"));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "context page exceeds 5242880 bytes");
  auto large = log.Events("Context page too large");
  ASSERT_EQ(large.size(), 1u);
  EXPECT_THAT(large[0], HasSubstr("limit=5242880"));
  RecordProperty(
      "elapsed_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  RecordProperty("peak_rss_kib", std::to_string(usage.ru_maxrss));
}

TEST_F(FetcherTest, SendsNoCredentials) {
  Reply r = Reply::With(200, "<p>page</p>");
  r.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
  server_->Route("/page", r);
  // User information in a context URL is not sent either.
  const std::string with_userinfo =
      "http://user:secret@127.0.0.1:" + std::to_string(server_->port()) + "/page";
  Fetcher fetcher(http::Options{});
  for (const std::string& url : {Url("/page"), Url("/page"), with_userinfo}) {
    auto got = fetcher.FetchContent(url);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "page");
  }
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& req : requests) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.target, "/page");
    for (const char* field : {"Authorization", "Cookie", "Proxy-Authorization"})
      EXPECT_EQ(req.Header(field), "") << field;
  }
}

TEST_F(FetcherTest, ErrorStatusIsNoContext) {
  Reply moved = Reply::With(302, "<p>moved</p>");  // a redirect without Location is not followed
  server_->Route("/404", Reply::With(404, "<h1>Page not found</h1>"));
  server_->Route("/500", Reply::With(500, "<h1>Oops</h1>"));
  server_->Route("/302", moved);
  Fetcher fetcher(http::Options{});
  for (int status : {404, 500, 302}) {
    SCOPED_TRACE(status);
    const std::string path = "/" + std::to_string(status);
    LogCapture log;
    auto got = fetcher.FetchContent(Url(path));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "unexpected HTTP status: " + std::to_string(status));
    auto received = log.Events("Received HTTP response");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_THAT(received[0], HasSubstr("statusCode=" + std::to_string(status)));
    auto unexpected = log.Events("Unexpected HTTP status");
    ASSERT_EQ(unexpected.size(), 1u);
    EXPECT_THAT(unexpected[0], HasSubstr("level=error"));
    EXPECT_THAT(unexpected[0], HasSubstr("statusCode=" + std::to_string(status)));
    EXPECT_THAT(unexpected[0], HasSubstr(Quoted(path)));
    EXPECT_TRUE(log.Events("Successfully read response body").empty());
    EXPECT_TRUE(log.Events("Failed to fetch URL").empty());
  }
}

TEST_F(FetcherTest, NoResponseIsTheClientsError) {
  for (int n = 0; n <= 11; ++n) {
    Reply r = n == 0 ? Reply::With(200, "end") : Reply::With(301, "");
    if (n > 0) r.headers.emplace_back("Location", "/r" + std::to_string(n - 1));
    server_->Route("/r" + std::to_string(n), r);
  }
  struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"example.com/x", "Get \"example.com/x\": Bad scheme"},
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {Url("/r10"), "Get \"" + Url("/r0") + "\": stopped after 10 redirects"},
      {Url("/r11"), "Get \"" + Url("/r1") + "\": stopped after 10 redirects"},
  };
  Fetcher fetcher(http::Options{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    auto got = fetcher.FetchContent(c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    auto failed = log.Events("Failed to fetch URL");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr("level=error"));
    EXPECT_THAT(failed[0], HasSubstr("url=" + logger::QuoteText(c.url)));
    EXPECT_THAT(failed[0], HasSubstr("error=" + logger::QuoteText(c.error)));
    EXPECT_TRUE(log.Events("Received HTTP response").empty());
  }
  auto nine = fetcher.FetchContent(Url("/r9"));
  ASSERT_TRUE(nine) << nine.error().message;
  EXPECT_EQ(*nine, "end");
}

TEST_F(FetcherTest, StalledBodyFailsAtTheLimit) {
  Reply r = Reply::With(200, std::string(1000, 'x'));
  r.stall_after = 10;
  server_->Route("/stall", r);
  http::Options options;
  options.timeout = std::chrono::milliseconds(300);  // stands in for the 30 s of New()
  Fetcher fetcher(options);
  LogCapture log;
  auto got = fetcher.FetchContent(Url("/stall"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, StartsWith("Operation timed out after "));
  EXPECT_EQ(log.Events("Received HTTP response").size(), 1u);
  auto failed = log.Events("Failed to read response body");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("level=error"));
  EXPECT_THAT(failed[0], HasSubstr(Quoted("/stall")));
  EXPECT_TRUE(log.Events("Failed to fetch URL").empty());
}

TEST_F(FetcherTest, BatchWithFailuresReturnsNoMap) {
  server_->Route("/ok", Reply::With(200, "<p>fine</p>"));
  server_->Route("/missing", Reply::With(404, "gone"));
  const std::string u1 = Url("/missing"), u2 = Url("/ok"), u3 = "ftp://127.0.0.1/x";
  Fetcher fetcher(http::Options{});
  {
    LogCapture log;
    auto got = fetcher.FetchAllURLs({u1, u2, u3});
    ASSERT_FALSE(got);
    const std::string want = "failed to fetch 2 URLs: [" + u1 + " " + u3 + "]";
    EXPECT_EQ(got.error().message, want);
    auto start = log.Events("Starting batch URL fetch");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_THAT(start[0], HasSubstr("urlCount=3"));
    auto each = log.Events("Failed to fetch URL in batch");
    ASSERT_EQ(each.size(), 2u);
    EXPECT_THAT(each[0], HasSubstr("url=" + logger::QuoteText(u1)));
    EXPECT_THAT(each[0], HasSubstr("error=\"unexpected HTTP status: 404\""));
    EXPECT_THAT(each[1], HasSubstr("url=" + logger::QuoteText(u3)));
    auto batch = log.Events("Batch URL fetch completed with errors");
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_THAT(batch[0], HasSubstr("level=error"));
    EXPECT_THAT(batch[0], HasSubstr("error=" + logger::QuoteText(want)));
    EXPECT_TRUE(log.Events("Successfully completed batch URL fetch").empty());
  }
  {
    LogCapture log;
    auto one = fetcher.FetchAllURLs({u2, u3});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "failed to fetch 1 URLs: [" + u3 + "]");
  }
  // Every URL was tried, in order, the failing ones included.
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/missing");
  EXPECT_EQ(requests[1].path, "/ok");
  EXPECT_EQ(requests[2].path, "/ok");
}

TEST_F(FetcherTest, BatchMapsEachUrlAsWritten) {
  int calls = 0;
  server_->Route("/twice", [&calls](const testsupport::RecordedRequest&) {
    return Reply::With(200, ++calls == 1 ? "first" : "second");
  });
  server_->Route("/other", Reply::With(200, "<b>other</b>"));
  const std::string twice = Url("/twice"), other = Url("/other") + "?a=1";
  Fetcher fetcher(http::Options{});
  LogCapture log;
  auto got = fetcher.FetchAllURLs({twice, other, twice});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (ContextMap{{twice, "second"}, {other, "other"}}));
  EXPECT_EQ(calls, 2);
  auto start = log.Events("Starting batch URL fetch");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_THAT(start[0], HasSubstr("urlCount=3"));
  auto done = log.Events("Successfully completed batch URL fetch");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], HasSubstr("successCount=2"));
}

TEST_F(FetcherTest, EmptyBatchIsAnEmptyMap) {
  Fetcher fetcher(http::Options{});
  LogCapture log;
  auto got = fetcher.FetchAllURLs({});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  auto done = log.Events("Successfully completed batch URL fetch");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], HasSubstr("successCount=0"));
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace fetcher
