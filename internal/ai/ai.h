// AI: the reply generator. It holds a copy of the AI settings and its own HTTP client (one
// connection reused across calls) and talks to a chat-completions endpoint (OpenRouter unless
// ai.api_url names another). Made once at start-up and used by the processing task only, one
// call at a time; it takes no lock. Failures are values with fixed texts; the API key never
// appears in a log event or an error.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/ai/json_writer.h"
#include "internal/base/result.h"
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

class AI {
 public:
  // A copy of `cfg` and a new HTTP client. curl_global_init must have run.
  static std::unique_ptr<AI> New(const config::AIConfig& cfg);

  // Detects the language of `emailContent` (a message as retrieved), then asks for a raw-HTML
  // reply in that language grounded in `contextContent`, and returns the answer unchanged.
  // The model sees the prepared content of the mail (mail/prepared_content.h). Errors:
  // "language detection failed: %v" (no reply request is then made), or an error of
  // makeAPIRequest unchanged.
  base::Result<std::string> GenerateReply(std::string_view emailContent,
                                          const ContextMap& contextContent);

 private:
  friend struct AITestPeer;

  explicit AI(const config::AIConfig& cfg);

  // Up to 3 attempts, no pause between them; returns the first choice's content as received.
  // Errors: the JSON writer's error or the request-creation error unchanged (no retry), or
  // "failed after 3 attempts, last error: %v".
  base::Result<std::string> makeAPIRequest(const std::vector<Message>& messages);

  // `emailContent` is the mail as retrieved (its length is logged), `prepared` what the model
  // is shown of it. Error: "language detection failed: %v".
  base::Result<std::string> detectLanguage(std::string_view emailContent,
                                           std::string_view prepared);

  config::AIConfig config_;
  http::Client client_;
};

}  // namespace ai
