/*
 * Decides whether a request goes through a proxy, and returns the proxy's URL or "" for a direct
 * connection. ProxyFor picks the variable by scheme, normalises the host, lets local hosts go
 * direct, and then walks the NO_PROXY list, parsing each entry with ParseEntry until one covers
 * the host. Host and entries are both lower-cased and stripped of brackets and a trailing dot, so
 * that plain byte comparison is enough. The list is parsed again on each call; nothing is cached.
 */
#include "internal/http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/base/ascii.h"

namespace http {
namespace {

// Every address as 16 bytes, IPv4 in its IPv4-mapped form, so that 127.0.0.1 and
// ::ffff:127.0.0.1 compare equal (as they do for the connection itself).
using Ip = std::array<uint8_t, 16>;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view StripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

std::string_view StripTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::optional<Ip> ParseIp(std::string_view text, bool* v4 = nullptr) {
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  std::string s(StripBrackets(text));
  Ip ip{};
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &a4, 4);
    if (v4) *v4 = true;
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.data(), &a6, 16);
    if (v4) *v4 = false;
    return ip;
  }
  return std::nullopt;
}

bool IsMappedV4(const Ip& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const Ip& ip) {
  if (IsMappedV4(ip)) return ip[12] == 127;  // 127.0.0.0/8
  static constexpr Ip kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

bool PrefixMatch(const Ip& a, const Ip& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rest = bits % 8;
  // Also keeps a[full] in bounds: with 128 bits `full` is 16, one past the last byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

// One NO_PROXY entry.
struct Exception {
  enum Kind { kIp, kCidr, kDomain } kind;
  Ip ip{};
  int bits = 0;              // kCidr, counted on the 16-byte form
  std::string domain;        // kDomain: ".example.com"
  bool match_domain_itself;  // kDomain: "example.com" covers example.com too
  std::string port;          // empty: any port
};

// Expects a trimmed, lower-case, non-empty entry; nullopt means malformed.
std::optional<Exception> ParseEntry(std::string_view entry) {
  // CIDR blocks first: "10.0.0.0/8", "fe80::/10".
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    bool v4 = false;
    auto ip = ParseIp(entry.substr(0, slash), &v4);
    std::string_view len_text = entry.substr(slash + 1);
    // The empty check is needed because all_of accepts an empty range; three digits at most keep
    // atoi from overflowing.
    if (!ip || len_text.empty() || len_text.size() > 3 ||
        !std::all_of(len_text.begin(), len_text.end(), ::isdigit)) {
      return std::nullopt;
    }
    int len = std::atoi(std::string(len_text).c_str());
    if (len > (v4 ? 32 : 128)) return std::nullopt;
    // An IPv4 length skips the 96 bits of the mapped prefix: /8 becomes 104, and /0 becomes 96,
    // which covers all IPv4 addresses but no other IPv6 ones.
    return Exception{Exception::kCidr, *ip, v4 ? len + 96 : len, "", false, ""};
  }
  // host:port, [v6]:port; a bare IPv6 address has colons but no port.
  std::string_view host = entry;
  std::string port;
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = std::string(after.substr(1));
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Exactly one colon separates a port; "2001:db8::1" has more and stays whole.
    size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    port = std::string(entry.substr(colon + 1));
  }
  if (host.empty()) return std::nullopt;
  if (auto ip = ParseIp(host)) return Exception{Exception::kIp, *ip, 0, "", false, port};
  host = StripTrailingDot(host);
  bool itself = true;
  if (host.starts_with("*.")) {
    host.remove_prefix(2);
    itself = false;
  } else if (host.starts_with(".")) {
    host.remove_prefix(1);
    itself = false;
  }
  if (host.empty()) return std::nullopt;
  // The leading dot makes the suffix test stop at a label boundary, so "example.com" does not
  // cover "badexample.com".
  std::string domain = ".";
  domain.append(host);
  return Exception{Exception::kDomain, {}, 0, std::move(domain), itself, port};
}

}  // namespace

ProxyEnvironment ProxyEnvironment::From(const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* name) -> std::string {
    const char* v = lookup(name);
    // A std::string must not be built from a null pointer, so unset becomes empty here.
    return v ? std::string(v) : std::string();
  };
  auto first = [&](const char* upper, const char* lower) {
    std::string v = get(upper);
    return v.empty() ? get(lower) : v;
  };
  ProxyEnvironment env;
  env.http_proxy =
      get("REQUEST_METHOD").empty() ? first("HTTP_PROXY", "http_proxy") : get("http_proxy");
  env.https_proxy = first("HTTPS_PROXY", "https_proxy");
  env.no_proxy = first("NO_PROXY", "no_proxy");
  return env;
}

ProxyEnvironment ProxyEnvironment::FromProcess() {
  return From([](const char* name) { return std::getenv(name); });
}

std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                     std::string_view port) {
  std::string s = base::AsciiLower(scheme);
  // The views point into `env`, so nothing is copied; a scheme other than http or https gets an
  // empty view and goes direct.
  std::string_view proxy = s == "https"  ? env.https_proxy
                           : s == "http" ? env.http_proxy
                                         : std::string_view();
  proxy = Trim(proxy);
  if (proxy.empty()) return "";

  std::string h = base::AsciiLower(StripTrailingDot(StripBrackets(Trim(host))));
  if (h.empty() || h == "localhost") return "";
  std::optional<Ip> ip = ParseIp(h);
  if (ip && IsLoopback(*ip)) return "";

  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = base::AsciiLower(Trim(list.substr(0, comma)));
    // Advances before the `continue`s below; otherwise an empty or malformed entry would loop
    // forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    // Must come before ParseEntry, which would read "*" as a domain name.
    if (entry == "*") return "";
    std::optional<Exception> e = ParseEntry(entry);
    if (!e) continue;  // malformed entries are skipped, as other tools do
    bool port_ok = e->port.empty() || e->port == port;
    switch (e->kind) {
      case Exception::kCidr:
        // No port check: ParseEntry leaves the port of a CIDR entry empty.
        if (ip && PrefixMatch(*ip, e->ip, e->bits)) return "";
        break;
      case Exception::kIp:
        if (ip && *ip == e->ip && port_ok) return "";
        break;
      case Exception::kDomain:
        // Addresses are kept out of suffix matching: an entry "3.4" parses as domain ".3.4" and
        // would otherwise cover 10.1.3.4.
        if (!ip && port_ok &&
            (h.ends_with(e->domain) ||
             (e->match_domain_itself &&
              std::string_view(h) == std::string_view(e->domain).substr(1)))) {
          return "";
        }
        break;
    }
  }
  std::string url;
  if (proxy.find("://") == std::string_view::npos) url = "http://";
  url.append(proxy);
  return url;
}

}  // namespace http
