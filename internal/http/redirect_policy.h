// The credential rule for redirects, private to the http library: credentials go only to the
// origin (scheme, host, port) they were given for, and a request that carries credentials never
// follows a redirect that leaves TLS. Pure; safe from any thread.
#pragma once

#include <string>

namespace http {

// Scheme and host in lower case; the port always present (the scheme's default when the URL has
// none), so that http://h/ and http://h:80/ are one origin.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const Origin&) const = default;
};

enum class RedirectVerdict {
  kKeepCredentials,  // the target is the credentials' origin
  kDropCredentials,  // another origin: follow without them
  kRefuse,           // https to http for a request with credentials: do not follow
};

// What a redirect from `from` to `to` does with a request whose credentials belong to `home`.
// `credentialed`: the request was made with credentials (whether or not they are still attached
// after an earlier hop): leaving TLS would expose its body and answers, so such a request never
// goes from https to http.
RedirectVerdict JudgeRedirect(const Origin& home, const Origin& from, const Origin& to,
                              bool credentialed);

}  // namespace http
