/*
 * Judges a host by its text alone, trying the name, then IPv4, then IPv6, and logs the unknown
 * keys in their given order before the password warning.
 */
#include "config/warnings.h"

#include <arpa/inet.h>

#include <string>

#include "internal/base/ascii.h"
#include "internal/logger/logger.h"

namespace config {

bool IsLoopbackHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (base::EqualsIgnoreCase(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  // Brackets belong to IPv6 literals only.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string text(host);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

void LogWarnings(const Config& cfg, const std::vector<UnknownKey>& unknown_keys) {
  for (const UnknownKey& k : unknown_keys) {
    logger::LogFields fields{{"key", k.Key}, {"line", k.Line}};
    if (!k.DidYouMean.empty()) fields.emplace("didYouMean", k.DidYouMean);
    logger::WithFields(std::move(fields)).Warn("Unknown configuration key");
  }
  if (!cfg.IMAP.UseTLS && !cfg.IMAP.Server.empty() && !IsLoopbackHost(cfg.IMAP.Server)) {
    logger::WithField("server", cfg.IMAP.Server).Warn("IMAP password will be sent unencrypted");
  }
}

}  // namespace config
