/*
 * Answers chat-completion requests from a fixed script or with canned text, so that callers can be
 * run without a model. Both start functions bring up an HttpServer and route kChatPath to a
 * handler: the scripted one hands out prepared replies in turn under mu_, the other computes its
 * answer from the request body alone. StandInAnswer picks the system and user texts out of the
 * JSON and returns either a language name or a short HTML reply, which ChatAnswer wraps in the
 * completion format.
 */
#include "testing/chat_server.h"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/base/ascii.h"
#include "internal/mail/quote.h"
#include "internal/mime/rfc2047.h"

namespace testsupport {
namespace {

using json = nlohmann::json;

// Compared with the start of the system text; if the prompt's opening words differ, a language
// question is answered as if it were a mail.
constexpr std::string_view kDetectionMarker = "You are a language detection assistant.";

// The trivial heuristic of the stand-in: a few very common German words.
std::string GuessLanguage(std::string_view text) {
  // The spaces around most entries keep them from matching inside longer words, but also miss a
  // word at the very start of the text or before a comma. Case matters.
  static constexpr std::array<std::string_view, 14> kGerman = {
      " und ", " der ", " die ", " das ", " ist ",  " nicht ", " ich ",
      " Sie ", " mit ", " für ", " ein ", " eine ", "Danke",   "Grüße"};
  int hits = 0;
  for (std::string_view w : kGerman) {
    if (text.find(w) != std::string_view::npos) ++hits;
  }
  // Two different entries are needed, as repeats of one count once. "These plants die early" hits
  // just " die " and stays English; "Danke und bis bald" hits "Danke" and " und " and is German.
  return hits >= 2 ? "German" : "English";
}

std::string SubjectOf(std::string_view mail) {
  size_t pos = 0;
  while (pos < mail.size()) {
    // The last line may lack a newline; npos then makes the line run to the end of the text and
    // ends the loop below.
    size_t eol = mail.find('\n', pos);
    std::string_view line =
        mail.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Stopping at the blank line keeps a "Subject:" in the body, such as one in a forwarded mail,
    // from being taken.
    if (line.empty()) break;  // end of the header
    if (base::StartsWithIgnoreCase(line, "subject:")) {
      // 8 is the length of "subject:".
      std::string_view v = line.substr(8);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      // The header block reaches the model as retrieved, encoded-words and all.
      return mime::DecodeWords(v);
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return "";
}

}  // namespace

namespace {

json AnswerJson(std::string_view content) {
  return {{"id", "stand-in"},
          {"object", "chat.completion"},
          {"choices",
           json::array({{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", std::string(content)}}},
                         {"finish_reason", "stop"}}})}};
}

}  // namespace

std::string ChatAnswerBody(std::string_view content) {
  // By default dump throws on text that is not valid UTF-8; `replace` puts U+FFFD there, so any
  // content yields a body. The -1 keeps the JSON on one line.
  return AnswerJson(content).dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply ChatAnswer(std::string_view content) {
  return Reply::With(200, ChatAnswerBody(content), "application/json");
}

std::string ChatAnswerBody(std::string_view content, int64_t prompt, int64_t completion) {
  json answer = AnswerJson(content);
  answer["usage"] = {{"prompt_tokens", prompt},
                     {"completion_tokens", completion},
                     {"total_tokens", prompt + completion}};
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply ChatAnswer(std::string_view content, int64_t prompt, int64_t completion) {
  return Reply::With(200, ChatAnswerBody(content, prompt, completion), "application/json");
}

std::string StandInAnswer(std::string_view request_body) {
  // Malformed JSON gives a discarded value that is no object, so both texts stay empty and the
  // result is the English reply with "(no subject)".
  json request = json::parse(request_body, nullptr, /*allow_exceptions=*/false);
  std::string system;
  std::string user;
  if (request.is_object() && request.contains("messages") && request["messages"].is_array()) {
    for (const json& m : request["messages"]) {
      if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
      // With several messages of one role the last one counts, since each overwrites the one
      // before.
      if (m.value("role", "") == "system") system = m["content"].get<std::string>();
      if (m.value("role", "") == "user") user = m["content"].get<std::string>();
    }
  }
  if (system.starts_with(kDetectionMarker)) return GuessLanguage(user);

  constexpr std::string_view kBodyMarker = "### Email Body:\n";
  // The search for the subject starts behind the marker, so a subject line quoted earlier in the
  // prompt is not used. Without the marker the subject counts as empty.
  size_t at = user.find(kBodyMarker);
  std::string subject = at == std::string::npos
                            ? ""
                            : SubjectOf(std::string_view(user).substr(at + kBodyMarker.size()));
  const bool german = system.find("entirely in German,") != std::string::npos;
  // The subject comes from a mail and is placed into HTML, so markup characters in it must be
  // escaped.
  std::string quoted =
      mail::escapeHtml(subject.empty() ? (german ? "(ohne Betreff)" : "(no subject)") : subject);
  if (german) {
    // A hex escape takes in all hex digits that follow it, so the character right after one must
    // not be 0-9 or a-f: "\xBCr" works because "r" is none.
    return "<p>Vielen Dank f\xC3\xBCr Ihre Nachricht \xE2\x80\x9E" + quoted +
           "\xE2\x80\x9C.</p>\n<p>Dies ist eine vorbereitete Antwort des Platzhalter-Servers; kein "
           "Sprachmodell hat sie geschrieben.</p>";
  }
  return "<p>Thank you for your message \xE2\x80\x9C" + quoted +
         "\xE2\x80\x9D.</p>\n<p>This is a canned reply from the stand-in chat server; no language "
         "model wrote it.</p>";
}

base::Result<std::unique_ptr<ChatServer>> ChatServer::StartScripted(std::vector<Reply> script) {
  base::Result<std::unique_ptr<HttpServer>> server = HttpServer::Start();
  if (!server) return server.error();
  std::unique_ptr<ChatServer> chat(new ChatServer(std::move(*server)));
  // Filled before the route exists, so no handler can be reading it yet and the lock is not needed
  // here.
  chat->script_ = std::move(script);
  // The handler keeps a plain pointer, which stays valid when the unique_ptr is moved to the
  // caller, as the object itself does not move.
  ChatServer* self = chat.get();
  chat->server_->Route(std::string(kChatPath), [self](const RecordedRequest&) {
    std::lock_guard lock(self->mu_);
    // next_ stops at the end of the script, so later requests keep getting the 500.
    if (self->next_ >= self->script_.size())
      return Reply::With(500, "script exhausted", "text/plain");
    return self->script_[self->next_++];
  });
  return chat;
}

base::Result<std::unique_ptr<ChatServer>> ChatServer::StartStandIn(
    std::chrono::milliseconds delay) {
  base::Result<std::unique_ptr<HttpServer>> server = HttpServer::Start();
  if (!server) return server.error();
  std::unique_ptr<ChatServer> chat(new ChatServer(std::move(*server)));
  // Just the delay is captured, by value; with no shared state, simultaneous requests need no
  // lock.
  chat->server_->Route(std::string(kChatPath), [delay](const RecordedRequest& req) {
    if (req.method != "POST") return Reply::With(405, "method not allowed", "text/plain");
    Reply reply = ChatAnswer(StandInAnswer(req.body));
    reply.delay = delay;
    return reply;
  });
  return chat;
}

std::string ChatServer::url() const { return server_->base_url() + std::string(kChatPath); }

std::vector<std::string> ChatServer::bodies() const {
  std::vector<std::string> out;
  for (const RecordedRequest& r : server_->requests()) out.push_back(r.body);
  return out;
}

}  // namespace testsupport
