// What the end-to-end tests share: the service's log lines read back, a scripted fake
// chat-completions endpoint, sample mail, mailbox inspection through the raw client, and the
// fixture that gives each test a throwaway Dovecot, a context page, a fake chat endpoint, a scratch
// directory and the built program configured against them. For GoogleTest bodies and fixtures on
// the test's thread; failures are reported through EXPECT_* and ASSERT_*. The including target
// defines VELLIMOR_BINARY, the path of the built vellimor-ai-mailer.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/chat_server.h"
#include "testing/dovecot.h"
#include "testing/dovecot_fixture.h"
#include "testing/http_server.h"
#include "testing/imap_wire.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/strict_mail.h"

namespace testsupport::e2e {

// Generous on purpose: the machine may be loaded. Nothing here measures time.
inline constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(60);

inline const std::string kBinary = VELLIMOR_BINARY;

// ---------------------------------------------------------------------------------------------
// Log lines (the plain form: time="..." level=info msg="..." key=value ...)

inline std::string Msg(const std::string& line) {
  return testsupport::LogField(line, "msg").value_or("<no msg>");
}

inline std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : testsupport::SplitLines(text)) out.push_back(Msg(line));
  return out;
}

// The lines whose message is `msg`, in order.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& msg) {
  std::vector<std::string> out;
  for (const std::string& line : testsupport::SplitLines(text)) {
    if (Msg(line) == msg) out.push_back(line);
  }
  return out;
}

inline size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// "errors=0 processed=3 totalEmails=3" of a totals line, for readable comparisons.
inline std::string Totals(const std::string& line) {
  return "errors=" + testsupport::LogField(line, "errors").value_or("?") +
         " processed=" + testsupport::LogField(line, "processed").value_or("?") +
         " totalEmails=" + testsupport::LogField(line, "totalEmails").value_or("?");
}

// Reads the child's output until `done()` holds. False after `limit`, or when the child has ended
// without `done()` becoming true.
template <typename Pred>
inline bool PumpUntil(ChildProcess& child, Pred done, std::chrono::milliseconds limit) {
  // Text that no log line holds: WaitForText then just reads whatever comes for a while.
  static constexpr std::string_view kNever = "\x01\x02never\x02\x01";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    child.WaitForText(Stream::kStderr, kNever,
                      std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(100)));
    if (child.Wait(std::chrono::milliseconds::zero()).has_value()) return done();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The fake chat-completions endpoint

struct ChatRequest {
  std::string model;
  size_t message_count = 0;
  std::string system;
  std::string user;
};

inline ChatRequest ParseChat(const std::string& body) {
  ChatRequest r;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return r;
  if (j.contains("model") && j["model"].is_string()) r.model = j["model"].get<std::string>();
  if (!j.contains("messages") || !j["messages"].is_array()) return r;
  r.message_count = j["messages"].size();
  for (const nlohmann::json& m : j["messages"]) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
    if (m.value("role", "") == "system") r.system = m["content"].get<std::string>();
    if (m.value("role", "") == "user") r.user = m["content"].get<std::string>();
  }
  return r;
}

inline constexpr std::string_view kDetectionPrompt = "You are a language detection assistant.";

inline bool IsDetection(const ChatRequest& r) { return r.system.starts_with(kDetectionPrompt); }

// The id-left of the first Message-ID field of the mail a request carries ("plain-1" for
// <plain-1@example.org>), or "" when there is none.
inline std::string MailToken(const ChatRequest& r) {
  static const std::regex kMessageId("Message-ID: <([^@>]+)@", std::regex::icase);
  std::smatch m;
  return std::regex_search(r.user, m, kMessageId) ? m[1].str() : std::string();
}

inline std::string CannedReply(const std::string& token) {
  return "<p>Canned answer for " + token + "</p>";
}

struct FakeChatOptions {
  std::string fail_token;              // reply requests for this mail get 500
  std::chrono::milliseconds delay{0};  // every answer waits this long (cut short at the end)
  int fail_first = 0;  // the first this many requests, of any kind, get `fail_status`
  int fail_status = 500;
  std::string retry_after;   // the Retry-After of those failures; none when empty
  std::string reply_suffix;  // what the model writes after every canned reply
  // When either is set, every answer with status 200 reports them as its usage.
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

// Scripted by what a request asks: a language question gets "English", a reply request
// CannedReply(token of its mail) + reply_suffix, or 500 for the mail `fail_token`; the first
// `fail_first` requests fail whatever they ask.
class FakeChat {
 public:
  static std::unique_ptr<FakeChat> Start(const FakeChatOptions& options) {
    auto server = HttpServer::Start();
    if (!server) {
      ADD_FAILURE() << server.error().message;
      return nullptr;
    }
    auto chat = std::unique_ptr<FakeChat>(new FakeChat(std::move(*server)));
    auto served = std::make_shared<std::atomic<int>>(0);
    chat->server_->Route(
        std::string(testsupport::kChatPath), [options, served](const RecordedRequest& req) {
          ChatRequest r = ParseChat(req.body);
          Reply reply;
          if (served->fetch_add(1) < options.fail_first) {
            reply = Reply::With(options.fail_status, "{\"error\":\"scripted failure\"}",
                                "application/json");
            if (!options.retry_after.empty())
              reply.headers.emplace_back("Retry-After", options.retry_after);
          } else if (!IsDetection(r) && !options.fail_token.empty() &&
                     MailToken(r) == options.fail_token) {
            reply = Reply::With(500, "{\"error\":\"scripted failure\"}", "application/json");
          } else {
            const std::string content =
                IsDetection(r) ? "English" : CannedReply(MailToken(r)) + options.reply_suffix;
            reply = options.prompt_tokens != 0 || options.completion_tokens != 0
                        ? testsupport::ChatAnswer(content, options.prompt_tokens,
                                                  options.completion_tokens)
                        : testsupport::ChatAnswer(content);
          }
          reply.delay = options.delay;
          return reply;
        });
    return chat;
  }

  std::string url() const { return server_->base_url() + std::string(testsupport::kChatPath); }
  std::vector<ChatRequest> requests() const {
    std::vector<ChatRequest> out;
    for (const RecordedRequest& r : server_->requests()) out.push_back(ParseChat(r.body));
    return out;
  }
  size_t request_count() const { return server_->requests().size(); }
  // When each request arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const RecordedRequest& r : server_->requests()) out.push_back(r.arrived);
    return out;
  }
  std::vector<RecordedRequest> raw_requests() const { return server_->requests(); }

 private:
  explicit FakeChat(std::unique_ptr<HttpServer> server) : server_(std::move(server)) {}
  std::unique_ptr<HttpServer> server_;
};

// ---------------------------------------------------------------------------------------------
// Sample mail

struct SeedMail {
  std::string id;          // Message-ID, with brackets
  std::string token;       // its id-left
  std::string raw;         // the message as appended
  std::string from;        // the sender's address (quoted block)
  std::string to;          // where the draft goes: Reply-To, else From
  std::string subject;     // decoded
  std::string references;  // the draft's References field
  // What the draft quotes, with LF line ends: each line break of the text becomes "<br>", also
  // the one that ends its last line (only white space is trimmed).
  std::string quote;
};

inline const std::string kReadMail =
    "From: dora@example.com\r\n"
    "Subject: Already read\r\n"
    "Message-ID: <read-4@example.com>\r\n"
    "\r\n"
    "Nothing to answer here.\r\n";

inline SeedMail Simple(const std::string& token, const std::string& subject) {
  SeedMail m;
  m.id = "<" + token + "@example.net>";
  m.token = token;
  m.raw = "From: sender@example.net\r\nSubject: " + subject + "\r\nMessage-ID: " + m.id +
          "\r\n\r\nA question about " + subject + ".\r\n";
  m.from = m.to = "sender@example.net";
  m.subject = subject;
  m.references = m.id;
  m.quote = "A question about " + subject + ".<br>";
  return m;
}

inline const std::string kFaqText = "We are open Monday to Friday from 9 to 17.";
inline const std::string kFaqPage =
    "<!DOCTYPE html><html><head><title>FAQ</title></head><body><h1>Opening hours</h1><p>" +
    kFaqText + "</p></body></html>";

// ---------------------------------------------------------------------------------------------
// Mailbox inspection

inline std::string ToLf(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Bare LF line ends of a file become CR LF, as a server stores them.
inline std::string Crlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

inline bool HasFlag(const MessageFlags& m, const std::string& flag) {
  return std::find(m.flags.begin(), m.flags.end(), flag) != m.flags.end();
}

struct Stored {
  MessageFlags flags;
  std::string raw;
};

// The messages of `mailbox` with their flags and bytes; empty when the mailbox does not exist.
inline std::vector<Stored> Contents(WireClient& wire, const std::string& mailbox) {
  std::vector<Stored> out;
  auto flags = wire.FetchFlags(mailbox);
  if (!flags) return out;
  for (const MessageFlags& f : *flags) {
    auto raw = wire.FetchRaw(mailbox, f.uid);
    EXPECT_TRUE(raw) << raw.error().message;
    out.push_back({f, raw ? *raw : std::string()});
  }
  return out;
}

// The inbox holds one message, and it is still unread: nothing handled it.
inline void ExpectTheOneMessageUnread(WireClient& wire) {
  std::vector<Stored> inbox = Contents(wire, "INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_THAT(inbox[0].flags.flags, ::testing::IsEmpty());
}

inline std::vector<std::string> MailboxNames(WireClient& wire) {
  std::vector<std::string> names;
  auto list = wire.ListMailboxes();
  EXPECT_TRUE(list) << list.error().message;
  if (list) {
    for (const auto& e : *list) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The value of the first header field `name` of `raw` (LF line ends), or "".
inline std::string HeaderOf(const std::string& raw, const std::string& name) {
  for (const std::string& line : testsupport::SplitLines(raw.substr(0, raw.find("\n\n")))) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

// The IMAP user of the fixture's Dovecot, which the service logs in as.
inline constexpr char kServiceUser[] = "alice@example.test";

// The HTML body of the draft the service should have written for `m` (after its transfer
// encoding is undone), with LF line ends; `date` is the one the draft quotes (the moment it was
// composed).
inline std::string ExpectedDraftBody(const SeedMail& m, const std::string& date) {
  const std::vector<std::string> lines = {
      CannedReply(m.token),
      "<br><br>",
      "<div style=\"border-top: 1px solid #B5C4DF; padding-top: 10px; margin-top: 10px;\">",
      "<div style=\"font-family: Arial, sans-serif; color: #666666; margin-bottom: 10px;\">",
      "<b>From:</b> " + m.from + "<br>",
      "<b>Subject:</b> " + m.subject + "<br>",
      "<b>Date:</b> " + date + "<br>",
      "</div>",
      "<div style=\"margin-left: 10px; padding-left: 10px; border-left: 2px solid #B5C4DF;\">",
      m.quote,
      "</div></div>"};
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// The names of the header fields of `raw`, in order (a folded line belongs to its field).
inline std::vector<std::string> FieldNames(const std::string& raw) {
  std::vector<std::string> names;
  for (const std::string& line :
       testsupport::SplitLines(ToLf(raw.substr(0, raw.find("\r\n\r\n"))))) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t')
      names.push_back(line.substr(0, line.find(':')));
  }
  return names;
}

// Checks one stored draft against the reply to `m`: a message the strict reader accepts, whose
// header fields read back to the reply's and whose decoded body is the reply's HTML.
inline void ExpectDraftFor(const Stored& draft, const SeedMail& m) {
  SCOPED_TRACE(m.token);
  EXPECT_TRUE(HasFlag(draft.flags, "\\Draft"));
  EXPECT_FALSE(HasFlag(draft.flags, "\\Seen"));
  const base::Status strict = CheckStrictMessage(draft.raw);
  EXPECT_TRUE(strict) << strict.error().message << "\n" << draft.raw;

  auto field = [&draft](const char* name) {
    base::Result<std::string> value = DecodedField(draft.raw, name);
    return value ? *value : "<no " + std::string(name) + ">";
  };
  EXPECT_EQ(field("From"), kServiceUser);
  EXPECT_EQ(field("To"), m.to);
  EXPECT_EQ(field("Subject"), "Re: " + m.subject);
  EXPECT_EQ(field("In-Reply-To"), m.id);
  EXPECT_EQ(field("References"), m.references);
  EXPECT_EQ(field("MIME-Version"), "1.0");
  EXPECT_EQ(field("Content-Type"), "text/html; charset=UTF-8");
  std::vector<std::string> names = {"From",       "To",   "Subject",      "In-Reply-To",
                                    "References", "Date", "MIME-Version", "Content-Type"};
  if (draft.raw.find("\r\nContent-Transfer-Encoding: quoted-printable\r\n") != std::string::npos) {
    names.push_back("Content-Transfer-Encoding");
  }
  EXPECT_EQ(FieldNames(draft.raw), names);

  base::Result<std::string> body = DecodedBody(draft.raw);
  ASSERT_TRUE(body) << body.error().message;
  const std::string text = ToLf(*body);
  static const std::regex kDate(
      "<b>Date:</b> ([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "[+-][0-9]{4})<br>");
  std::smatch date;
  ASSERT_TRUE(std::regex_search(text, date, kDate)) << text;
  // The Date field is the moment of composition, the one the quote shows.
  EXPECT_EQ(field("Date"), date[1].str());
  EXPECT_EQ(text, ExpectedDraftBody(m, date[1].str()));
}

// The whole content of the file at `path`; empty when it cannot be read (yet).
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every message of `unread` was answered and moved: the inbox is empty, the draft folder holds one
// draft per message and the processed folder the messages byte for byte, both in inbox order.
inline void ExpectAllAnswered(WireClient& wire, const std::vector<SeedMail>& unread) {
  EXPECT_THAT(Contents(wire, "INBOX"), ::testing::IsEmpty());
  std::vector<Stored> drafts = Contents(wire, "Drafts");
  ASSERT_EQ(drafts.size(), unread.size());
  for (size_t i = 0; i < unread.size(); ++i) ExpectDraftFor(drafts[i], unread[i]);
  std::vector<Stored> processed = Contents(wire, "Processed");
  ASSERT_EQ(processed.size(), unread.size());
  for (size_t i = 0; i < unread.size(); ++i) EXPECT_EQ(processed[i].raw, unread[i].raw);
}

// ---------------------------------------------------------------------------------------------
// The fixture: a Dovecot, a context page and a scratch directory per test

struct ServiceConfig {
  std::string level = "debug";
  std::string interval = "1s";
  std::string chat_url;
  std::vector<std::string> context_urls;
  std::string password;  // empty: the server's
  std::string log_file;  // empty: lines go to standard error
  bool use_tls = false;  // the implicit-TLS port, the test CA trusted through SSL_CERT_FILE
  int imap_port = 0;     // where the service connects (a proxy's port); 0: the server's own port
  std::string command_timeout;          // imap.command_timeout; empty: not written
  std::vector<std::string> extra_env;   // NAME=value for the service's environment
  std::vector<std::string> imap_lines;  // further lines of the imap section, as they are
  bool skip_automated = false;          // filters.skip_automated
  int max_replies_per_day = 0;          // ai.max_replies_per_day; 0: not written
  std::vector<std::string> extra_args;  // after "-config <file>", e.g. "-once"
  std::string metrics_textfile;         // metrics.textfile; empty: not written
  int concurrency = 0;                  // ai.concurrency; 0: not written
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DOVECOT();
    // A user name that is an address: it is the From of every draft, and the strict reader
    // (Python's email package) takes a From without a domain for a defect.
    DovecotOptions options = DovecotSettings();
    options.user = kServiceUser;
    auto dovecot = DovecotServer::Start(options);
    ASSERT_TRUE(dovecot) << dovecot.error().message;
    dovecot_ = std::move(*dovecot);
    auto context = HttpServer::Start();
    ASSERT_TRUE(context) << context.error().message;
    context_ = std::move(*context);
    context_->Route("/faq", Reply::With(200, kFaqPage));
    chat_ = FakeChat::Start({});
    ASSERT_TRUE(chat_);
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellimor-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The options of the test's Dovecot; a fixture may add to them.
  virtual testsupport::DovecotOptions DovecotSettings() { return {}; }

  std::string ContextUrl() const { return context_->base_url() + "/faq"; }

  std::optional<WireClient> Wire() {
    auto wire = WireClient::Connect(dovecot_->host(), dovecot_->imap_port());
    if (!wire) {
      ADD_FAILURE() << wire.error().message;
      return std::nullopt;
    }
    if (auto login = wire->Login(dovecot_->user(), dovecot_->password()); !login) {
      ADD_FAILURE() << login.error().message;
      return std::nullopt;
    }
    return std::move(*wire);
  }

  void Seed(const std::string& raw, const std::vector<std::string>& flags = {}) {
    std::optional<WireClient> wire = Wire();
    ASSERT_TRUE(wire.has_value());
    auto appended = wire->Append("INBOX", flags, raw);
    ASSERT_TRUE(appended) << appended.error().message;
    (void)wire->Logout();
  }

  std::string WriteConfig(const ServiceConfig& c) {
    std::string yaml;
    auto line = [&yaml](const std::string& text) { yaml += text + "\n"; };
    line("imap:");
    line("  server: 127.0.0.1");
    const int server_port = c.use_tls ? dovecot_->imaps_port() : dovecot_->imap_port();
    line("  port: " + std::to_string(c.imap_port != 0 ? c.imap_port : server_port));
    line("  username: " + dovecot_->user());
    line("  password: \"" + (c.password.empty() ? dovecot_->password() : c.password) + "\"");
    line("  mailbox_in: INBOX");
    line("  draft_box: Drafts");
    line("  processed_box: Processed");
    line(std::string("  use_tls: ") + (c.use_tls ? "true" : "false"));
    if (!c.command_timeout.empty()) line("  command_timeout: " + c.command_timeout);
    for (const std::string& l : c.imap_lines) line(l);
    line("ai:");
    line("  openrouter_api_key: test-key-not-in-any-log");
    line("  model: test/model");
    line("  temperature: 0.7");
    line("  max_tokens: 1000");
    line("  api_url: \"" + c.chat_url + "\"");
    line("  timeout: 30s");
    if (c.concurrency != 0) line("  concurrency: " + std::to_string(c.concurrency));
    if (c.max_replies_per_day != 0) {
      line("  max_replies_per_day: " + std::to_string(c.max_replies_per_day));
    }
    line("context:");
    line("  urls:");
    for (const std::string& url : c.context_urls) line("    - \"" + url + "\"");
    if (c.skip_automated) {
      line("filters:");
      line("  skip_automated: true");
    }
    line("polling:");
    line("  interval: " + c.interval);
    line("logging:");
    line("  level: " + c.level);
    if (!c.log_file.empty()) line("  file_path: " + c.log_file);
    if (!c.metrics_textfile.empty()) line("metrics:\n  textfile: " + c.metrics_textfile);
    const std::string path = dir_ + "/config.yaml";
    std::ofstream(path, std::ios::binary) << yaml;
    return path;
  }

  std::optional<ChildProcess> StartService(const ServiceConfig& c) {
    const std::string config = WriteConfig(c);
    // Every address here is loopback; a proxy from the environment must not get in the way. The
    // instance lock goes to the scratch directory, not to a /tmp shared with other runs.
    SpawnOptions options{dir_, {"no_proxy=*", "NO_PROXY=*", "RUNTIME_DIRECTORY=" + dir_}, {}};
    if (c.use_tls) options.extra_env.push_back("SSL_CERT_FILE=" + dovecot_->ca_file());
    for (const std::string& e : c.extra_env) options.extra_env.push_back(e);
    std::vector<std::string> args = {"-config", config};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto child = ChildProcess::Start(kBinary, args, options);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return std::nullopt;
    }
    return std::move(*child);
  }

  // Starts the service with its log file at dir_/service.log (set in `config`) and waits until
  // the loop has started, as standard output shows; nullopt (and a failure) when it does not.
  std::optional<ChildProcess> StartLoggingToFile(ServiceConfig& config) {
    config.log_file = dir_ + "/service.log";
    std::optional<ChildProcess> child = StartService(config);
    if (!child) return std::nullopt;
    if (!child->WaitForText(Stream::kStdout, "Starting email processing loop", kLimit)) {
      ADD_FAILURE() << "the loop did not start\n" << child->out() << child->err();
      return std::nullopt;
    }
    return child;
  }

  // Every configuration points the service at a local chat endpoint, `chat_` unless another is
  // given, so that it never reaches out.
  ServiceConfig Config(const FakeChat* chat = nullptr) const {
    ServiceConfig c;
    c.chat_url = (chat != nullptr ? chat : chat_.get())->url();
    c.context_urls = {ContextUrl()};
    return c;
  }

  // Runs the service with `c` until its first cycle has completed, stops it with SIGTERM and
  // returns its standard error; nullopt after a failure already reported.
  std::optional<std::string> RunFirstCycle(const ServiceConfig& c) {
    std::optional<ChildProcess> child = StartService(c);
    if (!child.has_value()) return std::nullopt;
    if (!child->WaitForText(Stream::kStderr, "Completed email processing cycle", kLimit)) {
      ADD_FAILURE() << child->err();
      return std::nullopt;
    }
    if (!child->Signal(SIGTERM)) ADD_FAILURE() << "SIGTERM not delivered";
    EXPECT_EQ(child->Wait(kLimit), ExitStatus::Exited(0)) << child->err();
    return child->err();
  }

  // After a first cycle (logged in `log`) that answered the one message of the inbox: the one
  // draft stored; nullopt after a failure already reported.
  std::optional<Stored> TheOneDraft(const std::string& log) {
    std::vector<std::string> totals = LinesWith(log, "Completed email processing cycle");
    if (totals.empty()) {
      ADD_FAILURE() << log;
      return std::nullopt;
    }
    EXPECT_EQ(Totals(totals[0]), "errors=0 processed=1 totalEmails=1");
    std::optional<WireClient> wire = Wire();
    if (!wire.has_value()) return std::nullopt;
    EXPECT_THAT(Contents(*wire, "INBOX"), ::testing::IsEmpty());
    std::vector<Stored> drafts = Contents(*wire, "Drafts");
    if (drafts.size() != 1) {
      ADD_FAILURE() << drafts.size() << " drafts";
      return std::nullopt;
    }
    return drafts[0];
  }
  // Runs the service until its first cycle has ended, stops it, and expects that cycle to be the
  // only one that did something, with `totals` ("errors=0 processed=1 totalEmails=1").
  void RunOneCycle(const ServiceConfig& c, const std::string& totals);

  std::unique_ptr<DovecotServer> dovecot_;
  std::unique_ptr<HttpServer> context_;
  std::unique_ptr<FakeChat> chat_;
  std::string dir_;
};

// What clients sent to Dovecot, session by session, for failure messages.
inline std::string ClientBytes(const DovecotServer& dovecot) {
  std::string out;
  for (const auto& s : dovecot.Rawlogs()) out += "--- session " + s.name + "\n" + s.client;
  return out;
}

// Stops the service with SIGTERM and expects the orderly shutdown.
inline void Stop(ChildProcess& child) {
  ASSERT_TRUE(child.Signal(SIGTERM));
  EXPECT_EQ(child.Wait(kLimit), ExitStatus::Exited(0)) << child.err();
}

inline void ServiceTest::RunOneCycle(const ServiceConfig& c, const std::string& totals) {
  std::optional<std::string> log = RunFirstCycle(c);
  ASSERT_TRUE(log.has_value());
  std::vector<std::string> lines = LinesWith(*log, "Completed email processing cycle");
  ASSERT_EQ(lines.size(), 1u) << *log;
  EXPECT_EQ(Totals(lines[0]), totals);
}

}  // namespace testsupport::e2e
