// Proxy choice from the environment, following the convention shared by most HTTP tools (Go's
// net/http, Python requests) rather than libcurl's own: upper-case variables win over lower-case
// ones, NO_PROXY lists exceptions, and localhost and loopback addresses always go direct.
// Pure functions of their arguments except ProxyEnvironment::FromProcess, which reads environ.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace http {

struct ProxyEnvironment {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy (first non-empty)
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy

  // Reads the variables through `lookup`, which returns nullptr or "" for an unset variable.
  // When REQUEST_METHOD is set the program runs under CGI, where HTTP_PROXY may come from a
  // client's "Proxy:" header (httpoxy), so HTTP_PROXY is ignored and only http_proxy is taken.
  static ProxyEnvironment From(const std::function<const char*(const char*)>& lookup);
  static ProxyEnvironment FromProcess();  // From(getenv)
};

// The proxy URL for a request to scheme://host:port, or "" for a direct connection. `host` is a
// name or an IP literal (IPv6 with or without brackets); `port` is the effective port. A proxy
// given without a scheme ("proxy:3128") is returned as "http://proxy:3128".
// NO_PROXY is a comma-separated list of: "*" (everything goes direct), host names (which also
// cover their subdomains), ".domain" or "*.domain" (subdomains only), any of those with ":port",
// IP addresses (IPv6 optionally in brackets, with ":port" only in brackets) and CIDR blocks.
std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                     std::string_view port);

}  // namespace http
