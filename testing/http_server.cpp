/*
 * Runs a small HTTP/1.1 server on the loopback address and builds compressed bodies for its
 * replies. Start opens the listening socket and launches AcceptLoop, which gives each connection a
 * worker thread running Serve; Serve reads a request, records it, finds a handler by path and
 * writes the reply the handler returns. Routes, recorded requests, worker threads and open
 * descriptors are shared between these threads under mu_. The eventfd wake_fd_ is written once, by
 * Stop, and never read, so it stays readable and wakes each thread that polls it.
 */
#include "testing/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/base/ascii.h"

namespace testsupport {
namespace {

using base::EqualsIgnoreCase;

// Strips spaces and tabs from both ends and carriage returns from the right end only: " text/html
// \r" becomes "text/html". The result is a view into the caller's buffer, so it must be copied
// before that buffer changes.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // A status outside the table still gets a phrase, so the status line keeps its three parts.
    default:
      return "Status";
  }
}

bool HasField(const std::vector<std::pair<std::string, std::string>>& headers,
              std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

// Compresses in one call; window_bits chooses the wrapper by zlib's convention: MAX_WBITS plus 16
// for gzip, MAX_WBITS for the zlib header, and a negative value for bare deflate data.
std::string Compress(std::string_view data, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for this stream, so a single Z_FINISH call has room for
  // the whole output; the string is cut to total_out afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string Gzip(std::string_view data) { return Compress(data, 16 + MAX_WBITS); }
std::string ZlibDeflate(std::string_view data) { return Compress(data, MAX_WBITS); }
std::string RawDeflate(std::string_view data) { return Compress(data, -MAX_WBITS); }

// Feeds the same 1 MiB block of zeros repeatedly, so memory use follows the compressed size. For
// 2.5 MiB the rounds take 1, 1 and 0.5 MiB, and the last one carries Z_FINISH. With expanded at 0
// a single round without input still writes a complete, empty gzip stream.
std::string GzipZeros(std::size_t expanded) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9,
               Z_RLE);  // as small, far faster
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string out;
  std::string buf(std::size_t{1} << 16, '\0');
  std::size_t left = expanded;
  int flush;
  do {
    const std::size_t n = std::min(left, zeros.size());
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(n);
    // A full output buffer means deflate may hold more, so it is called again until space is left
    // over. By then it has consumed its input too, which lets the next round point next_in back to
    // the start of the zeros.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

Reply Reply::With(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

// An absent field and an empty one look the same to the caller. Serve relies on this to read a
// request without Content-Length as having no body.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return v;
  return "";
}

// On each failure path the unique_ptr destroys the half-built server, and the destructor closes
// whichever descriptors were opened. The thread starts last because AcceptLoop uses both
// descriptors from its first poll.
base::Result<std::unique_ptr<HttpServer>> HttpServer::Start() {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return base::Error{std::string("socket: ") + std::strerror(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s->listen_fd_, 64) != 0) {
    return base::Error{std::string("bind/listen: ") + std::strerror(errno)};
  }
  // Binding to port 0 lets the system choose a port, so the real number has to be read back from
  // the socket.
  socklen_t len = sizeof addr;
  getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  s->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (s->wake_fd_ < 0) return base::Error{std::string("eventfd: ") + std::strerror(errno)};
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

// The descriptors are closed only after Stop has joined the threads that poll them.
HttpServer::~HttpServer() {
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

// The order matters: the acceptor is joined first so that no new worker can appear, then open
// connections are shut down to unblock workers in recv or send, then the workers are joined. The
// exchange makes a second call, such as the destructor's after an explicit Stop, return at once.
void HttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without mu_. Serve takes mu_ on its way
    // out, and joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

// May be called while the server runs. A request already being handled keeps the handler it
// copied; later requests see the new one.
void HttpServer::Route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(handler);
}

void HttpServer::Route(const std::string& path, Reply reply) {
  Route(path, [reply](const RecordedRequest&) { return reply; });
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy made under the lock, so the caller can walk it while connection threads keep
// appending.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept, so a stop request wins over a connection that is waiting as well.
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    // stopping_ may have been set since the loop condition was tested, so it is read again before
    // a worker is started.
    if (stopping_) {
      close(fd);
      return;
    }
    // Listed before its worker starts, so that the erase at the end of Serve finds the descriptor.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// A negative limit waits without a timeout, which is what both callers in Serve use. A stop signal
// gives false even when fd has data too.
bool HttpServer::WaitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  int rc;
  do {
    rc = poll(fds, 2, limit.count() < 0 ? -1 : static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || fds[1].revents) return false;
  return true;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the test process.
bool HttpServer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Serves one connection until the peer closes, the server stops, a request line is malformed or a
// reply calls for closing. Bytes left in buf after one request are kept as the start of the next,
// which is what makes pipelined requests work.
void HttpServer::Serve(int fd) {
  std::string buf;
  char chunk[16384];
  // Reads more bytes into buf; false on end of stream, error or stop.
  auto fill = [&]() -> bool {
    if (!WaitReadable(fd, std::chrono::milliseconds(-1))) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };

  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    {
      RecordedRequest req;
      std::string_view head(buf.data(), end);
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // Splitting at the first and last space leaves everything between them as the target. A line
      // with fewer than two spaces, such as "GET /a", closes the connection without a reply.
      size_t sp1 = line.find(' ');
      size_t sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      req.version = std::string(line.substr(sp2 + 1));
      std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view field = rest.substr(0, e);
        rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
        size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(Trim(field.substr(0, colon))),
                                 std::string(Trim(field.substr(colon + 1))));
      }
      // Drops the head and its blank line, which invalidates the views into buf; req holds its own
      // copies by now.
      buf.erase(0, end + 4);

      std::string_view path = req.target;
      if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? "/" : path.substr(slash);
      }
      req.path = std::string(path.substr(0, path.find('?')));

      // A client sending this field may hold its body back until it sees the interim response, so
      // that has to go out before the body is awaited.
      if (EqualsIgnoreCase(req.Header("Expect"), "100-continue") &&
          !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        goto done;
      }
      size_t length = 0;
      if (std::string cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      while (buf.size() < length) {
        if (!fill()) goto done;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      req.arrived = std::chrono::steady_clock::now();

      Handler handler;
      {
        // The request is recorded before its handler runs, so a client that has its reply can
        // already find it in requests(). The handler is copied out and called without mu_, so it
        // may itself call Route or requests().
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
        if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
      }
      Reply reply = handler ? handler(req) : Reply::With(404, "not found", "text/plain");

      if (reply.delay.count() > 0) {
        // A readable socket here means the client gave up (or pipelined); either way keep waiting
        // only for the stop signal, so sleep on the wake descriptor alone.
        pollfd w{wake_fd_, POLLIN, 0};
        // Zero means the delay ran out; any other result ends the connection without a reply.
        if (poll(&w, 1, static_cast<int>(reply.delay.count())) != 0) goto done;
      }
      // Raw bytes may not be a well-framed response, so the connection is not reused after them.
      if (reply.raw) {
        SendAll(fd, *reply.raw);
        goto done;
      }
      std::string out =
          "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      bool framed =
          HasField(reply.headers, "Content-Length") || HasField(reply.headers, "Transfer-Encoding");
      if (reply.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (!framed) {
        // Announces the full body even when stall_after cuts it: with 100 bytes and stall_after 10
        // the client is promised 100, gets 10 and goes on waiting.
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      }
      if (reply.close) out += "Connection: close\r\n";
      out += "\r\n";
      std::string_view body = reply.body;
      if (reply.stall_after) body = body.substr(0, std::min(*reply.stall_after, body.size()));
      bool head_only = req.method == "HEAD";
      if (reply.chunked && !head_only) {
        // Each piece is preceded by its size in hexadecimal: 2500 bytes in chunks of 1024 go out
        // with the sizes 400, 400 and 1c4.
        for (size_t i = 0; i < body.size(); i += reply.chunk_size) {
          std::string_view piece = body.substr(i, reply.chunk_size);
          char size_line[32];
          snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
          out += size_line;
          out += piece;
          out += "\r\n";
        }
        // The closing zero-size chunk is left out of a stalled reply, since it would tell the
        // client that the body is complete.
        if (!reply.stall_after) out += "0\r\n\r\n";
      } else if (!head_only) {
        out += body;
      }
      if (!SendAll(fd, out)) goto done;
      if (reply.stall_after) {
        // Hold the connection until the client closes it (its time limit) or the server stops.
        while (WaitReadable(fd, std::chrono::milliseconds(-1))) {
          // What arrives here is discarded; reading serves only to notice that the peer has
          // closed.
          ssize_t n = recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
        }
        goto done;
      }
      if (reply.close || EqualsIgnoreCase(req.Header("Connection"), "close")) goto done;
    }
  }
// The descriptor leaves open_fds_ before it is closed. In the other order Stop could shut down an
// unrelated socket that had been given the same number. The inner block releases mu_ before the
// close.
done : {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(open_fds_, fd);
}
  close(fd);
}

}  // namespace testsupport
