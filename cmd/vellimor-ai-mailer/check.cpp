#include "cmd/vellimor-ai-mailer/check.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vellimor-ai-mailer/session_limits.h"
#include "config/config.h"
#include "config/warnings.h"
#include "internal/ai/ai.h"
#include "internal/base/duration.h"
#include "internal/base/result.h"
#include "internal/base/stop_signal.h"
#include "internal/base/unicode.h"
#include "internal/fetcher/fetcher.h"
#include "internal/imap/client.h"
#include "internal/logger/format.h"
#include "internal/logger/logger.h"

namespace mailer {
namespace {

constexpr int kCheckPassed = 0;
constexpr int kCheckFailed = 1;
constexpr int kCheckUnusable = 2;

// The probe asks for next to nothing: a handful of tokens of a fixed answer.
constexpr std::string_view kProbePrompt = "Reply with OK.";
constexpr int64_t kProbeMaxTokens = 5;
// The width of the steps' names: the longest ("processed folder") and two blanks.
constexpr size_t kStepColumn = 18;
// How much of the model's answer the report shows.
constexpr size_t kShownAnswerCharacters = 60;

// The report: one line per step, the step's name in a column of its own, then OK, FAILED or
// SKIPPED and what was found.
class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}

  void Ok(std::string_view step, std::string_view detail) { Line(step, "OK", detail); }
  void Failed(std::string_view step, std::string_view detail) {
    failed_.emplace_back(step);
    Line(step, "FAILED", detail);
  }
  // A step that could not be tried because one it needs failed; the failure is already counted.
  void Skipped(std::string_view step, std::string_view reason) { Line(step, "SKIPPED", reason); }

  // The last line; the exit status.
  int Finish() {
    std::string line;
    if (failed_.empty()) {
      line = "all " + std::to_string(steps_) + " checks passed";
    } else {
      line = std::to_string(failed_.size()) + " of " + std::to_string(steps_) + " checks failed:";
      for (size_t i = 0; i < failed_.size(); ++i) line += (i == 0 ? " " : ", ") + failed_[i];
    }
    Write(line + "\n");
    return failed_.empty() ? kCheckPassed : kCheckFailed;
  }

 private:
  void Line(std::string_view step, std::string_view verdict, std::string_view detail) {
    ++steps_;
    std::string line(step);
    if (line.size() < kStepColumn) line.resize(kStepColumn, ' ');
    line += verdict;
    line += "  ";
    line += detail;
    line += '\n';
    Write(line);
  }
  void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  std::FILE* out_;
  int steps_ = 0;
  std::vector<std::string> failed_;
};

// `url` without a user name and password before its host ("https://u:p@host/x" shows as
// "https://host/x"): the report may be pasted anywhere.
std::string WithoutUserInfo(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// What a failed step says about `url`: the error, which names the URL as configured or not, with
// the URL as the report shows it.
std::string FailureAt(const std::string& url, const base::Error& error) {
  const std::string shown = WithoutUserInfo(url);
  std::string text = error.message;
  for (size_t at = text.find(url); at != std::string::npos;
       at = text.find(url, at + shown.size())) {
    text.replace(at, url.size(), shown);
  }
  return text.find(shown) == std::string::npos ? shown + " " + text : text;
}

// The number of characters (code points) of UTF-8 text; a byte that is no UTF-8 counts as one.
size_t Characters(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    int len = 1;
    base::DecodeUtf8(text, len);
    text.remove_prefix(std::max(len, 1));
    ++count;
  }
  return count;
}

// The model's answer for the report: trimmed, shortened to kShownAnswerCharacters, quoted.
std::string ShownAnswer(std::string_view answer) {
  std::string_view rest = base::TrimUnicodeSpace(answer);
  std::string shown;
  for (size_t n = 0; !rest.empty() && n < kShownAnswerCharacters; ++n) {
    int len = 1;
    base::DecodeUtf8(rest, len);
    len = std::max(len, 1);
    shown.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  if (!rest.empty()) shown += "...";
  return logger::Quote(shown);
}

void CheckFolder(Report& report, imap::IMAPClient& client, std::string_view step,
                 std::string_view key, const std::string& name) {
  if (name.empty()) {
    report.Failed(step, std::string(key) + " not configured");
    return;
  }
  base::Result<imap::FolderCheck> found = client.CheckTargetFolder(name);
  if (!found) {
    report.Failed(step, found.error().message);
    return;
  }
  report.Ok(step, found->path + (found->exists ? " exists" : " would be created"));
}

void CheckContextPages(Report& report, const config::Config& cfg) {
  if (cfg.Context.URLs.empty()) {
    report.Ok("context pages", "none configured");
    return;
  }
  std::unique_ptr<fetcher::Fetcher> pages = fetcher::New(cfg.Context.MaxPageBytes);
  for (size_t i = 0; i < cfg.Context.URLs.size(); ++i) {
    const std::string& url = cfg.Context.URLs[i];
    const std::string step = "context page " + std::to_string(i + 1);
    base::Result<fetcher::Page> page = pages->FetchPage(url);
    if (!page) {
      report.Failed(step, FailureAt(url, page.error()));
      continue;
    }
    report.Ok(step, WithoutUserInfo(url) + " " + std::to_string(page->status) + ", " +
                        std::to_string(page->bytes) + " bytes, " +
                        std::to_string(Characters(page->text)) + " characters of text");
  }
}

void CheckChatAPI(Report& report, const config::Config& cfg) {
  const std::string url = cfg.AI.APIURL.empty() ? std::string(ai::kDefaultAPIURL) : cfg.AI.APIURL;
  // Nothing raises it: a check is not shut down in order, it just ends.
  base::StopSignal never;
  std::unique_ptr<ai::AI> model = ai::AI::New(cfg.AI, ai::StopPacing(never));
  const auto started = std::chrono::steady_clock::now();
  base::Result<std::string> answer = model->Probe(kProbePrompt, kProbeMaxTokens);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (!answer) {
    report.Failed("chat API", FailureAt(url, answer.error()));
    return;
  }
  report.Ok("chat API", WithoutUserInfo(url) + " answered " + ShownAnswer(*answer) + " in " +
                            std::to_string(took.count()) + " ms");
}

}  // namespace

int RunCheck(const std::string& configPath, std::FILE* out) {
  Report report(out);

  std::vector<config::UnknownKey> unknownKeys;
  base::Result<config::Config> loaded = config::Load(configPath, &unknownKeys);
  if (!loaded) {
    report.Failed("configuration", loaded.error().message);
    report.Finish();
    return kCheckUnusable;
  }
  const config::Config cfg = std::move(loaded).value();
  // Standard error only: the check's events have no place in the service's log file.
  if (base::Status init = logger::Init(cfg.Logging.Level, ""); !init) {
    report.Failed("configuration", init.error().message);
    report.Finish();
    return kCheckUnusable;
  }
  config::LogWarnings(cfg, unknownKeys);
  if (cfg.Polling.Interval <= base::Duration::zero()) {
    report.Failed("configuration", "polling.interval must be a positive duration, got " +
                                       base::FormatDuration(cfg.Polling.Interval));
    report.Finish();
    return kCheckUnusable;
  }
  report.Ok("configuration", configPath);

  const std::string where = cfg.IMAP.Server + ":" + std::to_string(cfg.IMAP.Port);
  // An empty server would otherwise be taken for this machine by the resolver.
  base::Result<std::unique_ptr<imap::IMAPClient>> connected =
      cfg.IMAP.Server.empty() ? base::Error{"imap.server not configured"}
                              : imap::IMAPClient::New(cfg.IMAP, LimitsFor(cfg.IMAP));
  if (!connected) {
    report.Failed("IMAP login", where + " " + connected.error().message);
    report.Skipped("draft folder", "needs the IMAP login");
    report.Skipped("processed folder", "needs the IMAP login");
  } else {
    report.Ok("IMAP login", where + " as " + cfg.IMAP.Username +
                                (cfg.IMAP.UseTLS ? " (TLS)" : " (plain text, no TLS)"));
    imap::IMAPClient& client = **connected;
    CheckFolder(report, client, "draft folder", "draft_box", cfg.IMAP.DraftBox);
    CheckFolder(report, client, "processed folder", "processed_box", cfg.IMAP.ProcessedBox);
    (void)client.Close();  // LOGOUT
  }

  CheckContextPages(report, cfg);
  CheckChatAPI(report, cfg);
  return report.Finish();
}

}  // namespace mailer
