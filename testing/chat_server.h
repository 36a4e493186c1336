// A stand-in for a chat-completions endpoint (POST /api/v1/chat/completions) on 127.0.0.1, built
// on HttpServer. No model runs. Two modes:
// - scripted, for tests: the n-th request gets the n-th scripted Reply (status, body, delay,
//   stall, raw bytes); requests beyond the script get 500 "script exhausted";
// - stand-in, for the demo: a language question is answered with a name guessed from common
//   words (German, else English), a reply request with a short canned HTML text that quotes the
//   mail's Subject.
// Every request is recorded. Thread-safe; Stop (or the destructor) ends all connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "testing/http_server.h"

namespace testsupport {

inline constexpr std::string_view kChatPath = "/api/v1/chat/completions";

// {"id":"stand-in","object":"chat.completion","choices":[{"index":0,"message":{"role":
// "assistant","content":<content>},"finish_reason":"stop"}]}
std::string ChatAnswerBody(std::string_view content);
// A 200 reply with ChatAnswerBody(content), as application/json.
Reply ChatAnswer(std::string_view content);
// The same answer with "usage":{"prompt_tokens":<prompt>,"completion_tokens":<completion>,
// "total_tokens":<their sum>}, as OpenAI-compatible endpoints report what an exchange cost.
std::string ChatAnswerBody(std::string_view content, int64_t prompt, int64_t completion);
Reply ChatAnswer(std::string_view content, int64_t prompt, int64_t completion);

// The stand-in's answer text to one request body (the JSON of a chat completion).
std::string StandInAnswer(std::string_view request_body);

class ChatServer {
 public:
  static base::Result<std::unique_ptr<ChatServer>> StartScripted(std::vector<Reply> script);
  // `delay`: each answer waits this long first, like a model that takes its time (each
  // connection has its thread, so requests on several connections wait side by side).
  static base::Result<std::unique_ptr<ChatServer>> StartStandIn(
      std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // "http://127.0.0.1:<port>/api/v1/chat/completions"
  std::string url() const;
  uint16_t port() const { return server_->port(); }
  std::vector<RecordedRequest> requests() const { return server_->requests(); }
  // The bodies of all requests so far, in arrival order.
  std::vector<std::string> bodies() const;
  int connections() const { return server_->connections(); }
  void Stop() { server_->Stop(); }

 private:
  explicit ChatServer(std::unique_ptr<HttpServer> server) : server_(std::move(server)) {}

  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::vector<Reply> script_;  // guarded by mu_
  size_t next_ = 0;            // guarded by mu_
};

}  // namespace testsupport
