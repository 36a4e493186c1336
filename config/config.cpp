/*
 * Turns a YAML file into a Config in three steps: read the text, decode it, then replace secret
 * references by their values. Load passes four settings through ResolveSecret in turn and stops at
 * the first failure, so a caller gets either a fully resolved Config or one error. CheckIMAPAuth
 * is meant for a Config after that: it tests the resolved values, so a refresh token taken from an
 * unset variable counts as missing.
 */
#include "config/config.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "config/decode.h"
#include "internal/base/ascii.h"
#include "internal/base/file.h"
#include "internal/base/unicode.h"
#include "internal/logger/logger.h"

namespace config {
namespace {

// The event texts of one secret setting.
struct SecretEvents {
  std::string_view from_env;
  std::string_view file_failed;
  std::string_view from_file;
};

// The texts stand in the field order of SecretEvents; swapped ones would still compile and log a
// failure as a success.
constexpr SecretEvents kPasswordEvents{"Resolved IMAP password from environment",
                                       "Failed to read IMAP password from file",
                                       "Read IMAP password from file"};
constexpr SecretEvents kAPIKeyEvents{"Resolved OpenRouter API key from environment",
                                     "Failed to read OpenRouter API key from file",
                                     "Read OpenRouter API key from file"};
constexpr SecretEvents kClientSecretEvents{"Resolved OAuth2 client secret from environment",
                                           "Failed to read OAuth2 client secret from file",
                                           "Read OAuth2 client secret from file"};
constexpr SecretEvents kRefreshTokenEvents{"Resolved OAuth2 refresh token from environment",
                                           "Failed to read OAuth2 refresh token from file",
                                           "Read OAuth2 refresh token from file"};

// The whole file without leading and trailing Unicode white space: secret files usually end with a
// line feed, and ones pasted from documents or web pages may carry no-break spaces.
base::Result<std::string> readFileContent(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return content.error();
  // White space inside the content stays, and a file of nothing but white space gives an empty
  // secret, not an error.
  return std::string(base::TrimUnicodeSpace(*content));
}

// An environment variable's value; unset (or a name no environment can hold) is empty text.
std::string EnvValue(const std::string& name) {
  // getenv reads the name only up to a NUL, so without this test a name with one inside could
  // fetch the value of a different variable.
  if (name.find('\0') != std::string::npos || name.find('=') != std::string::npos) return {};
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// Replaces a ${VAR} or file://path reference by what it names. The resolved value is not looked at
// again, so a secret that itself looks like a reference can be supplied this way. Events carry the
// variable's name or the file's path, never the value. `file_path`, when given, receives the path
// of a file:// reference (and is cleared otherwise).
base::Status ResolveSecret(std::string& value, const SecretEvents& events,
                           std::string* file_path = nullptr) {
  // Comes before every return, so a path from an earlier value can't survive a plain value, a
  // variable or a failed read.
  if (file_path != nullptr) file_path->clear();
  if (value.size() >= 2 && value.starts_with("${") && value.ends_with("}")) {
    // "${ABC}" has 6 characters, so 3 are taken from index 2: "ABC". A match has at least 3
    // characters, since one brace can't be both the opening and the closing one, and the
    // subtraction can't wrap.
    std::string name = value.substr(2, value.size() - 3);  // "${}" names the empty name
    // An unset variable empties the setting and still counts as success; only a file reference can
    // fail.
    value = EnvValue(name);
    logger::WithField("envVar", name).Debug(events.from_env);
    return base::Ok();
  }
  constexpr std::string_view kFileScheme = "file://";
  if (value.starts_with(kFileScheme)) {
    std::string path = value.substr(kFileScheme.size());
    auto content = readFileContent(path);
    if (!content) {
      logger::WithError(content.error()).Error(events.file_failed);
      return content.error();
    }
    value = std::move(*content);
    logger::WithField("path", path).Debug(events.from_file);
    // The path is moved from last, because the log call above still needs it.
    if (file_path != nullptr) *file_path = std::move(path);
  }
  return base::Ok();
}

}  // namespace

base::Result<Config> Load(const std::string& path, std::vector<UnknownKey>* unknown_keys) {
  logger::WithField("path", path).Debug("Loading configuration file");
  auto data = base::ReadFile(path);
  if (!data) {
    logger::WithError(data.error()).Error("Failed to read configuration file");
    return data.error();
  }
  logger::WithField("bytes", data->size()).Debug("Read configuration file");

  // Keys appended here stay in the caller's list even when a secret fails to resolve later.
  auto decoded = DecodeConfig(*data, unknown_keys);
  if (!decoded) {
    logger::WithError(decoded.error()).Error("Failed to parse YAML configuration");
    return decoded.error();
  }
  Config cfg = std::move(*decoded);

  if (auto st = ResolveSecret(cfg.IMAP.Password, kPasswordEvents); !st) return st.error();
  if (auto st = ResolveSecret(cfg.AI.OpenRouterAPIKey, kAPIKeyEvents); !st) return st.error();
  // The OAuth2 secrets are resolved whatever sign-in method is set, so an unreadable token file
  // fails the load even with password sign-in.
  OAuth2Config& oauth2 = cfg.IMAP.OAuth2;
  if (auto st = ResolveSecret(oauth2.ClientSecret, kClientSecretEvents); !st) return st.error();
  if (auto st = ResolveSecret(oauth2.RefreshToken, kRefreshTokenEvents, &oauth2.RefreshTokenFile);
      !st) {
    return st.error();
  }

  // None of the four resolved secrets is listed; a field added here appears in the debug log in
  // plain text.
  logger::WithFields({
                         {"imapServer", cfg.IMAP.Server},
                         {"imapPort", cfg.IMAP.Port},
                         {"imapUsername", cfg.IMAP.Username},
                         {"imapMailboxIn", cfg.IMAP.MailboxIn},
                         {"imapDraftBox", cfg.IMAP.DraftBox},
                         {"imapUseTLS", cfg.IMAP.UseTLS},
                         {"imapAuth", cfg.IMAP.Auth},
                         {"imapOAuth2TokenURL", cfg.IMAP.OAuth2.TokenURL},
                         {"aiModel", cfg.AI.Model},
                         {"aiTemperature", cfg.AI.Temperature},
                         {"aiMaxTokens", cfg.AI.MaxTokens},
                         {"aiMaxRepliesPerDay", cfg.AI.MaxRepliesPerDay},
                         {"aiConcurrency", cfg.AI.Concurrency},
                         {"contextUrlCount", cfg.Context.URLs.size()},
                         {"filtersSkipAutomated", cfg.Filters.SkipAutomated},
                         {"pollingInterval", cfg.Polling.Interval},
                         {"loggingLevel", cfg.Logging.Level},
                         {"loggingFilePath", cfg.Logging.FilePath},
                         {"metricsTextfile", cfg.Metrics.Textfile},
                     })
      .Debug("Configuration loaded successfully");
  return cfg;
}

// "XOAuth2" is folded to "xoauth2" and matches. The error quotes the text as configured, so the
// user can find it in the file.
base::Result<IMAPAuth> ParseIMAPAuth(const std::string& auth) {
  const std::string lower = base::AsciiLower(auth);
  if (lower.empty() || lower == "password") return IMAPAuth::kPassword;
  if (lower == "xoauth2") return IMAPAuth::kXOAuth2;
  if (lower == "oauthbearer") return IMAPAuth::kOAuthBearer;
  return base::Error{"imap.auth: unknown method `" + auth +
                     "` (want password, xoauth2 or oauthbearer)"};
}

base::Result<IMAPAuth> CheckIMAPAuth(const IMAPConfig& cfg) {
  base::Result<IMAPAuth> method = ParseIMAPAuth(cfg.Auth);
  // An unknown method and password sign-in both leave here; an empty password is not reported.
  if (!method || *method == IMAPAuth::kPassword) return method;
  // The order decides which missing setting is named first. The client secret is absent because a
  // public client has none. Pointers into cfg avoid copying the token.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"imap.oauth2.token_url", &cfg.OAuth2.TokenURL},
      {"imap.oauth2.client_id", &cfg.OAuth2.ClientID},
      {"imap.oauth2.refresh_token", &cfg.OAuth2.RefreshToken},
  };
  // With the token URL set but client ID and refresh token empty, the error names only
  // imap.oauth2.client_id.
  for (const auto& [name, value] : required) {
    if (value->empty()) {
      return base::Error{std::string(name) + " is required for imap.auth " +
                         base::AsciiLower(cfg.Auth)};
    }
  }
  return method;
}

}  // namespace config
