/*
 * Table-driven checks of how the proxy variables are read and how a proxy is chosen for one
 * request. The first test feeds ProxyEnvironment::From a map in place of the process environment,
 * so the results do not depend on the machine that runs them. The others fill a ProxyEnvironment
 * directly and call ProxyFor, where an empty result means a direct connection. SCOPED_TRACE names
 * the failing row, as the assertions are shared by all rows of a table.
 */
#include "internal/http/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace http {
namespace {

TEST(ProxyEnvironmentTest, ReadsTheCommonConvention) {
  using Env = std::map<std::string, std::string>;
  // `want` lists the http, https and no_proxy values in that order; an empty string stands for a
  // variable that gave nothing.
  struct {
    const char* name;
    Env vars;
    ProxyEnvironment want;
  } cases[] = {
      {"nothing set", {}, {"", "", ""}},
      {"upper case wins",
       {{"HTTP_PROXY", "http://up:1"},
        {"http_proxy", "http://low:1"},
        {"HTTPS_PROXY", "http://UP:2"},
        {"https_proxy", "http://LOW:2"},
        {"NO_PROXY", "a"},
        {"no_proxy", "b"}},
       {"http://up:1", "http://UP:2", "a"}},
      {"empty upper case falls back",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}, {"NO_PROXY", ""}, {"no_proxy", "b"}},
       {"http://low:1", "", "b"}},
      {"lower case alone", {{"https_proxy", "http://p:3"}}, {"", "http://p:3", ""}},
      {"ALL_PROXY is not used",
       {{"ALL_PROXY", "http://all:1"}, {"all_proxy", "http://all:2"}},
       {"", "", ""}},
      {"CGI ignores HTTP_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}, {"HTTPS_PROXY", "http://s:1"}},
       {"", "http://s:1", ""}},
      {"CGI keeps http_proxy",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}, {"http_proxy", "http://ok:1"}},
       {"http://ok:1", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns nullptr for a missing name and "" for one set to nothing, so both ways of being
    // unset are exercised. The pointers lead into c.vars, which outlives the call.
    ProxyEnvironment got = ProxyEnvironment::From([&](const char* name) -> const char* {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    });
    // Compared field by field, since ProxyEnvironment defines no equality operator; a failure also
    // shows which variable went wrong.
    EXPECT_EQ(got.http_proxy, c.want.http_proxy);
    EXPECT_EQ(got.https_proxy, c.want.https_proxy);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

TEST(ProxyForTest, ChoosesPerRequest) {
  // Two different URLs, so that a result taken from the wrong variable is noticed.
  const std::string kHttp = "http://hp:3128", kHttps = "http://sp:3128";
  struct {
    std::string no_proxy;
    std::string scheme, host, port;
    std::string want;
  } cases[] = {
      // Scheme picks the variable; there is no fallback from one to the other.
      {"", "http", "example.com", "80", kHttp},
      {"", "https", "example.com", "443", kHttps},
      {"", "HTTP", "Example.COM", "80", kHttp},
      {"", "ftp", "example.com", "21", ""},
      // Localhost and loopback addresses never.
      {"", "http", "localhost", "80", ""},
      {"", "http", "LOCALHOST.", "80", ""},
      {"", "http", "127.0.0.1", "8080", ""},
      {"", "http", "127.200.3.4", "80", ""},
      {"", "http", "[::1]", "80", ""},
      {"", "http", "::1", "80", ""},
      {"", "http", "::ffff:127.0.0.1", "80", ""},
      {"", "http", "10.0.0.1", "80", kHttp},
      {"", "http", "localhost.example.com", "80", kHttp},
      // NO_PROXY entries.
      {"*", "http", "example.com", "80", ""},
      {" * ", "https", "example.com", "443", ""},
      {"example.com", "http", "example.com", "80", ""},
      {"example.com", "http", "www.example.com", "80", ""},
      {"example.com", "http", "badexample.com", "80", kHttp},
      {".example.com", "http", "example.com", "80", kHttp},
      {".example.com", "http", "a.b.example.com", "80", ""},
      {"*.example.com", "http", "example.com", "80", kHttp},
      {"*.example.com", "http", "www.example.com", "80", ""},
      {"EXAMPLE.com.", "http", "www.example.COM", "80", ""},
      {"example.com:8080", "http", "example.com", "80", kHttp},
      {"example.com:8080", "http", "example.com", "8080", ""},
      {"other.org, example.com", "http", "example.com", "80", ""},
      {",,other.org,,", "http", "example.com", "80", kHttp},
      {"10.1.2.3", "http", "10.1.2.3", "80", ""},
      {"10.1.2.3", "http", "10.1.2.4", "80", kHttp},
      {"10.1.2.3:80", "http", "10.1.2.3", "443", kHttp},
      {"10.0.0.0/8", "http", "10.200.1.1", "80", ""},
      {"10.0.0.0/8", "http", "11.0.0.1", "80", kHttp},
      {"192.168.1.0/23", "http", "192.168.0.255", "80", ""},
      {"192.168.1.0/23", "http", "192.168.2.0", "80", kHttp},
      {"0.0.0.0/0", "http", "8.8.8.8", "80", ""},
      {"fd00::/8", "http", "[fd12::1]", "80", ""},
      {"fd00::/8", "http", "[fe80::1]", "80", kHttp},
      {"2001:db8::1", "http", "[2001:db8::1]", "80", ""},
      {"[2001:db8::1]:8443", "https", "[2001:db8::1]", "8443", ""},
      {"[2001:db8::1]:8443", "https", "[2001:db8::1]", "443", kHttps},
      {"10.0.0.0/8", "http", "ten.example", "80", kHttp},  // a name is not matched against CIDRs
      {"10.0.0.0/33", "http", "10.0.0.1", "80", kHttp},    // malformed entries are skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_proxy + " | " + c.scheme + "://" + c.host + ":" + c.port);
    // Both proxies are set in every row, so an empty result comes from the scheme, the local-host
    // rule or NO_PROXY, not from a missing proxy.
    ProxyEnvironment env{kHttp, kHttps, c.no_proxy};
    EXPECT_EQ(ProxyFor(env, c.scheme, c.host, c.port), c.want);
  }
}

TEST(ProxyForTest, ProxyWithoutSchemeIsHttp) {
  ProxyEnvironment env{"proxy.corp:3128", " socks5h://s:1080 ", ""};
  EXPECT_EQ(ProxyFor(env, "http", "example.com", "80"), "http://proxy.corp:3128");
  EXPECT_EQ(ProxyFor(env, "https", "example.com", "443"), "socks5h://s:1080");
  // With all fields empty there is no proxy to return, whatever the host.
  EXPECT_EQ(ProxyFor(ProxyEnvironment{}, "http", "example.com", "80"), "");
}

}  // namespace
}  // namespace http
