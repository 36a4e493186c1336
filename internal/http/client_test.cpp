#include "internal/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/curl_environment.h"
#include "testing/http_fixtures.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"

namespace http {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::HttpServer;
using testsupport::MustStartHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::ScopedEnv;

// Clears every proxy variable a developer's shell might carry into the test.
struct NoProxyEnvironment {
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr},
      d{"https_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr},
      g{"ALL_PROXY", nullptr}, h{"all_proxy", nullptr}, i{"REQUEST_METHOD", nullptr};
};

class ClientTest : public ::testing::Test {
 protected:
  NoProxyEnvironment clean_env_;
  std::unique_ptr<HttpServer> server_ = MustStartHttpServer();
  std::string Url(const std::string& path) const { return server_->base_url() + path; }
};

TEST_F(ClientTest, GetReturnsStatusHeadersAndBody) {
  Reply reply = Reply::With(203, "hello", "text/html; charset=utf-8");
  reply.headers.emplace_back("X-Answer", "42");
  server_->Route("/page", reply);
  Client client;
  auto got = client.Do({"GET", Url("/page?q=1"), {{"X-Request", "yes"}, {"X-Empty", ""}}, ""});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 203);
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(got->Header("X-ANSWER"), "42");
  EXPECT_EQ(got->Header("Content-Length"), "5");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/page?q=1");
  EXPECT_EQ(r.Header("X-Request"), "yes");
  EXPECT_EQ(r.Header("User-Agent"), "vellimor-ai-mailer");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip, deflate");
  bool empty_sent = false;
  for (const auto& [k, v] : r.headers) empty_sent |= k == "X-Empty" && v.empty();
  EXPECT_TRUE(empty_sent) << "a field with an empty value is sent, not dropped";
  for (const char* absent : {"Content-Type", "Content-Length", "Expect", "Cookie", "Authorization"})
    EXPECT_EQ(r.Header(absent), "") << absent;
}

TEST_F(ClientTest, PostSendsBodyAndOnlyTheCallersFields) {
  server_->Route("/api", Reply::With(200, "{}", "application/json"));
  Client client;
  // Large enough that curl on its own would add "Expect: 100-continue" and wait for it.
  const std::string body(2 << 20, 'x');
  auto got = client.Do({"POST",
                        Url("/api"),
                        {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
                        body});
  ASSERT_TRUE(got) << got.error().message;
  auto bare = client.Do({"POST", Url("/api"), {}, "a=1"});
  ASSERT_TRUE(bare) << bare.error().message;

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer k");
  EXPECT_EQ(requests[0].Header("Expect"), "");
  EXPECT_EQ(requests[1].body, "a=1");
  EXPECT_EQ(requests[1].Header("Content-Type"), "") << "no form type of curl's own";
}

TEST_F(ClientTest, ReusesItsConnection) {
  server_->Route("/a", Reply::With(200, "a"));
  Client client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do({"GET", Url("/a"), {}, ""}));
  EXPECT_EQ(server_->connections(), 1);
}

// /hop/N answers with a redirect to /hop/N-1, /hop/0 with the page.
void RouteChain(HttpServer& server, int length) {
  for (int n = 0; n <= length; ++n) {
    Reply r = n == 0 ? Reply::With(200, "arrived") : Reply::With(302, "moved");
    if (n > 0) r.headers.emplace_back("Location", "/hop/" + std::to_string(n - 1));
    server.Route("/hop/" + std::to_string(n), r);
  }
}

TEST_F(ClientTest, RedirectChains) {
  // "At most 10 redirects in a row", counted as Go's net/http does: nine redirects are followed,
  // the tenth is refused without being requested.
  struct {
    int length;
    std::string error;  // empty: success
  } cases[] = {
      {0, ""},
      {9, ""},
      {10, "Get \"" + Url("/hop/0") + "\": stopped after 10 redirects"},
      {11, "Get \"" + Url("/hop/1") + "\": stopped after 10 redirects"},
  };
  RouteChain(*server_, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Client client;
    size_t before = server_->requests().size();
    auto got = client.Do({"GET", Url("/hop/" + std::to_string(c.length)), {}, ""});
    size_t sent = server_->requests().size() - before;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "arrived");
      EXPECT_EQ(sent, static_cast<size_t>(c.length + 1));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(sent, 10u);
    }
  }
}

TEST_F(ClientTest, RedirectMethodsBodiesAndCredentials) {
  auto redirect = [](int status, std::string location) {
    Reply r = Reply::With(status, "");
    r.headers.emplace_back("Location", std::move(location));
    return r;
  };
  server_->Route("/end", Reply::With(200, "end"));
  server_->Route("/303", redirect(303, "end"));  // relative to /303
  server_->Route("/307", redirect(307, "/end"));
  server_->Route("/other-host",
                 redirect(302, "http://localhost:" + std::to_string(server_->port()) + "/end"));
  server_->Route("/no-location", Reply::With(302, "stay"));
  server_->Route("/to-ftp", redirect(301, "ftp://127.0.0.1/file"));

  Client client;
  const Headers fields = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer k"}};
  struct {
    std::string path;
    std::string method_after;
    std::string body_after;
    std::string type_after;
    std::string auth_after;
  } cases[] = {
      {"/303", "GET", "", "", "Bearer k"},
      {"/307", "POST", "payload", "text/plain", "Bearer k"},
      {"/other-host", "GET", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    size_t before = server_->requests().size();
    auto got = client.Do({"POST", Url(c.path), fields, "payload"});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "end");
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 2);
    const RecordedRequest& second = requests.back();
    EXPECT_EQ(second.path, "/end");
    EXPECT_EQ(second.method, c.method_after);
    EXPECT_EQ(second.body, c.body_after);
    EXPECT_EQ(second.Header("Content-Type"), c.type_after);
    EXPECT_EQ(second.Header("Authorization"), c.auth_after);
  }

  auto stay = client.Do({"GET", Url("/no-location"), {}, ""});
  ASSERT_TRUE(stay) << stay.error().message;
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(stay->body, "stay");

  // Not followed when the request says so: the redirect is the answer, and nothing more is sent.
  for (const char* path : {"/307", "/303"}) {
    SCOPED_TRACE(path);
    const size_t before = server_->requests().size();
    http::Request kept{"POST", Url(path), fields, "payload"};
    kept.follow_redirects = false;
    auto got = client.Do(kept);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, std::string_view(path) == "/307" ? 307 : 303);
    EXPECT_EQ(got->Header("Location"), std::string_view(path) == "/307" ? "/end" : "end");
    EXPECT_EQ(server_->requests().size(), before + 1);
  }

  auto ftp = client.Do({"GET", Url("/to-ftp"), {}, ""});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message,
            "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");
}

// The credentials of a request go to its origin only: scheme, host and port. The local servers
// speak plain HTTP, so the https-to-http refusal is covered by redirect_policy_test.
TEST_F(ClientTest, CredentialsStayWithTheirOrigin) {
  std::unique_ptr<HttpServer> other = MustStartHttpServer();
  ASSERT_TRUE(other);
  auto redirect = [](int status, std::string location) {
    Reply r = Reply::With(status, "");
    r.headers.emplace_back("Location", std::move(location));
    return r;
  };
  server_->Route("/end", Reply::With(200, "end"));
  other->Route("/end", Reply::With(200, "end"));
  server_->Route("/same", redirect(307, "end"));
  server_->Route("/same-302", redirect(302, "/end"));
  server_->Route("/same-absolute", redirect(307, Url("/end")));
  server_->Route("/other-port", redirect(307, other->base_url() + "/end"));
  server_->Route("/detour", redirect(307, other->base_url() + "/back"));
  other->Route("/back", redirect(307, Url("/end")));

  struct {
    std::string path;
    int requests;        // in the chain
    bool kept;           // the credentials reached the last request
    HttpServer* last;    // where the last request went
    std::string method;  // of the last request
  } cases[] = {
      {"/same", 2, true, server_.get(), "POST"},
      {"/same-302", 2, true, server_.get(), "GET"},
      {"/same-absolute", 2, true, server_.get(), "POST"},
      {"/other-port", 2, false, other.get(), "POST"},
      // Once dropped they stay dropped, even back at their origin.
      {"/detour", 3, false, server_.get(), "POST"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request request{"POST", Url(c.path), {{"Content-Type", "application/json"}}, "{}"};
    request.credentials = {{"Authorization", "Bearer k"}, {"X-Api-Key", "secret"}};
    const size_t before = server_->requests().size() + other->requests().size();
    auto got = client.Do(request);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "end");
    ASSERT_EQ(server_->requests().size() + other->requests().size(), before + c.requests);
    const RecordedRequest first = [&] {
      for (const auto& r : server_->requests())
        if (r.path == c.path) return r;
      return RecordedRequest{};
    }();
    EXPECT_EQ(first.Header("Authorization"), "Bearer k");
    EXPECT_EQ(first.Header("X-Api-Key"), "secret");
    const RecordedRequest last = c.last->requests().back();
    EXPECT_EQ(last.path, "/end");
    EXPECT_EQ(last.method, c.method);
    if (c.method == "POST") {
      EXPECT_EQ(last.Header("Content-Type"), "application/json") << "ordinary fields follow";
    }
    EXPECT_EQ(last.Header("Authorization"), c.kept ? "Bearer k" : "");
    EXPECT_EQ(last.Header("X-Api-Key"), c.kept ? "secret" : "");
  }
  // Whatever reached the other server, no credential did.
  for (const auto& r : other->requests()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.Header("Authorization"), "");
    EXPECT_EQ(r.Header("X-Api-Key"), "");
  }

  // Credential fields among the ordinary headers are held to the same rule.
  auto plain = client.Do({"GET",
                          Url("/other-port"),
                          {{"Authorization", "Bearer h"}, {"Cookie", "c=1"}, {"X-Trace", "t"}},
                          ""});
  ASSERT_TRUE(plain) << plain.error().message;
  const RecordedRequest sent = server_->requests().back();
  EXPECT_EQ(sent.Header("Authorization"), "Bearer h");
  EXPECT_EQ(sent.Header("Cookie"), "c=1");
  const RecordedRequest followed = other->requests().back();
  EXPECT_EQ(followed.Header("Authorization"), "");
  EXPECT_EQ(followed.Header("Cookie"), "");
  EXPECT_EQ(followed.Header("X-Trace"), "t");
}

// User information in a URL is not turned into Basic credentials, nor carried into a redirect.
TEST_F(ClientTest, UserInformationInTheUrlIsNotSent) {
  Reply moved = Reply::With(302, "");
  moved.headers.emplace_back("Location", "/end");
  server_->Route("/start", moved);
  server_->Route("/end", Reply::With(200, "end"));
  const std::string port = std::to_string(server_->port());
  Client client;
  for (const std::string& url : {"http://user:secret@127.0.0.1:" + port + "/end",
                                 "http://user@127.0.0.1:" + port + "/start"}) {
    SCOPED_TRACE(url);
    auto got = client.Do({"GET", url, {}, ""});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "end");
  }
  for (const auto& r : server_->requests()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.Header("Authorization"), "");
  }
}

TEST_F(ClientTest, RefusesWhatIsNotHttpBeforeSending) {
  struct {
    std::string method, url, error;
  } cases[] = {
      {"GET", "example.com/x", "Get \"example.com/x\": Bad scheme"},
      {"GET", "127.0.0.1:8080/x",
       "Get \"127.0.0.1:8080/x\": Unsupported number of slashes following scheme"},
      {"GET", "http://", "Get \"http://\": No host part in the URL"},
      {"GET", "", "Get \"\": Bad scheme"},
      {"GET", "ftp://127.0.0.1/x",
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "file:///etc/passwd",
       "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"POST", "gopher://u:secret@127.0.0.1/",
       "Post \"gopher://u:***@127.0.0.1/\": unsupported protocol scheme \"gopher\""},
  };
  Client client;
  for (const auto& c : cases) {
    auto got = client.Do({c.method, c.url, {}, ""});
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message, c.error);
  }
  auto injected = client.Do({"GET", Url("/"), {{"X-Bad", "a\r\nHost: evil"}}, ""});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message,
            "Get \"" + Url("/") + "\": invalid header field value for \"X-Bad\"");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ClientTest, ConnectionRefusedIsNoResponse) {
  std::string url;
  {
    auto closed = MustStartHttpServer();
    url = closed->base_url() + "/";
  }
  Client client;
  auto got = client.Do({"GET", url, {}, ""});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message,
              StartsWith("Get \"" + url + "\": Failed to connect to 127.0.0.1 port"));
  EXPECT_THAT(got.error().message, HasSubstr("Couldn't connect to server"));
}

TEST_F(ClientTest, DecodesCompressedBodies) {
  const std::string text(5000, 'z');
  struct {
    const char* name;
    std::string encoding;
    std::string wire;
    Headers request;
    std::string body;  // expected
    bool header_kept;
  } cases[] = {
      {"gzip", "gzip", testsupport::Gzip(text), {}, text, false},
      {"x-gzip", "X-GZIP", testsupport::Gzip(text), {}, text, false},
      {"gzip members",
       "gzip",
       testsupport::Gzip("ab") + testsupport::Gzip("cd"),
       {},
       "abcd",
       false},
      {"deflate zlib", "deflate", testsupport::ZlibDeflate(text), {}, text, false},
      {"deflate raw", "deflate", testsupport::RawDeflate(text), {}, text, false},
      {"unknown passes", "br", "\x0b\x02\x80", {}, "\x0b\x02\x80", true},
      {"caller's own Accept-Encoding",
       "gzip",
       testsupport::Gzip(text),
       {{"Accept-Encoding", "gzip"}},
       testsupport::Gzip(text),
       true},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool chunked : {false, true}) {
      Reply r = Reply::With(200, c.wire);
      r.headers.emplace_back("Content-Encoding", c.encoding);
      r.chunked = chunked;
      r.chunk_size = 7;
      server_->Route("/z", r);
      auto got = client.Do({"GET", Url("/z"), c.request, ""});
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->body, c.body);
      EXPECT_EQ(got->Header("Content-Encoding").empty(), !c.header_kept);
      if (!c.header_kept) {
        EXPECT_EQ(got->Header("Content-Length"), "");
      }
    }
  }
}

TEST_F(ClientTest, BrokenCompressedBodyFailsAfterTheHead) {
  std::string gz = testsupport::Gzip(std::string(5000, 'q'));
  struct {
    const char* name;
    std::string wire;
    std::string error;
  } cases[] = {
      {"not gzip", "plain text", "gzip: incorrect header check"},
      {"truncated", gz.substr(0, gz.size() / 2), "unexpected EOF"},
      {"trailing garbage", gz + "junk", "gzip: incorrect header check"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::With(200, c.wire);
    r.headers.emplace_back("Content-Encoding", "gzip");
    server_->Route("/bad", r);
    bool head_seen = false;
    auto got = client.Do({"GET", Url("/bad"), {}, ""}, [&](const Response&) {
      head_seen = true;
      return BodyAction::kRead;
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_TRUE(head_seen);
  }
}

TEST_F(ClientTest, OverallLimitCoversTheBody) {
  Reply r = Reply::With(200, std::string(100, 'b'));
  r.stall_after = 5;
  server_->Route("/stall", r);
  Options options;
  options.timeout = std::chrono::milliseconds(300);
  Client client(options);
  bool head_seen = false;
  auto got = client.Do({"GET", Url("/stall"), {}, ""}, [&](const Response& head) {
    head_seen = true;
    EXPECT_EQ(head.status, 200);
    return BodyAction::kRead;
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(head_seen);
  // A body that stops is the body's failure: curl's words without the request prefix.
  EXPECT_THAT(got.error().message, StartsWith("Operation timed out after "));
  EXPECT_THAT(got.error().message, EndsWith(" milliseconds with 5 out of 100 bytes received"));
  EXPECT_TRUE(got.error().IsTimeout());
}

TEST_F(ClientTest, OverallLimitCoversWaitingForTheHead) {
  Reply r = Reply::With(200, "late");
  r.delay = std::chrono::seconds(30);  // cut short when the server stops
  server_->Route("/slow", r);
  Options options;
  options.timeout = std::chrono::milliseconds(200);
  Client client(options);
  bool head_seen = false;
  auto got = client.Do({"GET", Url("/slow"), {}, ""}, [&](const Response&) {
    head_seen = true;
    return BodyAction::kRead;
  });
  ASSERT_FALSE(got);
  EXPECT_FALSE(head_seen);
  EXPECT_THAT(got.error().message,
              StartsWith("Get \"" + Url("/slow") + "\": Operation timed out after "));
  EXPECT_THAT(got.error().message, EndsWith(" milliseconds with 0 bytes received"));
  EXPECT_TRUE(got.error().IsTimeout());
}

TEST_F(ClientTest, ShortBodyFails) {
  Reply r;
  r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello";
  server_->Route("/short", r);
  Client client;
  auto got = client.Do({"GET", Url("/short"), {}, ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "transfer closed with 95 bytes remaining to read");
}

TEST_F(ClientTest, BodyLimit) {
  const std::string zeros(8 << 20, '\0');
  struct {
    const char* name;
    std::string body;
    const char* encoding;
    size_t limit;
    std::string error;  // empty: success
  } cases[] = {
      {"at the limit", std::string(100, 'a'), nullptr, 100, ""},
      {"one byte over", std::string(101, 'a'), nullptr, 100, "response body exceeds 100 bytes"},
      {"decoded size counts", testsupport::Gzip(zeros), "gzip", 1 << 20,
       "response body exceeds 1048576 bytes"},
      // About 1 MiB on the wire, 1 GiB inflated.
      {"gzip bomb", testsupport::GzipZeros(std::size_t{1} << 30), "gzip", 5 << 20,
       "response body exceeds 5242880 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::With(200, c.body);
    if (c.encoding) r.headers.emplace_back("Content-Encoding", c.encoding);
    server_->Route("/big", r);
    Options options;
    options.max_body_bytes = c.limit;
    Client client(options);
    auto got = client.Do({"GET", Url("/big"), {}, ""});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->body, c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), (base::Error{c.error, base::ErrorKind::kOverLimit}));
    }
  }
}

TEST_F(ClientTest, SkippedBodyIsNotRead) {
  Reply r = Reply::With(500, std::string(1 << 20, 'e'));
  server_->Route("/err", r);
  Client client;
  int heads = 0;
  auto got = client.Do({"GET", Url("/err"), {}, ""}, [&](const Response& head) {
    ++heads;
    EXPECT_EQ(head.status, 500);
    EXPECT_EQ(head.Header("Content-Type"), "text/html");
    return BodyAction::kSkip;
  });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->body, "");
  // The handle stays usable.
  server_->Route("/ok", Reply::With(200, "ok"));
  auto again = client.Do({"GET", Url("/ok"), {}, ""});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "ok");
}

class ProxyLiveTest : public ClientTest {
 protected:
  std::unique_ptr<HttpServer> proxy_ = MustStartHttpServer();
  std::string proxy_url_ = proxy_->base_url();
};

TEST_F(ProxyLiveTest, HttpProxyCarriesRequestsForOtherHosts) {
  // context.test is never looked up: with a proxy, curl hands the whole URL to the proxy.
  ScopedEnv env("HTTP_PROXY", proxy_url_.c_str());
  proxy_->Route("/page", Reply::With(200, "via proxy"));
  Client client;
  auto got = client.Do({"GET", "http://context.test/page?x=1", {}, ""});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "via proxy");
  auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://context.test/page?x=1");
  EXPECT_EQ(seen[0].Header("Host"), "context.test");
}

TEST_F(ProxyLiveTest, HttpsProxyTunnelsHttpsRequests) {
  ScopedEnv env("https_proxy", proxy_url_.c_str());
  Client client;
  auto got = client.Do({"GET", "https://context.test/", {}, ""});
  ASSERT_FALSE(got);  // this stand-in refuses the tunnel
  auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "context.test:443");
}

TEST_F(ProxyLiveTest, LoopbackBypassesEveryProxyVariable) {
  ScopedEnv a("HTTP_PROXY", proxy_url_.c_str()), b("http_proxy", proxy_url_.c_str()),
      c("ALL_PROXY", proxy_url_.c_str()), d("all_proxy", proxy_url_.c_str());
  server_->Route("/direct", Reply::With(200, "direct"));
  Client client;
  const std::string port = std::to_string(server_->port());
  for (std::string url :
       {"http://127.0.0.1:" + port + "/direct", "http://localhost:" + port + "/direct"}) {
    auto got = client.Do({"GET", url, {}, ""});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "direct");
  }
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_TRUE(proxy_->requests().empty());
}

}  // namespace
}  // namespace http
