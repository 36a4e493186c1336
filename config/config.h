// The configuration records and Load. Load reads one YAML file once at start-up; it supplies no
// defaults and validates nothing beyond the value forms of each field's type: a missing or null key
// leaves its field at the zero value, and the code that uses a setting decides what zero means.
// The password, the API key and the OAuth2 client secret and refresh token may be secret references
// (${VAR} or file://path), resolved by Load. CheckIMAPAuth is the one check beyond value forms:
// the settings that the chosen sign-in method needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/result.h"

namespace config {

// imap.oauth2: where and how the access token for XOAUTH2 and OAUTHBEARER is obtained, with the
// refresh-token grant (RFC 6749 section 6).
struct OAuth2Config {
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;  // empty for a public client (no secret is sent then)
  std::string RefreshToken;
  // The path when RefreshToken came from a file:// reference: a refresh token the endpoint
  // rotates is written back there. Set by Load, never read from the file.
  std::string RefreshTokenFile;
  std::string Scope;  // optional; sent as it is when not empty
};

struct IMAPConfig {
  std::string Server;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  // The sign-in method: empty or "password" (LOGIN), "xoauth2" or "oauthbearer" (AUTHENTICATE
  // with an OAuth2 access token).
  std::string Auth;
  OAuth2Config OAuth2;
  std::string MailboxIn;
  std::string DraftBox;
  std::string ProcessedBox;
  bool UseTLS = false;
  // A PEM file of certificates trusted for the IMAP connection besides the system's roots.
  std::string TLSCAFile;
  // The most message bytes (RFC822.SIZE) whose bodies one batch of a cycle fetches and holds;
  // zero means 32 MiB. A larger single message forms a batch alone.
  int64_t FetchBatchBytes = 0;
  // An IMAP command fails when the server sends nothing for this long; zero means 120 s.
  base::Duration CommandTimeout{0};
};

struct AIConfig {
  std::string OpenRouterAPIKey;
  std::string Model;
  float Temperature = 0;
  int64_t MaxTokens = 0;
  // Full URL of the chat-completions endpoint; empty means the OpenRouter endpoint.
  std::string APIURL;
  // Bounds one whole exchange with the endpoint; zero means 10 minutes.
  base::Duration Timeout{0};
  // The most replies generated per local day; zero (or negative) means no cap.
  int64_t MaxRepliesPerDay = 0;
  // The most replies generated at the same time; zero or negative means 1, more than 16 means 16
  // (with a warning at start-up).
  int64_t Concurrency = 0;
};

struct ContextConfig {
  std::vector<std::string> URLs;
  // The most decoded bytes (after gzip or deflate) one context page may have; zero or negative
  // means 5 MiB.
  int64_t MaxPageBytes = 0;
};

struct FiltersConfig {
  // Leave automated mail (lists, bounces, auto-replies, no-reply senders) unanswered and unread.
  bool SkipAutomated = false;
};

struct PollingConfig {
  base::Duration Interval{0};
};

struct LoggingConfig {
  std::string Level;
  std::string FilePath;
};

struct MetricsConfig {
  // A file replaced after every cycle with the service's counters in the Prometheus text format
  // (node_exporter's textfile collector); empty means no metrics.
  std::string Textfile;
};

struct Config {
  IMAPConfig IMAP;
  AIConfig AI;
  ContextConfig Context;
  FiltersConfig Filters;
  PollingConfig Polling;
  LoggingConfig Logging;
  MetricsConfig Metrics;
};

// A key of the file that names no setting: the file still loads and the key is ignored.
struct UnknownKey {
  std::string Key;  // its full dotted path as written: "imap.sever", or "metrix" for a section
  int Line = 0;     // 1-based line of the key
  // The full path of the closest known key when it is within edit distance 2 of `Key` (or
  // differs only in case); empty when none is.
  std::string DidYouMean;

  bool operator==(const UnknownKey&) const = default;
};

// Reads and decodes the file at `path`, then resolves the secret references. Errors: the file
// system's error for the file ("open x: No such file or directory"), the YAML reader's error
// (naming line and column; all conversion errors of the file together, each with its line, value
// and expected type), or the file system's error for a secret file. The keys that name no setting
// are appended to `unknown_keys` when given, in the order of the file; they are not logged here,
// since the logger is not yet set up when the file is read (see LogWarnings in warnings.h).
base::Result<Config> Load(const std::string& path, std::vector<UnknownKey>* unknown_keys = nullptr);

// The sign-in methods of imap.auth.
enum class IMAPAuth { kPassword, kXOAuth2, kOAuthBearer };

// The method imap.auth names (in any case). Error: "imap.auth: unknown method `x` (want password,
// xoauth2 or oauthbearer)".
base::Result<IMAPAuth> ParseIMAPAuth(const std::string& auth);

// The method, after checking that the settings it needs are there: imap.oauth2.token_url,
// client_id and refresh_token for the OAuth2 methods. Errors: ParseIMAPAuth's, or
// "imap.oauth2.token_url is required for imap.auth xoauth2" (the first missing setting).
base::Result<IMAPAuth> CheckIMAPAuth(const IMAPConfig& cfg);

}  // namespace config
