/*
 * Drives AI against a local scripted HTTP server and checks both ends: the requests that arrive
 * there, and the result, log events, pauses and counters that come back. The fixture supplies the
 * settings, a fixed clock and a pacing that records pauses, so retry rules run without real waits.
 * A test starts its server first, because the settings take its URL, then makes the AI and calls
 * it through the public methods or, for the private ones, through a friend. Retry outcomes form
 * one table; the later tests take up shutdown, limits, detection, prepared mail and concurrent
 * calls.
 */
#include "internal/ai/ai.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "internal/ai/prompts.h"
#include "internal/base/unicode.h"
#include "internal/logger/format.h"
#include "internal/logger/logger.h"
#include "internal/mail/prepared_content.h"
#include "testing/chat_server.h"
#include "testing/curl_environment.h"
#include "testing/log_capture.h"

namespace ai {

// AI names this struct as a friend, which opens its private methods to the tests. The name and the
// namespace ai must match that declaration, so it stands outside the unnamed namespace.
struct AITestPeer {
  static base::Result<std::string> makeAPIRequest(AI& ai, const std::vector<Message>& messages) {
    // The default arguments apply: three attempts and the configured token limit. The
    // single-attempt path is reached through Probe instead.
    return ai.makeAPIRequest(messages);
  }
  static base::Result<std::string> detectLanguage(AI& ai, std::string_view content) {
    // One text stands for both the retrieved mail and its prepared form, so PrepareEmailContent is
    // bypassed and the question carries exactly what the test passes, up to kDetectionChars.
    return ai.detectLanguage(content, content);
  }
};

namespace {

using testsupport::ChatAnswer;
using testsupport::ChatServer;
using testsupport::Reply;

// A distinctive text that the tests expect in the Authorization header and search for in logs and
// errors, where it must not turn up.
constexpr std::string_view kKey = "sk-or-v1-SECRET-do-not-log";

using testsupport::LogCapture;

// Gives the "messages" array of the received bodies in the server's order, so [1][0] is the first
// message of the second request. A body that is not JSON makes parse throw, which fails the test.
std::vector<nlohmann::json> Conversations(const ChatServer& server) {
  std::vector<nlohmann::json> out;
  for (const std::string& body : server.bodies())
    out.push_back(nlohmann::json::parse(body)["messages"]);
  return out;
}

// googletest builds a new fixture for each test, so server, recorded pauses and clock do not leak
// between tests. Within one test they persist, which matters to those that loop over cases.
class AITest : public ::testing::Test {
 protected:
  // May be called again in the same test: the new server is started before the old one is
  // destroyed by the assignment. ASSERT_TRUE leaves this helper only, not the calling test, and
  // requires the void return type.
  void StartServer(std::vector<Reply> script) {
    auto server = ChatServer::StartScripted(std::move(script));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }

  config::AIConfig Config() const {
    config::AIConfig cfg;
    cfg.OpenRouterAPIKey = std::string(kKey);
    cfg.Model = "test/model";
    cfg.Temperature = 0.7f;
    cfg.MaxTokens = 500;
    // An empty URL makes makeAPIRequest fall back to kDefaultAPIURL, the public endpoint. A test
    // without a server in server_ must therefore set APIURL itself before it calls the AI.
    cfg.APIURL = server_ ? server_->url() : "";
    // Ample for a local answer, yet it ends a test whose server stalls. The test of time limits
    // lowers it.
    cfg.Timeout = std::chrono::seconds(20);
    return cfg;
  }

  // An AI whose pauses are recorded in `waits_` instead of waited; a wait reports shutdown when
  // `stop_on_wait_` is set.
  std::unique_ptr<AI> NewAI(const config::AIConfig& cfg) {
    // Both functions capture the fixture, so the AI must not outlive it. The push_back takes no
    // lock: an AI made here is for calls from one thread at a time.
    return AI::New(cfg, Pacing{[this](base::Duration d) {
                                 waits_.push_back(d);
                                 return stop_on_wait_;
                               },
                               [this] { return now_; }});
  }

  std::unique_ptr<ChatServer> server_;
  // A pause of zero leaves no entry here, because makeAPIRequest calls the wait function only for
  // a positive duration. Immediate retries show up in the events as "0s" instead.
  std::vector<base::Duration> waits_;
  // When true, the first positive pause is recorded and then reported as ended by shutdown,
  // without any stop signal or second thread.
  bool stop_on_wait_ = false;
  // Fixed so that a Retry-After date gives an exact pause: 14:00:05 on this day is 5 seconds
  // ahead, whatever the real time of the run.
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + std::chrono::hours(14);
};

const std::vector<Message> kConversation = {{"system", "S"}, {"user", "U"}};

// A client that did try to read this body would run into the time limit and report a transport
// error, so the expected status error also shows that makeAPIRequest decided on the header block
// alone.
Reply Status(int status) {
  // Announces a body that never comes: reading it would stall until the time limit.
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "100000"}};
  r.body = "never sent";
  r.stall_after = 0;
  return r;
}

TEST_F(AITest, RequestOnTheWire) {
  StartServer({ChatAnswer("ok")});
  auto ai = NewAI(Config());
  base::Result<std::string> got = AITestPeer::makeAPIRequest(*ai, kConversation);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "ok");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/chat/completions");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer " + std::string(kKey));
  // The announced length must equal the bytes received, which ties the header to the body actually
  // sent.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  // Compared as text, so member order and number format count too. Temperature is a float: 0.7f
  // simply widened to double would print as 0.699999988079071 and fail here.
  EXPECT_EQ(r.body, R"({"model":"test/model","messages":[{"role":"system","content":"S"},)"
                    R"({"role":"user","content":"U"}],"temperature":0.7,"max_tokens":500})");
}

// The probe of -check: one user message, the small token limit, and a single attempt whatever
// the answer, so that its error is the endpoint's own.
TEST_F(AITest, ProbeIsOneSmallRequestWithoutRetry) {
  struct Case {
    std::string name;
    Reply reply;
    std::string result;  // the content, or "error: " + the error
  };
  // With one attempt, the first is also the last, so makeAPIRequest skips PoliteStep and returns
  // the attempt's own error. The 503 here would otherwise bring a one-second pause, and the final
  // error would start with "failed after 3 attempts".
  const std::vector<Case> cases = {
      {"answer", ChatAnswer("OK"), "OK"},
      {"overloaded", Reply::With(503, "busy"), "error: OpenRouter API returned status code: 503"},
      {"refused key", Reply::With(401, "no"), "error: OpenRouter API returned status code: 401"},
      {"empty answer", ChatAnswer(""), "error: empty response received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second reply is scripted: a retry would take it and change the result.
    StartServer({c.reply, ChatAnswer("retried")});
    // StartServer replaces the server but leaves the recorded pauses alone; clearing them keeps a
    // failing case from failing the next ones too.
    waits_.clear();
    auto ai = NewAI(Config());
    base::Result<std::string> got = ai->Probe("Reply with OK.", 5);
    EXPECT_EQ(got ? *got : "error: " + got.error().message, c.result);
    EXPECT_TRUE(waits_.empty());
    // Fatal on a mismatch, because the lines below index the first request.
    ASSERT_EQ(server_->bodies().size(), 1u);
    // The limit of 5 given to Probe replaces the configured 500, while model and temperature still
    // come from the settings.
    EXPECT_EQ(server_->bodies()[0], R"({"model":"test/model","messages":[{"role":"user",)"
                                    R"("content":"Reply with OK."}],"temperature":0.7,)"
                                    R"("max_tokens":5})");
    EXPECT_EQ(server_->requests()[0].Header("Authorization"), "Bearer " + std::string(kKey));
  }
}

// The per-attempt outcome events in order, each with the pause it announces: "<msg>" or
// "<msg> retryIn=<duration>".
std::vector<std::string> OutcomeEvents(const LogCapture& log) {
  std::vector<std::string> events;
  for (const testsupport::LogLine& line : log.Lines()) {
    // Both are logged before the request is sent, whatever becomes of it, so they would only
    // repeat the request count.
    if (line.msg == "Making API request attempt" || line.msg == "Prepared API request") continue;
    std::string event = line.msg;
    // An absent field and "0s" mean different things: without the field no further attempt
    // follows, with "0s" one follows at once. The value is compared as the log prints it, so 60
    // seconds read "1m0s".
    if (auto it = line.fields.find("retryIn"); it != line.fields.end())
      event += " retryIn=" + it->second;
    events.push_back(event);
  }
  return events;
}

// Takes the header value as raw text, so a case can give seconds, an HTTP date or something
// unreadable.
Reply StatusAfter(int status, std::string retry_after) {
  Reply r = Status(status);
  r.headers.emplace_back("Retry-After", std::move(retry_after));
  return r;
}

// One scripted exchange and its expected traces. The script may hold more replies than `requests`:
// the surplus would be served, and change the result, if the attempts went on too long.
struct RetryCase {
  std::string name;
  std::vector<Reply> script;
  std::string result;  // the content returned, or "error: " + the error
  size_t requests;
  // Positive pauses only; a retry at once appears in `events` but not here.
  std::vector<base::Duration> waits;  // the pauses asked of the pacing, in order
  std::vector<std::string> events;    // OutcomeEvents
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// RetryCase. Without it a failure would print the bytes of the struct rather than the case's name.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class AIRetryTest : public AITest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(AIRetryTest, AttemptsPausesAndEvents) {
  const RetryCase& c = GetParam();
  StartServer(c.script);
  // In place before the AI is made and called, so the events of the first attempt are captured as
  // well.
  LogCapture log;
  auto ai = NewAI(Config());
  base::Result<std::string> got = AITestPeer::makeAPIRequest(*ai, kConversation);
  EXPECT_EQ(got ? *got : "error: " + got.error().message, c.result);
  EXPECT_EQ(server_->requests().size(), c.requests);
  EXPECT_EQ(waits_, c.waits);
  EXPECT_EQ(OutcomeEvents(log), c.events);
  // Every request sent is an attempt; all but a successful last one failed.
  EXPECT_EQ(ai->counters().attempts, int64_t(c.requests));
  // Three 500s give 3 attempts and 3 failures; a 503 followed by an answer gives 2 attempts and 1
  // failure. An attempt that ends the call through a long Retry-After is counted as failed too.
  EXPECT_EQ(ai->counters().failed_attempts, int64_t(c.requests) - (got ? 1 : 0));
}

// Valid JSON with status 200 but no choice: it decodes, then fails as an empty response and is
// retried without a pause.
const Reply kEmptyChoices = Reply::With(200, R"({"choices":[]})", "application/json");
constexpr std::string_view kNon200 = "API returned non-200 status code";
const std::string k500Error =
    "error: failed after 3 attempts, last error: OpenRouter API returned status code: 500";

// Spells an event the way OutcomeEvents does. Leaving out `retry_in` means the field is absent, so
// an immediate retry must be written as "0s".
std::string Ev(std::string_view msg, std::string_view retry_in = "") {
  return std::string(msg) + (retry_in.empty() ? "" : " retryIn=" + std::string(retry_in));
}

// Cases sit on both sides of each rule. A Retry-After of 60 is waited for, 61 ends the call, since
// the limit itself is included. The fallback pause follows the attempt number, not the number of
// pauses so far: when attempt 1 cannot be decoded and attempt 2 gets a 429, the one pause is 2
// seconds, not 1. The last attempt ignores Retry-After, so 3600 there gives the usual "failed
// after 3 attempts". The lambda at the end turns the name into a test name, so names must be
// unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AIRetryTest,
    ::testing::Values(
        RetryCase{"ThreeServerErrors",
                  {Status(500), Status(500), Status(500)},
                  k500Error,
                  3,
                  {std::chrono::seconds(1), std::chrono::seconds(2)},
                  {Ev(kNon200, "1s"), Ev(kNon200, "2s"), Ev(kNon200),
                   "Failed to generate AI reply after all attempts"}},
        RetryCase{"SuccessOnTheSecondAttempt",
                  {Status(503), ChatAnswer("second")},
                  "second",
                  2,
                  {std::chrono::seconds(1)},
                  {Ev(kNon200, "1s"), "Successfully generated AI reply"}},
        RetryCase{
            "EmptyChoicesEmptyFirstContentThenNotJson",
            {kEmptyChoices,
             Reply::With(200,
                         R"({"choices":[{"message":{"content":""}},)"
                         R"({"message":{"content":"later"}}]})",
                         "application/json"),
             Reply::With(200, "<html>oops</html>", "text/html")},
            "error: failed after 3 attempts, last error: parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'",
            3,
            {},
            {Ev("Received empty response from API", "0s"),
             Ev("Received empty response from API", "0s"), Ev("Failed to decode API response"),
             "Failed to generate AI reply after all attempts"}},
        RetryCase{"WrongTypeThenTooManyRequestsThenEmpty",
                  {Reply::With(200, R"({"choices":"x"})", "application/json"), Status(429),
                   kEmptyChoices},
                  "error: failed after 3 attempts, last error: empty response received",
                  3,
                  {std::chrono::seconds(2)},
                  {Ev("Failed to decode API response", "0s"), Ev(kNon200, "2s"),
                   Ev("Received empty response from API"),
                   "Failed to generate AI reply after all attempts"}},
        RetryCase{"BlankContentIsAnAnswer",
                  {ChatAnswer(" \n")},
                  " \n",
                  1,
                  {},
                  {"Successfully generated AI reply"}},
        RetryCase{"RetryAfterSecondsIsHonoured",
                  {StatusAfter(429, "3"), ChatAnswer("ok")},
                  "ok",
                  2,
                  {std::chrono::seconds(3)},
                  {Ev(kNon200, "3s"), "Successfully generated AI reply"}},
        RetryCase{"RetryAfterOnEveryAttempt",
                  {StatusAfter(503, "7"), StatusAfter(503, "5"), StatusAfter(503, "9")},
                  "error: failed after 3 attempts, last error: OpenRouter API returned status "
                  "code: 503",
                  3,
                  {std::chrono::seconds(7), std::chrono::seconds(5)},
                  {Ev(kNon200, "7s"), Ev(kNon200, "5s"), Ev(kNon200),
                   "Failed to generate AI reply after all attempts"}},
        // The fixture's clock stands at Thu, 05 Mar 2026 14:00:00 UTC.
        RetryCase{"RetryAfterDate",
                  {StatusAfter(503, "Thu, 05 Mar 2026 14:00:05 GMT"), ChatAnswer("ok")},
                  "ok",
                  2,
                  {std::chrono::seconds(5)},
                  {Ev(kNon200, "5s"), "Successfully generated AI reply"}},
        RetryCase{"RetryAfterDateThatHasPassed",
                  {StatusAfter(429, "Thu, 05 Mar 2026 13:00:00 GMT"), ChatAnswer("ok")},
                  "ok",
                  2,
                  {},
                  {Ev(kNon200, "0s"), "Successfully generated AI reply"}},
        RetryCase{"RetryAfterZero",
                  {StatusAfter(429, "0"), ChatAnswer("ok")},
                  "ok",
                  2,
                  {},
                  {Ev(kNon200, "0s"), "Successfully generated AI reply"}},
        RetryCase{"RetryAfterOfExactlyTheLongestWait",
                  {StatusAfter(429, "60"), ChatAnswer("ok")},
                  "ok",
                  2,
                  {std::chrono::seconds(60)},
                  {Ev(kNon200, "1m0s"), "Successfully generated AI reply"}},
        RetryCase{"RetryAfterAnHourEndsTheAttempts",
                  {StatusAfter(429, "3600"), ChatAnswer("must not be asked")},
                  "error: OpenRouter API returned status code: 429",
                  1,
                  {},
                  {Ev(kNon200),
                   "API asked to retry later than the longest wait, leaving it to the next "
                   "cycle"}},
        RetryCase{"RetryAfterJustBeyondTheLongestWait",
                  {StatusAfter(503, "61"), ChatAnswer("must not be asked")},
                  "error: OpenRouter API returned status code: 503",
                  1,
                  {},
                  {Ev(kNon200),
                   "API asked to retry later than the longest wait, leaving it to the next "
                   "cycle"}},
        RetryCase{"RetryAfterDateAnHourAheadEndsTheAttempts",
                  {Status(500), StatusAfter(429, "Thu, 05 Mar 2026 15:00:00 GMT"),
                   ChatAnswer("must not be asked")},
                  "error: OpenRouter API returned status code: 429",
                  2,
                  {std::chrono::seconds(1)},
                  {Ev(kNon200, "1s"), Ev(kNon200),
                   "API asked to retry later than the longest wait, leaving it to the next "
                   "cycle"}},
        RetryCase{"LongRetryAfterOnTheLastAttemptIsTheUsualEnd",
                  {Status(500), Status(500), StatusAfter(429, "3600")},
                  "error: failed after 3 attempts, last error: OpenRouter API returned status "
                  "code: 429",
                  3,
                  {std::chrono::seconds(1), std::chrono::seconds(2)},
                  {Ev(kNon200, "1s"), Ev(kNon200, "2s"), Ev(kNon200),
                   "Failed to generate AI reply after all attempts"}},
        RetryCase{"UnreadableRetryAfterFallsBackToThePause",
                  {StatusAfter(429, "soon"), ChatAnswer("ok")},
                  "ok",
                  2,
                  {std::chrono::seconds(1)},
                  {Ev(kNon200, "1s"), "Successfully generated AI reply"}},
        // Only an overloaded service is given time: another refusal is retried at once, and
        // its Retry-After means nothing here.
        RetryCase{"OtherClientErrorsAreRetriedWithoutAPause",
                  {StatusAfter(400, "5"), StatusAfter(401, "3600"), ChatAnswer("ok")},
                  "ok",
                  3,
                  {},
                  {Ev(kNon200, "0s"), Ev(kNon200, "0s"), "Successfully generated AI reply"}}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

// The tokens an answer reports are logged per answer and added up over the calls, also for an
// answer that fails as empty (the tokens were spent all the same); an answer without usage adds
// nothing and logs no usage.
TEST_F(AITest, ModelUsageIsLoggedAndCounted) {
  // The first GenerateReply uses four replies: language detection takes the empty answer, the 500
  // and "English", and the reply request takes the fourth. The last two, without usage, serve the
  // second call.
  StartServer(
      {Reply::With(200, R"({"choices":[],"usage":{"prompt_tokens":10}})", "application/json"),
       Status(500), ChatAnswer("English", 120, 1), ChatAnswer("<p>Hi</p>", 900, 42),
       ChatAnswer("English"), ChatAnswer("<p>Ho</p>")});
  LogCapture log;
  auto ai = NewAI(Config());
  base::Result<std::string> first = ai->GenerateReply("Subject: x\r\n\r\nHello", {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "<p>Hi</p>");
  std::vector<std::string> usage;
  for (const testsupport::LogLine& line : log.Lines()) {
    if (line.msg != "Model usage") continue;
    EXPECT_EQ(line.level, "debug");
    usage.push_back(line.fields.at("promptTokens") + "/" + line.fields.at("completionTokens"));
  }
  // The first answer reports no completion tokens, which count as 0. The 500 gives no entry, as
  // its body is not read.
  EXPECT_EQ(usage, (std::vector<std::string>{"10/0", "120/1", "900/42"}));
  EXPECT_EQ(ai->counters().attempts, 4);
  // The empty answer and the 500; the empty one failed although its tokens were counted.
  EXPECT_EQ(ai->counters().failed_attempts, 2);
  // 10 + 120 + 900 prompt tokens, and below 0 + 1 + 42 completion tokens.
  EXPECT_EQ(ai->counters().prompt_tokens, 1030);
  EXPECT_EQ(ai->counters().completion_tokens, 43);

  // A second call whose answers report nothing leaves the token counts as they were.
  ASSERT_TRUE(ai->GenerateReply("Subject: y\r\n\r\nHello", {}));
  EXPECT_EQ(ai->counters().attempts, 6);
  EXPECT_EQ(ai->counters().failed_attempts, 2);
  EXPECT_EQ(ai->counters().prompt_tokens, 1030);
  EXPECT_EQ(ai->counters().completion_tokens, 43);
}

// A hostile endpoint's counts cannot overflow the totals.
TEST_F(AITest, TokenTotalsSaturate) {
  // The largest value the counter type holds, 2^63 - 1, so one answer fills the total exactly and
  // the next has no room left.
  const std::string huge = std::to_string(std::numeric_limits<int64_t>::max());
  const Reply answer = Reply::With(
      200, R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":)" + huge + "}}",
      "application/json");
  StartServer({answer, answer});
  auto ai = NewAI(Config());
  ASSERT_TRUE(AITestPeer::makeAPIRequest(*ai, kConversation));
  ASSERT_TRUE(AITestPeer::makeAPIRequest(*ai, kConversation));
  // After the first call the total is at the maximum, so the room left is 0. The second count is
  // larger than that and the total is set to the maximum again; a plain addition would be signed
  // overflow, which is undefined.
  EXPECT_EQ(ai->counters().prompt_tokens, std::numeric_limits<int64_t>::max());
}

TEST_F(AITest, ShutdownDuringThePauseEndsTheCall) {
  // 30 seconds lie within kMaxRetryAfter, so the call enters the pause. A longer value would end
  // it before any wait and this path would not be reached.
  StartServer({StatusAfter(429, "30"), ChatAnswer("must not be asked")});
  stop_on_wait_ = true;
  LogCapture log;
  auto ai = NewAI(Config());
  base::Result<std::string> got = AITestPeer::makeAPIRequest(*ai, kConversation);
  ASSERT_FALSE(got);
  // Compares the whole error, the kind included: kClosed is what tells an interruption by shutdown
  // from an endpoint that failed.
  EXPECT_EQ(got.error(), base::MakeError(base::ErrorKind::kClosed,
                                         "interrupted by shutdown, last error: OpenRouter API "
                                         "returned status code: 429"));
  EXPECT_EQ(server_->requests().size(), 1u);
  // Asked once, and for the server's 30 seconds rather than the fallback of 1 second.
  EXPECT_EQ(waits_, std::vector<base::Duration>{std::chrono::seconds(30)});
  EXPECT_EQ(OutcomeEvents(log),
            (std::vector<std::string>{Ev(kNon200, "30s"), "API retry wait ended by shutdown"}));
}

TEST_F(AITest, StopSignalEndsARealPauseAtOnce) {
  // The real pacing, with a minute's Retry-After: the call returns when the stop is requested
  // during the pause, not when the minute is over. `pausing` tells this thread the pause began.
  StartServer({StatusAfter(503, "60"), ChatAnswer("must not be asked")});
  // The signals and `real` are declared before the AI because its pacing refers to them, and
  // locals are destroyed in reverse order.
  base::StopSignal stop;
  base::StopSignal pausing;
  Pacing real = StopPacing(stop);
  Pacing pacing{[&](base::Duration d) {
                  // Raised before the real wait starts, so the main thread can wake while this one
                  // goes on into the pause.
                  pausing.Request();
                  return real.wait(d);
                },
                real.now};
  auto ai = AI::New(Config(), pacing);
  // A placeholder error, so that a call that did not store its result fails the message check
  // below.
  base::Result<std::string> got = base::Error{"not returned"};
  std::thread call([&] { got = AITestPeer::makeAPIRequest(*ai, kConversation); });
  // Blocks until the 503 has been handled and the pause is due, so the stop cannot come ahead of
  // the request. Five minutes is just a ceiling for a broken run; normally this returns as soon as
  // the pause begins.
  ASSERT_TRUE(pausing.Wait(std::chrono::minutes(5)));
  stop.Request();
  // Besides ending the thread, join orders its write to `got` before the reads below, so no lock
  // is needed.
  call.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "interrupted by shutdown, last error: OpenRouter API returned status code: 503");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(AITest, TransportFailuresAndLimits) {
  // A server that accepts and never answers, then one that stalls inside the body: both end at
  // the exchange's time limit and count as failed attempts.
  Reply silent = ChatAnswer("too late");
  // A hundred times the limit of 300 ms set below, so the client gives up long before this answer
  // is due.
  silent.delay = std::chrono::seconds(30);
  Reply stalled = ChatAnswer("cut");
  // The head with status 200 arrives, then the body stops. makeAPIRequest must treat this as a
  // failed exchange and not as a short answer.
  stalled.stall_after = 5;
  StartServer({silent, stalled, ChatAnswer("third")});
  LogCapture log;
  config::AIConfig cfg = Config();
  // Applies to each exchange by itself, not to the call as a whole, so the third attempt gets a
  // full 300 ms again.
  cfg.Timeout = std::chrono::milliseconds(300);
  auto ai = NewAI(cfg);
  base::Result<std::string> got = AITestPeer::makeAPIRequest(*ai, kConversation);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "third");
  std::vector<std::string> events = log.Messages();
  EXPECT_EQ(std::count(events.begin(), events.end(), "API request failed, will retry"), 2);
  // No response at all: the service is given the usual pauses.
  EXPECT_EQ(waits_,
            (std::vector<base::Duration>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  const std::string text = log.Text();
  // No response at all names the request; a body that stalls fails with the reason alone.
  EXPECT_NE(text.find("Post \\\"" + server_->url() + "\\\": Operation timed out after"),
            std::string::npos)
      << text;
  // The quote directly before "Operation" shows that nothing, such as the method and URL, precedes
  // the reason.
  EXPECT_NE(text.find("error=\"Operation timed out after"), std::string::npos) << text;
}

TEST_F(AITest, RefusedConnectionNamesTheURL) {
  // No reply is needed: the server is started just to obtain a local address, which is then
  // closed.
  StartServer({});
  // Copied first, because reset destroys the server that holds it.
  const std::string url = server_->url();
  server_.reset();  // closes the listening socket: connections are refused
  config::AIConfig cfg = Config();
  // Config finds no server any more and leaves the URL empty, so without this line the request
  // would go to the default endpoint.
  cfg.APIURL = url;
  LogCapture log;
  auto ai = NewAI(cfg);
  base::Result<std::string> got = AITestPeer::makeAPIRequest(*ai, kConversation);
  ASSERT_FALSE(got);
  // Just the start is compared, since the text after the URL comes from the transport. The URL is
  // expected in this error, but the key must not be, as the two checks below require.
  EXPECT_TRUE(got.error().message.starts_with("failed after 3 attempts, last error: Post \"" + url +
                                              "\": "))
      << got.error().message;
  EXPECT_EQ(log.Text().find(kKey), std::string::npos);
  EXPECT_EQ(got.error().message.find(kKey), std::string::npos);
}

TEST_F(AITest, AnswerBeyondTheBodyLimitFailsTheAttempt) {
  // One byte more than the limit: 67108865 spaces against 67108864. Whitespace alone is no JSON
  // either, so the check of the logged error further down is what shows that the size limit, not
  // the decoder, ended the attempt.
  Reply huge = Reply::With(200, std::string(kMaxAnswerBytes + 1, ' '), "application/json");
  StartServer({huge, ChatAnswer("small")});
  LogCapture log;
  auto ai = NewAI(Config());
  base::Result<std::string> got = AITestPeer::makeAPIRequest(*ai, kConversation);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "small");
  // The event for a failed exchange, on attempt 1. Its fields are expected in name order,
  // "attempt" before "error".
  EXPECT_NE(log.Text().find("msg=\"API request failed, will retry\" attempt=1 "
                            "error=\"response body exceeds 67108864 bytes\""),
            std::string::npos)
      << log.Text().substr(0, 2000);
}

TEST_F(AITest, ErrorsReturnedAtOnce) {
  struct Case {
    std::string name;
    float temperature;
    std::string url;
    std::string error;
    std::string event;
  };
  // One case for each place that gives up before sending: writing the JSON, curl's URL parser, and
  // the scheme check after it. An ftp URL passes the parser and is stopped by that last check. An
  // empty `url` keeps the server's.
  const Case cases[] = {
      {"NaN temperature", std::numeric_limits<float>::quiet_NaN(), "",
       "json: unsupported value: NaN", "Failed to marshal request body"},
      {"URL without scheme", 0.5f, "127.0.0.1:1/x",
       "invalid API URL: Unsupported number of slashes following scheme",
       "Failed to create HTTP request"},
      {"scheme other than http", 0.5f, "ftp://127.0.0.1/x",
       "invalid API URL: unsupported protocol scheme \"ftp\"", "Failed to create HTTP request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer({ChatAnswer("unused")});
    config::AIConfig cfg = Config();
    cfg.Temperature = c.temperature;
    if (!c.url.empty()) cfg.APIURL = c.url;
    LogCapture log;
    auto ai = NewAI(cfg);
    base::Result<std::string> got = AITestPeer::makeAPIRequest(*ai, kConversation);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    // The server runs but hears nothing. These failures would repeat on every attempt, so
    // makeAPIRequest returns without a retry.
    EXPECT_EQ(server_->requests().size(), 0u);
    // The full list of events: a second attempt would log the first two again, and the final
    // "after all attempts" error would follow.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Making API request attempt",
                                                        "Prepared API request", c.event}));
  }
}

TEST_F(AITest, DetectionFailureSendsNoReplyRequest) {
  // A 401 is retried, but without a pause, so detection uses up the first three replies. The
  // fourth would be taken only if a reply request followed.
  StartServer({Status(401), Status(401), Status(401), ChatAnswer("must not be asked")});
  LogCapture log;
  auto ai = NewAI(Config());
  base::Result<std::string> got = ai->GenerateReply("Subject: x\r\n\r\nHallo", {});
  ASSERT_FALSE(got);
  // Two layers of text: makeAPIRequest adds the attempt count, then detectLanguage puts its own
  // prefix in front. GenerateReply returns that unchanged.
  EXPECT_EQ(got.error().message,
            "language detection failed: failed after 3 attempts, last error: OpenRouter API "
            "returned status code: 401");
  auto conversations = Conversations(*server_);
  ASSERT_EQ(conversations.size(), 3u);
  // The count alone would not tell detection retries from a reply request; the system prompt of
  // the three conversations does.
  for (const auto& c : conversations) EXPECT_EQ(c[0]["content"], std::string(kDetectionPrompt));
}

TEST_F(AITest, DetectionAnswerIsTakenAsItIs) {
  StartServer({ChatAnswer("The text is German.\n")});
  auto ai = NewAI(Config());
  base::Result<std::string> got = AITestPeer::detectLanguage(*ai, "");
  ASSERT_TRUE(got);
  // Neither trimmed nor reduced to a language name: the line break is kept.
  EXPECT_EQ(*got, "The text is German.\n");
  auto conversations = Conversations(*server_);
  ASSERT_EQ(conversations.size(), 1u);
  // Compared as parsed JSON, so layout does not matter. The prompt is pasted into the JSON text
  // unescaped, which works as long as it has no quote, backslash or control character.
  EXPECT_EQ(conversations[0],
            nlohmann::json::parse(
                R"([{"role":"system","content":")" + std::string(kDetectionPrompt) +
                R"("},{"role":"user","content":"Detect the language of this text:\n\n"}])"));
}

// The language question carries the first 4096 characters of the prepared content, the reply
// request all of it: a 1 MB mail is not sent twice.
TEST_F(AITest, DetectionAsksWithTheStartOfTheMailOnly) {
  // Each sentence has 45 characters in 46 bytes, because one letter takes two bytes. Cutting at
  // 4096 bytes instead of 4096 characters would therefore give a different excerpt.
  std::string text;
  while (text.size() < (1u << 20)) text += "Wie viel kostet der Versand nach \xC3\x96sterreich? ";
  const std::string mail = "Subject: Frage\r\nMIME-Version: 1.0\r\n\r\n" + text;
  StartServer({ChatAnswer("German"), ChatAnswer("<p>Antwort</p>")});
  auto ai = NewAI(Config());
  base::Result<std::string> got = ai->GenerateReply(mail, {});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(server_->bodies().size(), 2u);
  // 4096 characters of this text are about 4190 bytes, which leaves some 900 for the prompt, the
  // question and the JSON around them.
  EXPECT_LT(server_->bodies()[0].size(), 5u * 1024);
  // Records the size in the test report; it checks nothing.
  RecordProperty("detectionRequestBytes", static_cast<int>(server_->bodies()[0].size()));
  // Prepared here a second time, since GenerateReply does not hand out its own copy; the
  // comparisons below need equal input to give equal output.
  const std::string prepared = mail::PrepareEmailContent(mail);
  auto conversations = Conversations(*server_);
  const std::string asked = conversations[0][1]["content"];
  const std::string prefix = "Detect the language of this text:\n\n";
  ASSERT_TRUE(asked.starts_with(prefix));
  const std::string excerpt = asked.substr(prefix.size());
  EXPECT_TRUE(prepared.starts_with(excerpt));
  EXPECT_EQ(base::Utf8Prefix(prepared, kDetectionChars), excerpt);  // whole characters, 4096
  // Shows that something was cut; the two checks before it would also hold for an excerpt of the
  // whole text.
  EXPECT_LT(excerpt.size(), prepared.size());
  const std::string reply_user = conversations[1][1]["content"];
  EXPECT_TRUE(reply_user.ends_with(prepared));
  // The other half of the bargain: the reply request must still carry the full mail of over 1 MiB.
  EXPECT_GT(server_->bodies()[1].size(), 1u << 20);
}

TEST_F(AITest, GenerateReplyConversations) {
  // The percent signs here, in a page URL and in a page text would come out changed if any of them
  // were used as a format pattern.
  const std::string mail = "Subject: Frage\r\nMIME-Version: 1.0\r\n\r\nWie viel kostet 100% mehr?";
  struct Case {
    std::string name;
    ContextMap context;
    std::vector<std::string> user_messages;  // any of these (the sections have no fixed order)
  };
  const Case cases[] = {
      {"no context", {}, {"### Additional Context:\n\n\n### Email Body:\n" + mail}},
      {"two pages",
       {{"https://a.example/faq", "FAQ text"}, {"https://b.example/%s", "Prices: 5%"}},
       {"### Additional Context:\n\nContext from https://a.example/faq:\nFAQ text\n"
        "\nContext from https://b.example/%s:\nPrices: 5%\n\n\n### Email Body:\n" +
            mail,
        "### Additional Context:\n\nContext from https://b.example/%s:\nPrices: 5%\n"
        "\nContext from https://a.example/faq:\nFAQ text\n\n\n### Email Body:\n" +
            mail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first answer is the language, which must reappear in the system message of the second
    // request; the second is the reply, in a code fence to show that it is passed through.
    StartServer({ChatAnswer("German"), ChatAnswer("```html\n<p>Antwort</p>\n```")});
    LogCapture log;
    auto ai = NewAI(Config());
    base::Result<std::string> got = ai->GenerateReply(mail, c.context);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "```html\n<p>Antwort</p>\n```");  // returned with its fence
    auto conversations = Conversations(*server_);
    ASSERT_EQ(conversations.size(), 2u);
    // This mail is far shorter than kDetectionChars, so the question carries it whole.
    EXPECT_EQ(conversations[0][1]["content"], "Detect the language of this text:\n\n" + mail);
    const nlohmann::json& reply = conversations[1];
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0]["role"], "system");
    EXPECT_EQ(reply[0]["content"], ReplySystemMessage("German"));
    EXPECT_EQ(reply[1]["role"], "user");
    const std::string user = reply[1]["content"];
    EXPECT_NE(std::find(c.user_messages.begin(), c.user_messages.end(), user),
              c.user_messages.end())
        << user;
    std::vector<std::string> want_events = {"Starting AI reply generation",
                                            "Prepared email content for model",
                                            "Starting language detection"};
    std::vector<std::string> events = log.Messages();
    ASSERT_GE(events.size(), 3u);
    // Only the opening events are fixed as a sequence; those about context pages are counted
    // below, because their number depends on the case.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), want_events);
    EXPECT_EQ(std::count(events.begin(), events.end(), "Added context from URL"),
              static_cast<long>(c.context.size()));
  }
}

TEST_F(AITest, ModelSeesPreparedContentAndLogsCountTheOriginal) {
  // Base64 writes 3 bytes as 4 characters, so 30000 characters without padding stand for 22500
  // bytes, the size in the attachment note checked below.
  std::string attachment(30000, 'A');
  std::string mail =
      "Subject: Rechnung\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAnbei die Rechnung.\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=r.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      attachment + "\r\n--b--\r\n";
  const std::string prepared = mail::PrepareEmailContent(mail);
  // Fatal, because the expected conversations are built from `prepared`: if it still held the
  // attachment, they would match a request that carried it.
  ASSERT_NE(prepared.find("[attachment: r.pdf, application/pdf, 22500 bytes]"), std::string::npos);
  StartServer({ChatAnswer("German"), ChatAnswer("<p>Danke</p>")});
  LogCapture log;
  auto ai = NewAI(Config());
  base::Result<std::string> got = ai->GenerateReply(mail, {});
  ASSERT_TRUE(got) << got.error().message;
  auto conversations = Conversations(*server_);
  ASSERT_EQ(conversations.size(), 2u);
  EXPECT_EQ(conversations[0][1]["content"], "Detect the language of this text:\n\n" + prepared);
  EXPECT_EQ(conversations[1][1]["content"],
            "### Additional Context:\n\n\n### Email Body:\n" + prepared);
  // A short run is enough to find even a piece of the attachment in either request.
  for (const std::string& body : server_->bodies())
    EXPECT_EQ(body.find("AAAAAAAA"), std::string::npos);
  const std::string text = log.Text();
  // The size of the mail as retrieved, attachment included. The three events must report this
  // number, although the model is shown the shorter text.
  const std::string original = std::to_string(mail.size());
  EXPECT_NE(text.find("msg=\"Prepared email content for model\" originalLength=" + original +
                      " preparedLength=" + std::to_string(prepared.size())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"Starting language detection\" emailContentLength=" + original),
            std::string::npos);
  // Fields are expected in name order, so contextUrls comes first although GenerateReply lists it
  // second.
  EXPECT_NE(text.find("msg=\"Starting AI reply generation\" contextUrls=0 emailContentLength=" +
                      original),
            std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace ai

namespace ai {
namespace {

TEST_F(AITest, StandInServerAnswersBothQuestions) {
  // Held in a local variable and not in server_, so Config leaves the URL empty and it is set by
  // hand below.
  auto server = testsupport::ChatServer::StartStandIn();
  ASSERT_TRUE(server) << server.error().message;
  config::AIConfig cfg = Config();
  cfg.APIURL = (*server)->url();
  auto ai = NewAI(cfg);
  // Pairs of a mail and the expected start of its reply. The wording depends on the language and
  // the quoted subject, so both requests must have carried the right text; the angle brackets come
  // back escaped for HTML.
  const std::pair<std::string, std::string> cases[] = {
      {"Subject: Lieferung <bald?>\r\n\r\nIch habe die Ware nicht erhalten, und die Rechnung ist "
       "falsch. Danke\r\n",
       "<p>Vielen Dank f\xC3\xBCr Ihre Nachricht \xE2\x80\x9ELieferung "
       "&lt;bald?&gt;\xE2\x80\x9C.</p>"},
      {"Subject: Delivery\r\n\r\nWhere is my parcel?\r\n",
       "<p>Thank you for your message \xE2\x80\x9C"
       "Delivery\xE2\x80\x9D.</p>"},
      // The subject is quoted as a person reads it, not as its encoded-words.
      {"Subject: =?UTF-8?Q?Caf=C3=A9_order?=\r\n\r\nWhere is my coffee?\r\n",
       "<p>Thank you for your message \xE2\x80\x9C"
       "Caf\xC3\xA9 order\xE2\x80\x9D.</p>"},
  };
  for (const auto& [mail, start] : cases) {
    base::Result<std::string> got = ai->GenerateReply(mail, {{"https://example.com/faq", "FAQ"}});
    ASSERT_TRUE(got) << got.error().message;
    // A prefix check, so whatever follows the opening paragraph is left open.
    EXPECT_TRUE(got->starts_with(start)) << *got;
  }
}

// Calls from several threads at once (the cycle's generation workers): each call has an HTTP
// client of its own while it runs, so the calls wait for the model side by side, each on its own
// connection, and every answer goes to the call that asked.
TEST_F(AITest, CallsFromSeveralThreadsRunSideBySide) {
  // The delay on the answers keeps each call busy long enough for the others to start and overlap
  // with it.
  auto server = testsupport::ChatServer::StartStandIn(std::chrono::milliseconds(200));
  ASSERT_TRUE(server) << server.error().message;
  config::AIConfig cfg = Config();
  cfg.APIURL = (*server)->url();
  // NewAI is not used here because its pacing appends to waits_ without a lock. This one keeps no
  // state, so several threads may call it.
  auto ai = AI::New(cfg, Pacing{[](base::Duration) { return false; },
                                [] { return std::chrono::system_clock::now(); }});
  constexpr int kCalls = 4;
  // Sized before the threads start: each writes to its own element and the vector does not grow,
  // so no lock is needed.
  std::vector<base::Result<std::string>> got(kCalls, base::Error{"not run"});
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      const std::string mail =
          "Subject: Order " + std::to_string(i) + "\r\n\r\nWhere is my parcel?\r\n";
      got[i] = ai->GenerateReply(mail, {});
    });
  }
  // Must come before the results are read, as it orders the threads' writes ahead of the checks.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(got[i]) << got[i].error().message;
    // The order number ties an answer to its own mail, so answers swapped between calls would be
    // caught.
    EXPECT_NE(got[i]->find("Order " + std::to_string(i)), std::string::npos) << *got[i];
  }
  // Four calls with a detection and a reply request each make 8; a retry would raise the number.
  EXPECT_EQ((*server)->requests().size(), 2u * kCalls);
  // The calls overlapped (each waits 200 ms for each answer) and clients are reused: never more
  // connections than calls in flight.
  EXPECT_GT((*server)->connections(), 1);
  // One client is idle at the start; a call that finds none makes its own and gives it back after
  // the exchange, so four calls need at most four.
  EXPECT_LE((*server)->connections(), kCalls);
}

}  // namespace
}  // namespace ai
