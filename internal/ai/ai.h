// AI: the reply generator. It holds a copy of the AI settings and its own HTTP clients (each a
// connection reused across calls) and talks to a chat-completions endpoint (OpenRouter unless
// ai.api_url names another). Made once at start-up; GenerateReply may be called from several
// threads at once (the cycle's generation workers): each call borrows an HTTP client that no other
// call uses meanwhile, made when none is free, and returns it for the next call. Failures are
// values with fixed texts; the API key never appears in a log event or an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/ai/json_writer.h"
#include "internal/ai/response_reader.h"
#include "internal/base/duration.h"
#include "internal/base/result.h"
#include "internal/base/stop_signal.h"
#include "internal/http/client.h"

namespace ai {

// Context page URL (as configured) to its extracted text. Its order means nothing.
using ContextMap = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultAPIURL = "https://openrouter.ai/api/v1/chat/completions";
// Bounds on one exchange: the whole of it (ai.timeout zero), its connection set-up, and the
// answer body that is read.
inline constexpr base::Duration kDefaultTimeout = std::chrono::minutes(10);
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;
inline constexpr int kMaxAttempts = 3;
// The pauses before the second and the third attempt when the service is overloaded or
// unreachable and names no wait of its own, and the longest Retry-After that is waited for.
inline constexpr base::Duration kRetryPauses[kMaxAttempts - 1] = {std::chrono::seconds(1),
                                                                  std::chrono::seconds(2)};
inline constexpr base::Duration kMaxRetryAfter = std::chrono::seconds(60);
// The language question carries at most this many characters of the prepared content: the start
// of a mail tells its language, and a large mail would otherwise be paid for twice.
inline constexpr std::size_t kDetectionChars = 4096;

// How makeAPIRequest pauses between attempts: the seam between its retry rules and real time.
struct Pacing {
  // Waits `d`; returns true when shutdown has begun, which ends the wait at once.
  std::function<bool(base::Duration)> wait;
  // The wall clock, against which a Retry-After date is measured.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The real pacing: waits on `stop` and reads the system clock. `stop` must outlive every AI made
// with it.
Pacing StopPacing(base::StopSignal& stop);

// What an AI asked of its endpoint since it was made, for the service's metrics.
struct Counters {
  int64_t attempts = 0;         // requests sent: every attempt of every call
  int64_t failed_attempts = 0;  // attempts that gave no answer to use (see makeAPIRequest)
  // The token counts the answers' "usage" reported, of every answer with status 200 that could
  // be decoded (an empty one too: the tokens were spent). 0 for answers without usage.
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

class AI {
 public:
  // A copy of `cfg` and a new HTTP client; `pacing` (both functions set) times the pauses
  // between attempts. curl_global_init must have run.
  static std::unique_ptr<AI> New(const config::AIConfig& cfg, Pacing pacing);

  // Detects the language of `emailContent` (a message as retrieved), then asks for a raw-HTML
  // reply in that language grounded in `contextContent`, and returns the answer unchanged.
  // The model sees the prepared content of the mail (mail/prepared_content.h): the reply request
  // all of it, the language question its first kDetectionChars characters. Errors:
  // "language detection failed: %v" (no reply request is then made), or an error of
  // makeAPIRequest unchanged.
  base::Result<std::string> GenerateReply(std::string_view emailContent,
                                          const ContextMap& contextContent);

  // One short exchange to see that the endpoint answers: `prompt` as the only (user) message and
  // at most `max_tokens` tokens, with the configured URL, key, model and time limit, and a single
  // attempt, so that the caller sees the endpoint as it is rather than after retries. Returns the
  // answer's text; errors as makeAPIRequest's for one attempt ("OpenRouter API returned status
  // code: 401", the HTTP client's error, "empty response received", ...).
  base::Result<std::string> Probe(std::string_view prompt, int64_t max_tokens);

  // Totals since New, as they stand; any thread.
  Counters counters() const {
    std::lock_guard lock(counters_mu_);
    return counters_;
  }

 private:
  friend struct AITestPeer;

  AI(const config::AIConfig& cfg, Pacing pacing);

  // Up to `attempts` (at most kMaxAttempts; 3 unless Probe) attempts, each asking for
  // `max_tokens` (ai.max_tokens when not given); returns the first choice's content as received.
  // After no response, 429 or a 5xx the next attempt waits: the answer's Retry-After (seconds or a
  // date) when it has one of at most kMaxRetryAfter, else kRetryPauses. A longer Retry-After ends
  // the attempts at once with that answer's error: the message waits for the next cycle. Other
  // failures (another status, an answer that cannot be decoded or is empty) are retried without a
  // pause. Errors: the JSON writer's error or the request-creation error unchanged (no retry), the
  // last error unchanged after a Retry-After beyond the limit, "interrupted by shutdown, last
  // error: %v" (kind kClosed) when shutdown ends a pause, or "failed after 3 attempts, last
  // error: %v" (the attempt's own error when there was only one). Each attempt that sends a
  // request counts in counters(); an answer that reports usage is logged as the debug event
  // "Model usage" (promptTokens, completionTokens).
  base::Result<std::string> makeAPIRequest(const std::vector<Message>& messages,
                                           int attempts = kMaxAttempts,
                                           std::optional<int64_t> max_tokens = std::nullopt);

  // `emailContent` is the mail as retrieved (its length is logged), `prepared` what the model
  // is shown of it; the question carries its first kDetectionChars characters. Error:
  // "language detection failed: %v".
  base::Result<std::string> detectLanguage(std::string_view emailContent,
                                           std::string_view prepared);

  // Logs the debug event "Model usage" for an answer that reports `usage`, and adds it up.
  void CountUsage(const std::optional<TokenUsage>& usage);
  // Changes the counts under their lock.
  template <typename Change>
  void count(Change change) {
    std::lock_guard lock(counters_mu_);
    change(counters_);
  }

  // An HTTP client for one exchange: an idle one, else a new one. Returned by giveBack.
  std::unique_ptr<http::Client> borrowClient();
  void giveBack(std::unique_ptr<http::Client> client);

  const config::AIConfig config_;
  const Pacing pacing_;
  std::mutex clients_mu_;
  // Clients not in use; at most as many as calls ever ran at once. Guarded by clients_mu_.
  std::vector<std::unique_ptr<http::Client>> idle_clients_;
  // Calls run on several threads at once (ai.concurrency): the counts are kept under a lock.
  mutable std::mutex counters_mu_;
  Counters counters_;  // guarded by counters_mu_
};

}  // namespace ai
