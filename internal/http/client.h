// http::Client: a small HTTP/1.1 and HTTP/2 client over one libcurl easy handle, which it owns and
// reuses so that connections are kept alive between exchanges. One thread at a time may use a
// Client; distinct Clients are independent. curl_global_init must have run before the first Client
// is made. Failures are values: an exchange that gets no response fails with
// `<Method> "<url>": <reason>` (as Go's net/http words it), a body that breaks off fails with the
// reason alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // empty means GET
  std::string url;
  Headers headers;   // sent as given, in order, after the client's defaults they replace
  std::string body;  // sent with its Content-Length when not empty (always for POST)
  // Fields that carry credentials (an Authorization value, an API key): sent after `headers`, but
  // only to the origin of `url` (scheme, host and port). Authorization, Proxy-Authorization,
  // Cookie and Cookie2 fields among `headers` are treated as if they were here.
  Headers credentials{};
  // False: a redirect is returned as the final response instead of being followed; for a body
  // that carries secrets, which a 307 or 308 would send on to wherever it points.
  bool follow_redirects = true;
};

struct Response {
  long status = 0;
  Headers headers;  // the final response's fields in arrival order, names as sent
  std::string body;

  // The value of the first field named `name` (compared without regard to case), or "".
  std::string Header(std::string_view name) const;
};

struct Options {
  // Bounds the whole exchange: connecting, every redirect and the entire body. Zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Bounds each connection set-up (name lookup, TCP, TLS).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A decoded body longer than this fails the exchange. Zero: no limit.
  std::size_t max_body_bytes = 0;
};

// What the caller wants after seeing the final response's status and header fields.
enum class BodyAction { kRead, kSkip };

// Called once per exchange when the header block of the final (non-redirect) response has ended,
// before any of its body is read; the Response passed has an empty body.
using HeadHandler = std::function<BodyAction(const Response& head)>;

// Behaviour of Do:
// - Only http and https URLs are fetched, also as redirect targets; the URL is checked before
//   anything is sent (`Get "example.com/x": Bad scheme`, `Get "ftp://h/": unsupported protocol
//   scheme "ftp"`).
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed, at most 10 in a row: the
//   tenth redirect fails with `Get "<target>": stopped after 10 redirects`. 301-303 turn a request
//   other than GET or HEAD into a GET without body; 307 and 308 repeat method and body.
// - Credentials stay with their origin: a redirect to another scheme, host or port is followed
//   without Request::credentials (nor Authorization, Proxy-Authorization, Cookie, Cookie2), and
//   they are not sent again later in that chain. A request with credentials does not follow a
//   redirect from https to http: it fails with `refusing redirect from <https URL> to <http URL>`
//   (passwords in the URLs shown as "***").
// - User information in a URL (`http://user:pass@host/`) is never sent, neither as Basic
//   credentials nor otherwise; credentials go in Request::credentials.
// - Accept-Encoding gzip and deflate is offered unless the request sets Accept-Encoding itself;
//   such answers are decoded (Content-Encoding and Content-Length then removed from the
//   response), any other encoding is passed through as received.
// - No cookies are kept. TLS peers are verified against the system trust store (SSL_CERT_FILE and
//   SSL_CERT_DIR are honoured).
// - The proxy is chosen per request from the environment (see proxy.h); ALL_PROXY is not used.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one exchange and returns the final response with its whole body.
  base::Result<Response> Do(const Request& request);

  // As above; `on_head` sees the final response before its body. kSkip returns the response with
  // an empty body without reading it (the connection is then closed, not reused). When this
  // overload fails after `on_head` was called, the failure happened while reading the body.
  base::Result<Response> Do(const Request& request, const HeadHandler& on_head);

  const Options& options() const { return options_; }

 private:
  struct Handle;
  Options options_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace http
