// AI: the reply generator. It holds a copy of the AI settings and its own HTTP clients (each a
// connection reused across calls) and talks to a chat-completions endpoint (OpenRouter unless
// ai.api_url names another). Made once at start-up; GenerateReply may be called from several
// threads at once (the cycle's generation workers): each call borrows an HTTP client that no other
// call uses meanwhile, made when none is free, and returns it for the next call. Failures are
// values with fixed texts; the API key never appears in a log event or an error.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/ai/json_writer.h"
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

 private:
  friend struct AITestPeer;

  AI(const config::AIConfig& cfg, Pacing pacing);

  // Up to 3 attempts; returns the first choice's content as received. After no response, 429 or
  // a 5xx the next attempt waits: the answer's Retry-After (seconds or a date) when it has one
  // of at most kMaxRetryAfter, else kRetryPauses. A longer Retry-After ends the attempts at once
  // with that answer's error: the message waits for the next cycle. Other failures (another
  // status, an answer that cannot be decoded or is empty) are retried without a pause.
  // Errors: the JSON writer's error or the request-creation error unchanged (no retry), the
  // last error unchanged after a Retry-After beyond the limit, "interrupted by shutdown, last
  // error: %v" (kind kClosed) when shutdown ends a pause, or "failed after 3 attempts, last
  // error: %v".
  base::Result<std::string> makeAPIRequest(const std::vector<Message>& messages);

  // `emailContent` is the mail as retrieved (its length is logged), `prepared` what the model
  // is shown of it; the question carries its first kDetectionChars characters. Error:
  // "language detection failed: %v".
  base::Result<std::string> detectLanguage(std::string_view emailContent,
                                           std::string_view prepared);

  // An HTTP client for one exchange: an idle one, else a new one. Returned by giveBack.
  std::unique_ptr<http::Client> borrowClient();
  void giveBack(std::unique_ptr<http::Client> client);

  const config::AIConfig config_;
  const Pacing pacing_;
  std::mutex clients_mu_;
  // Clients not in use; at most as many as calls ever ran at once. Guarded by clients_mu_.
  std::vector<std::unique_ptr<http::Client>> idle_clients_;
};

}  // namespace ai
