#include "internal/ai/ai.h"

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "internal/ai/prompts.h"
#include "internal/ai/response_reader.h"
#include "internal/base/progress.h"
#include "internal/base/unicode.h"
#include "internal/http/retry_after.h"
#include "internal/logger/logger.h"
#include "internal/mail/prepared_content.h"

namespace ai {
namespace {

http::Options ClientOptions(const config::AIConfig& cfg) {
  http::Options options;
  // A server that accepts the connection and never answers would otherwise hold the processing
  // task for good; the limit covers the whole exchange, the answer body included.
  const base::Duration timeout =
      cfg.Timeout > base::Duration::zero() ? cfg.Timeout : kDefaultTimeout;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (options.timeout.count() == 0) options.timeout = std::chrono::milliseconds(1);
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
  options.max_body_bytes = kMaxAnswerBytes;
  return options;
}

// The request is refused before anything is sent when the endpoint's URL cannot be used at all,
// as no attempt could succeed. The URL itself is left out of the text: a configured one may
// carry credentials.
base::Result<http::Request> NewRequest(const std::string& url, std::string body) {
  CURLU* u = curl_url();
  if (u == nullptr) return base::Error{"invalid API URL: out of memory"};
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::Error{std::string("invalid API URL: ") + curl_url_strerror(rc)};
  if (scheme != "http" && scheme != "https") {
    return base::Error{"invalid API URL: unsupported protocol scheme \"" + scheme + "\""};
  }
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  return request;
}

// What follows a failed attempt.
struct NextStep {
  base::Duration wait{0};  // before the next attempt
  bool defer = false;      // no further attempt in this call: the server asked for a long wait
  base::Duration retry_after{0};  // what it asked for, when `defer`
};

// An overloaded or unreachable service is given time before it is asked again: 429 (RFC 6585 4)
// and 503 (RFC 9110 15.6.4) may say how long in Retry-After, and any other 5xx is as likely to
// pass with time. `head` is the answer, nullptr when none came; `attempt` the one that failed
// (1 or 2).
NextStep PoliteStep(int attempt, const http::Response* head,
                    std::chrono::system_clock::time_point now) {
  NextStep step{kRetryPauses[attempt - 1]};
  if (head == nullptr) return step;
  std::optional<base::Duration> asked = http::RetryAfter(head->Header("Retry-After"), now);
  if (!asked) return step;
  if (*asked > kMaxRetryAfter) return {base::Duration::zero(), true, *asked};
  step.wait = *asked;
  return step;
}

bool IsOverloaded(long status) { return status == 429 || (status >= 500 && status <= 599); }

}  // namespace

Pacing StopPacing(base::StopSignal& stop) {
  return {[&stop](base::Duration d) { return stop.Wait(d); },
          [] { return std::chrono::system_clock::now(); }};
}

AI::AI(const config::AIConfig& cfg, Pacing pacing) : config_(cfg), pacing_(std::move(pacing)) {
  idle_clients_.push_back(std::make_unique<http::Client>(ClientOptions(cfg)));
}

std::unique_ptr<http::Client> AI::borrowClient() {
  {
    std::lock_guard lock(clients_mu_);
    if (!idle_clients_.empty()) {
      std::unique_ptr<http::Client> client = std::move(idle_clients_.back());
      idle_clients_.pop_back();
      return client;
    }
  }
  return std::make_unique<http::Client>(ClientOptions(config_));
}

void AI::giveBack(std::unique_ptr<http::Client> client) {
  std::lock_guard lock(clients_mu_);
  idle_clients_.push_back(std::move(client));
}

std::unique_ptr<AI> AI::New(const config::AIConfig& cfg, Pacing pacing) {
  return std::unique_ptr<AI>(new AI(cfg, std::move(pacing)));
}

base::Result<std::string> AI::makeAPIRequest(const std::vector<Message>& messages, int attempts,
                                             std::optional<int64_t> max_tokens) {
  const std::string url = config_.APIURL.empty() ? std::string(kDefaultAPIURL) : config_.APIURL;
  base::Error lastErr{""};
  // The request and its JSON text are the same for every attempt: built and written once.
  const OpenRouterRequest reqBody{config_.Model, messages, config_.Temperature,
                                  max_tokens.value_or(config_.MaxTokens)};
  std::optional<std::string> jsonData;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    base::RecordProgress();  // each attempt is bounded by the exchange limit
    logger::WithField("attempt", attempt).Debug("Making API request attempt");
    logger::WithFields({{"model", reqBody.Model},
                        {"temperature", reqBody.Temperature},
                        {"maxTokens", reqBody.MaxTokens}})
        .Debug("Prepared API request");
    if (!jsonData) {
      base::Result<std::string> written = MarshalRequest(reqBody);
      if (!written) {
        logger::WithError(written.error()).Error("Failed to marshal request body");
        return written.error();
      }
      jsonData = std::move(*written);
    }
    base::Result<http::Request> request = NewRequest(url, *jsonData);
    if (!request) {
      logger::WithError(request.error()).Error("Failed to create HTTP request");
      return request.error();
    }
    request->headers = {{"Content-Type", "application/json"}};
    // Only for the endpoint's own scheme, host and port: a redirect elsewhere goes without it,
    // and one from https to http is refused (client.h).
    request->credentials = {{"Authorization", "Bearer " + config_.OpenRouterAPIKey}};

    count([](Counters& c) { ++c.attempts; });
    // A status other than 200 is decided on the header block alone: its body is never read.
    std::unique_ptr<http::Client> client = borrowClient();
    base::Result<http::Response> resp = client->Do(*request, [](const http::Response& head) {
      return head.status == 200 ? http::BodyAction::kRead : http::BodyAction::kSkip;
    });
    giveBack(std::move(client));
    const bool last = attempt == attempts;
    NextStep step;
    // The event of a failed attempt names the pause before the next one; when no attempt
    // follows (the last one, or the attempts end early) it has none.
    auto event = [&last, &step](logger::LogFields fields) {
      if (!last && !step.defer) fields.emplace("retryIn", step.wait);
      return logger::WithFields(fields);
    };
    if (!resp) {
      // No response, or one whose body broke off, ran past the time limit or past
      // kMaxAnswerBytes: the exchange itself failed.
      lastErr = resp.error();
      if (!last) step = PoliteStep(attempt, nullptr, pacing_.now());
      event({{"error", lastErr}, {"attempt", attempt}}).Debug("API request failed, will retry");
    } else if (resp->status != 200) {
      if (!last && IsOverloaded(resp->status)) step = PoliteStep(attempt, &*resp, pacing_.now());
      lastErr = base::Error{"OpenRouter API returned status code: " + std::to_string(resp->status)};
      event({{"statusCode", resp->status}, {"attempt", attempt}})
          .Debug("API returned non-200 status code");
      if (step.defer) {
        count([](Counters& c) { ++c.failed_attempts; });
        // Waiting that long would hold every other message of the cycle; this one waits for
        // the next cycle instead.
        logger::WithFields({{"retryAfter", step.retry_after}, {"attempt", attempt}})
            .Debug("API asked to retry later than the longest wait, leaving it to the next cycle");
        return lastErr;
      }
    } else if (base::Result<OpenRouterResponse> decoded = DecodeResponse(resp->body); !decoded) {
      lastErr = decoded.error();
      event({{"error", lastErr}, {"attempt", attempt}}).Debug("Failed to decode API response");
    } else if (CountUsage(decoded->Usage);
               decoded->ChoiceCount > 0 && !decoded->FirstContent.empty()) {
      logger::WithFields({{"attempt", attempt}, {"responseLength", decoded->FirstContent.size()}})
          .Debug("Successfully generated AI reply");
      return std::move(decoded->FirstContent);
    } else {
      event({{"attempt", attempt}}).Debug("Received empty response from API");
      lastErr = base::Error{"empty response received"};
    }
    count([](Counters& c) { ++c.failed_attempts; });
    // The exchange and the pause are each bounded on their own (the exchange limit,
    // kMaxRetryAfter); the watchdog's allowance covers either, not both together.
    base::RecordProgress();
    if (step.wait > base::Duration::zero() && pacing_.wait(step.wait)) {
      logger::WithFields({{"attempt", attempt}, {"lastError", lastErr}})
          .Debug("API retry wait ended by shutdown");
      return base::MakeError(base::ErrorKind::kClosed,
                             "interrupted by shutdown, last error: " + lastErr.message);
    }
  }
  if (attempts == 1) return lastErr;  // a single try: its own error says it all
  logger::WithFields({{"maxRetries", kMaxAttempts}, {"lastError", lastErr}})
      .Error("Failed to generate AI reply after all attempts");
  return base::Error{"failed after " + std::to_string(kMaxAttempts) +
                     " attempts, last error: " + lastErr.message};
}

void AI::CountUsage(const std::optional<TokenUsage>& usage) {
  if (!usage) return;
  logger::WithFields(
      {{"promptTokens", usage->PromptTokens}, {"completionTokens", usage->CompletionTokens}})
      .Debug("Model usage");
  // Saturating: an endpoint may report any count up to 2^63 - 1.
  const auto add = [](int64_t& total, int64_t n) {
    total = n > INT64_MAX - total ? INT64_MAX : total + n;
  };
  count([&](Counters& c) {
    add(c.prompt_tokens, usage->PromptTokens);
    add(c.completion_tokens, usage->CompletionTokens);
  });
}

base::Result<std::string> AI::detectLanguage(std::string_view emailContent,
                                             std::string_view prepared) {
  logger::WithField("emailContentLength", emailContent.size()).Debug("Starting language detection");
  std::vector<Message> messages{
      {"system", std::string(kDetectionPrompt)},
      {"user", DetectionUserMessage(base::Utf8Prefix(prepared, kDetectionChars))}};
  base::Result<std::string> response = makeAPIRequest(messages);
  if (!response) return base::Wrap("language detection failed", response.error());
  logger::WithField("detectedLanguage", *response).Debug("Language detection completed");
  return std::move(*response);
}

base::Result<std::string> AI::GenerateReply(std::string_view emailContent,
                                            const ContextMap& contextContent) {
  logger::WithFields(
      {{"emailContentLength", emailContent.size()}, {"contextUrls", contextContent.size()}})
      .Debug("Starting AI reply generation");
  // The model reads the mail as a person would, not its encoded attachments: a large one would
  // make the request too big for the endpoint, and the unanswered mail would come back every
  // cycle.
  const std::string prepared = mail::PrepareEmailContent(emailContent);
  logger::WithFields({{"originalLength", emailContent.size()}, {"preparedLength", prepared.size()}})
      .Debug("Prepared email content for model");

  base::Result<std::string> lang = detectLanguage(emailContent, prepared);
  if (!lang) return lang.error();

  std::string context;
  for (const auto& [url, text] : contextContent) {
    context += ContextSection(url, text);
    logger::WithFields({{"url", url}, {"contentLength", text.size()}})
        .Debug("Added context from URL");
  }
  std::string systemMsg = ReplySystemMessage(*lang);
  logger::WithField("systemprompt", systemMsg).Debug("Generating system prompt");
  std::vector<Message> messages{{"system", std::move(systemMsg)},
                                {"user", ReplyUserMessage(context, prepared)}};
  return makeAPIRequest(messages);
}

base::Result<std::string> AI::Probe(std::string_view prompt, int64_t max_tokens) {
  logger::WithField("maxTokens", max_tokens).Debug("Sending probe request");
  return makeAPIRequest({{"user", std::string(prompt)}}, /*attempts=*/1, max_tokens);
}

}  // namespace ai
