#include "internal/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/ascii.h"
#include "internal/http/decoder.h"
#include "internal/http/proxy.h"
#include "internal/http/redirect_policy.h"

namespace http {
namespace {

using base::EqualsIgnoreCase;

using Clock = std::chrono::steady_clock;

// Go's net/http stops at the tenth redirect of a chain (its default CheckRedirect refuses a
// request that has ten predecessors); users compare our behaviour with that convention.
constexpr int kMaxRedirects = 10;
// Body of a redirect read to keep the connection reusable; beyond this the connection is dropped.
constexpr std::size_t kRedirectBodyDrain = 2048;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

// "GET" → "Get", as Go's url.Error names the operation.
std::string OpName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

// The URL as shown in errors: a password in the user information becomes "***".
std::string Redact(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

// Go's %q for the texts we quote: backslash escapes for quotes, backslashes and control bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// RFC 9110 5.1 and 5.5: a field name is a token; a value holds no CR, LF or NUL (which would let
// a value inject further fields). The value is not echoed: it may be a credential.
base::Status CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c));
        })) {
      return base::MakeError(base::ErrorKind::kInvalidInput,
                             "invalid header field name " + Quote(name));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::MakeError(base::ErrorKind::kInvalidInput,
                             "invalid header field value for " + Quote(name));
    }
  }
  return base::Ok();
}

class Url {
 public:
  Url() : h_(curl_url()) {}
  ~Url() { curl_url_cleanup(h_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Sets an absolute URL, or resolves a relative one against the current one.
  base::Status Set(const std::string& url) {
    CURLUcode rc = curl_url_set(h_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
      return base::MakeError(base::ErrorKind::kInvalidInput, curl_url_strerror(rc));
    return base::Ok();
  }

  // Removes one part (user, password, ...).
  void Clear(CURLUPart part) { curl_url_set(h_, part, nullptr, 0); }

  std::string Get(CURLUPart part, unsigned int flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }

 private:
  CURLU* h_;
};

// A parsed URL is fetched only over http or https; the text names what was wrong.
base::Status CheckScheme(const Url& u) {
  std::string scheme = u.Get(CURLUPART_SCHEME);
  if (scheme == "http" || scheme == "https") return base::Ok();
  return base::MakeError(base::ErrorKind::kInvalidInput,
                         "unsupported protocol scheme " + Quote(scheme));
}

std::string HostOf(const Url& u) {
#ifdef CURLU_PUNYCODE
  std::string host = u.Get(CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host.empty()) return host;
#endif
  return u.Get(CURLUPART_HOST);
}

Origin OriginOf(const Url& u) {
  return Origin{base::AsciiLower(u.Get(CURLUPART_SCHEME)), base::AsciiLower(HostOf(u)),
                u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// Fields whose values are credentials wherever a caller puts them.
bool IsCredentialField(std::string_view name) {
  return EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "Proxy-Authorization") ||
         EqualsIgnoreCase(name, "Cookie") || EqualsIgnoreCase(name, "Cookie2");
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// What one request/response round trip (one hop of a redirect chain) left behind.
struct Hop {
  const HeadHandler* on_head = nullptr;
  std::size_t max_body = 0;
  bool decode_allowed = true;
  bool follow_redirects = true;

  // Header block being read; blocks of 1xx answers are replaced by the next one.
  long status = 0;
  Headers headers;
  bool head_done = false;  // the final header block of this hop has ended
  bool redirect = false;   // ... and it is a redirect we follow
  bool head_reported = false;
  std::string location;

  std::optional<BodyDecoder> decoder;
  std::string body;
  std::size_t drained = 0;

  enum class Stop { kNone, kSkipped, kDrained, kFailed } stop = Stop::kNone;
  base::Error stop_reason;
};

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto& hop = *static_cast<Hop*>(userp);
  size_t len = size * n;
  if (hop.head_done) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    hop.headers.clear();
    size_t sp = line.find(' ');
    hop.status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  std::string_view content = TrimBlanks(line);
  if (content.empty() && (line == "\r\n" || line == "\n")) {
    if (hop.status < 200) return len;  // 100 Continue and friends: another block follows
    hop.head_done = true;
    Response head{hop.status, hop.headers, ""};
    hop.location = head.Header("Location");
    hop.redirect = hop.follow_redirects && IsFollowedRedirect(hop.status) && !hop.location.empty();
    if (hop.redirect) return len;
    if (hop.decode_allowed) hop.decoder = BodyDecoder::For(head.Header("Content-Encoding"));
    hop.head_reported = true;
    if (hop.on_head && *hop.on_head && (*hop.on_head)(head) == BodyAction::kSkip) {
      hop.stop = Hop::Stop::kSkipped;
      return 0;  // aborts the transfer before the body
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
    // obs-fold (RFC 9112 5.2): a continuation of the previous field's value.
    hop.headers.back().second += ' ';
    hop.headers.back().second += content;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  hop.headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                           std::string(TrimBlanks(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto& hop = *static_cast<Hop*>(userp);
  size_t len = size * n;
  if (hop.redirect) {
    hop.drained += len;
    if (hop.drained > kRedirectBodyDrain) {
      hop.stop = Hop::Stop::kDrained;
      return 0;
    }
    return len;
  }
  std::string_view chunk(data, len);
  if (hop.decoder) {
    if (auto st = hop.decoder->Feed(chunk, hop.body, hop.max_body); !st) {
      hop.stop = Hop::Stop::kFailed;
      hop.stop_reason = st.error();
      return 0;
    }
    return len;
  }
  if (hop.max_body != 0 && hop.body.size() + len > hop.max_body) {
    hop.stop = Hop::Stop::kFailed;
    hop.stop_reason = BodyTooLarge(hop.max_body);
    return 0;
  }
  hop.body.append(chunk);
  return len;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return v;
  return "";
}

struct Client::Handle {
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

Client::Client(Options options) : options_(options), handle_(std::make_unique<Handle>()) {}
Client::~Client() = default;
Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;

base::Result<Response> Client::Do(const Request& request) { return Do(request, nullptr); }

base::Result<Response> Client::Do(const Request& request, const HeadHandler& on_head) {
  const std::string op = OpName(request.method.empty() ? "GET" : request.method);
  // The error of an exchange that gave no usable response; `kind` says why.
  auto no_response = [&](std::string_view url, std::string_view reason,
                         base::ErrorKind kind = base::ErrorKind::kInvalidInput) {
    return base::Error{op + " " + Quote(Redact(url)) + ": " + std::string(reason), kind};
  };
  if (!handle_ || !handle_->curl) {
    return no_response(request.url, "cannot create a curl handle", base::ErrorKind::kOther);
  }
  if (auto st = CheckHeaders(request.headers); !st)
    return no_response(request.url, st.error().message);
  if (auto st = CheckHeaders(request.credentials); !st)
    return no_response(request.url, st.error().message);

  Url url;
  if (auto st = url.Set(request.url); !st) return no_response(request.url, st.error().message);
  if (auto st = CheckScheme(url); !st) return no_response(request.url, st.error().message);

  const bool limited = options_.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  const Origin home = OriginOf(url);
  const ProxyEnvironment proxy_env = ProxyEnvironment::FromProcess();
  const bool decode_allowed = !HasHeader(request.headers, "Accept-Encoding");
  std::string current = request.url;  // as shown in errors
  std::string method = request.method.empty() ? "GET" : request.method;
  const std::string* body = &request.body;
  const std::string no_body;
  Headers headers;
  Headers credentials = request.credentials;
  for (const auto& field : request.headers)
    (IsCredentialField(field.first) ? credentials : headers).push_back(field);
  const bool credentialed = !credentials.empty();
  CURL* curl = handle_->curl;

  for (int redirects = 0;;) {
    curl_easy_reset(curl);  // keeps live connections, the DNS and TLS session caches
    handle_->error[0] = '\0';
    // Never sent: curl would turn it into Basic credentials, also for whatever origin a relative
    // redirect resolves to.
    url.Clear(CURLUPART_USER);
    url.Clear(CURLUPART_PASSWORD);
    url.Clear(CURLUPART_OPTIONS);
    const std::string target = url.Get(CURLUPART_URL);
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->error);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(left.count(), 1)));
    }
    // Our own per-request choice (proxy.h); "" also stops curl from reading any proxy variable,
    // and an empty NOPROXY stops it from applying no_proxy a second time.
    const std::string proxy = ProxyFor(proxy_env, url.Get(CURLUPART_SCHEME), HostOf(url),
                                       url.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT));
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // decoded by BodyDecoder
    // libcurl ignores the variables OpenSSL-based tools use to point at another trust store.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f)
      curl_easy_setopt(curl, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d)
      curl_easy_setopt(curl, CURLOPT_CAPATH, d);

    if (method == "GET" && body->empty()) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    }

    CurlList list;
    if (!HasHeader(headers, "User-Agent")) list.Add("User-Agent: vellimor-ai-mailer");
    if (decode_allowed) list.Add("Accept-Encoding: gzip, deflate");
    // curl adds a form Content-Type to every POST and "Expect: 100-continue" to large ones; an
    // empty value removes a field curl would add.
    if (!HasHeader(headers, "Content-Type")) list.Add("Content-Type:");
    if (!HasHeader(headers, "Expect")) list.Add("Expect:");
    for (const Headers* fields : {&headers, &credentials}) {
      for (const auto& [name, value] : *fields) {
        // "Name:" would remove the field; "Name;" is curl's way of sending an empty value.
        list.Add(value.empty() ? name + ";" : name + ": " + value);
      }
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list);

    Hop hop;
    hop.on_head = &on_head;
    hop.max_body = options_.max_body_bytes;
    hop.decode_allowed = decode_allowed;
    hop.follow_redirects = request.follow_redirects;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);

    CURLcode rc = curl_easy_perform(curl);
    if (hop.stop == Hop::Stop::kFailed) return hop.stop_reason;
    if (rc != CURLE_OK && hop.stop != Hop::Stop::kSkipped && hop.stop != Hop::Stop::kDrained) {
      std::string reason = handle_->error[0] ? handle_->error : curl_easy_strerror(rc);
      const base::ErrorKind kind =
          rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimeout : base::ErrorKind::kIO;
      if (hop.head_reported) return base::Error{reason, kind};
      return no_response(current, reason, kind);
    }
    if (!hop.head_done)
      return no_response(current, "server closed the connection before a response",
                         base::ErrorKind::kClosed);

    if (!hop.redirect) {
      if (hop.decoder && hop.stop != Hop::Stop::kSkipped) {
        if (auto st = hop.decoder->Finish(); !st) return st.error();
      }
      Response response{hop.status, std::move(hop.headers), std::move(hop.body)};
      if (hop.decoder) {
        // As Go's transport does for a body it decoded itself: the fields describe the wire form.
        std::erase_if(response.headers, [](const auto& h) {
          return EqualsIgnoreCase(h.first, "Content-Encoding") ||
                 EqualsIgnoreCase(h.first, "Content-Length");
        });
      }
      return response;
    }

    ++redirects;
    const Origin from = OriginOf(url);
    const std::string from_url = url.Get(CURLUPART_URL);
    if (auto st = url.Set(hop.location); !st) {
      return no_response(
          current,
          "failed to parse Location header " + Quote(hop.location) + ": " + st.error().message,
          base::ErrorKind::kProtocol);
    }
    current = url.Get(CURLUPART_URL);
    if (redirects >= kMaxRedirects) {
      return no_response(current, "stopped after 10 redirects", base::ErrorKind::kOverLimit);
    }
    if (auto st = CheckScheme(url); !st)
      return no_response(current, st.error().message, base::ErrorKind::kProtocol);

    // RFC 9110 15.4: 301 and 302 historically, 303 by definition, turn a POST into a GET.
    if ((hop.status == 301 || hop.status == 302 || hop.status == 303) && method != "GET" &&
        method != "HEAD") {
      method = "GET";
      body = &no_body;
      std::erase_if(headers, [](const auto& h) {
        return EqualsIgnoreCase(h.first, "Content-Type") ||
               EqualsIgnoreCase(h.first, "Content-Length");
      });
    }
    switch (JudgeRedirect(home, from, OriginOf(url), credentialed)) {
      case RedirectVerdict::kRefuse:
        return base::MakeError(
            base::ErrorKind::kInvalidInput,
            "refusing redirect from " + Redact(from_url) + " to " + Redact(current));
      case RedirectVerdict::kDropCredentials:
        credentials.clear();  // for the rest of the chain, even if it comes back
        break;
      case RedirectVerdict::kKeepCredentials:
        break;
    }
  }
}

}  // namespace http
