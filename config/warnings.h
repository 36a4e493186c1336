// The warnings about a loaded configuration that does not stop start-up: keys that name no
// setting (typos among them), and an IMAP password that would cross the network in plain text.
// The configuration is read before the logger is set up, so the entry point calls LogWarnings once
// logger::Init has applied the configured threshold and output. Stateless; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "config/config.h"

namespace config {

// Whether `host` (an imap.server value) names this machine: "localhost" in any case (with or
// without a final dot), an IPv4 address of 127.0.0.0/8, or ::1 (also in brackets, and as the
// IPv4-mapped form of a 127.0.0.0/8 address). Host names are not resolved.
bool IsLoopbackHost(std::string_view host);

// Logs the warning "Unknown configuration key" (fields key, line, and didYouMean when a known key
// is close) for each of `unknown_keys`, then "IMAP password will be sent unencrypted" (field
// server) when imap.use_tls is false and imap.server is set and not a loopback host.
void LogWarnings(const Config& cfg, const std::vector<UnknownKey>& unknown_keys);

}  // namespace config
