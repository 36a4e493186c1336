// HttpServer: a scripted HTTP/1.1 server for tests, listening on 127.0.0.1 with a port chosen by
// the system. Each connection is served on a thread of its own, requests on it one after another
// (keep-alive); replies come from handlers chosen by the request's path. Every request is
// recorded. Requests in absolute form ("GET http://context.test/x HTTP/1.1") are routed by their
// path too, so the server also stands in for a forward proxy. Stop (or the destructor) closes all
// connections and joins every thread; handlers run on connection threads and must be thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent: "/a?b" or "http://host/a?b"
  std::string path;    // the path of the target, without query
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When the whole request (head and body) had been read.
  std::chrono::steady_clock::time_point arrived;

  // First field named `name` (without regard to case), or "".
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length is added from `body` unless `headers` has Content-Length or
  // Transfer-Encoding; `chunked` sends the body in chunks of `chunk_size` bytes instead.
  bool chunked = false;
  std::size_t chunk_size = 1024;
  // Waits this long before sending anything (ended early by Stop).
  std::chrono::milliseconds delay{0};
  // Sends only the first `stall_after` bytes of the body (after the headers), then holds the
  // connection open, sending nothing, until the peer closes it or the server stops.
  std::optional<std::size_t> stall_after;
  // When set, these bytes are sent instead of a status line, headers and body.
  std::optional<std::string> raw;
  // Closes the connection after the reply.
  bool close = false;

  // A reply with `status`, a Content-Type field and `body`.
  static Reply With(int status, std::string body, std::string content_type = "text/html");
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1:0 and starts accepting. Fails with the socket error.
  static base::Result<std::unique_ptr<HttpServer>> Start();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Replaces the handler for `path`. Unrouted paths get 404 with body "not found".
  void Route(const std::string& path, Handler handler);
  // A fixed reply for every request to `path`.
  void Route(const std::string& path, Reply reply);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

  void Stop();

 private:
  HttpServer() = default;
  void AcceptLoop();
  void Serve(int fd);
  // Waits until `fd` is readable or the server stops; false on stop.
  bool WaitReadable(int fd, std::chrono::milliseconds limit);
  bool SendAll(int fd, std::string_view data);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd, readable once Stop has begun
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::vector<std::thread> workers_;       // guarded by mu_
  std::vector<int> open_fds_;              // guarded by mu_
};

// gzip (RFC 1952) and zlib-wrapped deflate (RFC 1950) forms of `data`, for compressed replies.
std::string Gzip(std::string_view data);
std::string ZlibDeflate(std::string_view data);
std::string RawDeflate(std::string_view data);
// The gzip form of `expanded` zero bytes, compressed piece by piece so that the expanded form is
// never held: 1 GiB gives about 1 MiB. A decompression bomb for the body limits.
std::string GzipZeros(std::size_t expanded);

}  // namespace testsupport
