// service_bench: figures of the whole service for docs/benchmarks.md, measured from outside the
// built vellimor-ai-mailer. Not a test and never run by ctest: it starts throwaway Dovecot
// servers, the stand-in chat-completions server (answers at once, no model) and a context page,
// all on 127.0.0.1, and runs the real program against them.
//   overhead  one cycle over 200 unread messages, from "Processing tick started" to "Completed
//             email processing cycle" as seen on the program's output (steady clock), against a
//             bare replay of the same IMAP commands (taken from Dovecot's rawlog of that run) over
//             one connection plus the same chat exchanges over one keep-alive connection, and
//             against a replay of only APPEND, UID STORE and UID MOVE per message;
//   memory    VmHWM just before SIGTERM after a cycle over 100 and over 1000 messages;
//   idle      VmRSS after start-up with an empty inbox, and CPU (utime+stime) over idle polling
//             at a 1 s interval, info level.
// Usage: service_bench [--runs N] [--idle-seconds S] [--binary PATH] [--show-session]
//                      [overhead] [memory] [idle]
// Each figure is taken several times (overhead 5, memory and idle 3; --runs N sets all), each
// time against fresh servers; the medians are printed last. --show-session prints the service's
// IMAP session for two messages. Every server and process it starts is owned by an object whose
// destructor ends it (by pid).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "testing/chat_server.h"
#include "testing/dovecot.h"
#include "testing/fault_proxy.h"
#include "testing/http_server.h"
#include "testing/imap_wire.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DovecotServer;
using testsupport::RecordedRequest;
using testsupport::Stream;
using testsupport::WireClient;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

std::string g_binary = VELLIMOR_BINARY;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Seconds(WallClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Fixed(double v, int digits = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string Join(const std::vector<double>& v, int digits = 2) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : ", ") + Fixed(x, digits);
  return out;
}

double Mb(double kb) { return kb / 1024; }

// The 1-minute load average: other work on the machine slows the service's thread hand-offs.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// ---------------------------------------------------------------------------------------------
// Sample mail: 2-20 KB, half text/plain, a quarter multipart/alternative (quoted-printable text
// and HTML), a quarter multipart/mixed with a base64 attachment. Fixed seed: the service run and
// its replay see the same mailbox.

std::string Base64Lines(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
  }
  // RFC 2045 6.8: encoded lines of at most 76 characters.
  std::string wrapped;
  for (size_t at = 0; at < out.size(); at += 76) wrapped += out.substr(at, 76) + "\r\n";
  return wrapped;
}

std::string Headers(size_t i, const std::string& content_type) {
  return "From: Sender " + std::to_string(i) + " <sender-" + std::to_string(i) +
         "@example.org>\r\n"
         "To: alice@example.test\r\n"
         "Subject: Question " +
         std::to_string(i) +
         " about my order\r\n"
         "Date: Mon, 03 Mar 2025 09:00:00 +0100\r\n"
         "Message-ID: <bench-" +
         std::to_string(i) +
         "@example.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: " +
         content_type + "\r\n";
}

// Appends `line` to `out` until `out` would grow past `size`.
void FillTo(std::string& out, size_t size, std::string_view line) {
  while (out.size() + line.size() <= size) out += line;
}

constexpr std::string_view kTextLine =
    "Hello, I ordered the blue model last week and would like to know when it ships.\r\n";
constexpr std::string_view kQpLine =
    "Bitte pr=C3=BCfen Sie die Lieferadresse und die Rechnung noch einmal, danke.\r\n";
constexpr std::string_view kHtmlLine =
    "<p>Hello, I ordered the <b>blue model</b> last week: when does it ship?</p>\r\n";

std::string PlainMail(size_t i, size_t size) {
  std::string m = Headers(i, "text/plain; charset=UTF-8") +
                  "Content-Transfer-Encoding: 8bit\r\n\r\nGr\xC3\xBC\xC3\x9F"
                  "e,\r\n";
  FillTo(m, size, kTextLine);
  return m;
}

std::string AlternativeMail(size_t i, size_t size) {
  std::string m = Headers(i, "multipart/alternative; boundary=\"alt-" + std::to_string(i) + "\"") +
                  "\r\n--alt-" + std::to_string(i) +
                  "\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  FillTo(m, size * 2 / 5, kQpLine);
  m += "--alt-" + std::to_string(i) + "\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n";
  const std::string end = "--alt-" + std::to_string(i) + "--\r\n";
  FillTo(m, size - end.size(), kHtmlLine);
  return m + end;
}

std::string MixedMail(size_t i, size_t size, std::mt19937& rng) {
  std::string m = Headers(i, "multipart/mixed; boundary=\"mix-" + std::to_string(i) + "\"") +
                  "\r\n--mix-" + std::to_string(i) +
                  "\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";
  FillTo(m, m.size() + 800, kTextLine);
  m += "--mix-" + std::to_string(i) +
       "\r\nContent-Type: application/pdf; name=\"order.pdf\"\r\n"
       "Content-Disposition: attachment; filename=\"order.pdf\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string end = "--mix-" + std::to_string(i) + "--\r\n";
  // 4 encoded bytes per 3 raw ones, plus a line end per 76 characters.
  const size_t room = size > m.size() + end.size() ? size - m.size() - end.size() : 0;
  std::string raw(room * 57 / 78, '\0');
  for (char& c : raw) c = static_cast<char>(rng() & 0xFF);
  return m + Base64Lines(raw) + end;
}

std::vector<std::string> Mails(size_t n) {
  std::mt19937 rng(20250303);
  std::uniform_int_distribution<size_t> size(2 << 10, 20 << 10);
  std::vector<std::string> mails;
  for (size_t i = 0; i < n; ++i) {
    const size_t s = size(rng);
    switch (i % 4) {
      case 1:
        mails.push_back(AlternativeMail(i, s));
        break;
      case 3:
        mails.push_back(MixedMail(i, s, rng));
        break;
      default:
        mails.push_back(PlainMail(i, s));
    }
  }
  return mails;
}

size_t TotalBytes(const std::vector<std::string>& mails) {
  size_t total = 0;
  for (const std::string& m : mails) total += m.size();
  return total;
}

// ---------------------------------------------------------------------------------------------
// The servers of one run: a fresh Dovecot, the stand-in chat server, a context page and a scratch
// directory for the configuration and the log.

constexpr std::string_view kFaqPage =
    "<!DOCTYPE html><html><head><title>FAQ</title></head><body><h1>Shipping</h1><p>Orders ship "
    "within two working days. Invoices are sent by mail.</p></body></html>";

struct Env {
  std::unique_ptr<DovecotServer> dovecot;
  std::unique_ptr<testsupport::HttpServer> context;
  std::unique_ptr<testsupport::ChatServer> chat;
  std::string dir;
  int concurrency = 0;  // ai.concurrency of the service's configuration

  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    if (chat) chat->Stop();
    if (context) context->Stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  std::string context_url() const { return context->base_url() + "/faq.html"; }
  std::string log_path() const { return dir + "/service.log"; }
};

base::Result<std::unique_ptr<Env>> StartEnv(
    std::chrono::milliseconds chat_delay = std::chrono::milliseconds(0)) {
  auto env = std::make_unique<Env>();
  auto dovecot = DovecotServer::Start();
  if (!dovecot) return base::Wrap("dovecot", dovecot.error());
  env->dovecot = std::move(*dovecot);
  auto context = testsupport::HttpServer::Start();
  if (!context) return base::Wrap("context server", context.error());
  env->context = std::move(*context);
  env->context->Route("/faq.html", testsupport::Reply::With(200, std::string(kFaqPage),
                                                            "text/html; charset=utf-8"));
  auto chat = testsupport::ChatServer::StartStandIn(chat_delay);
  if (!chat) return base::Wrap("stand-in chat server", chat.error());
  env->chat = std::move(*chat);
  std::string tmpl = (std::filesystem::temp_directory_path() / "vellimor-svcbench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return base::Error{"mkdtemp failed"};
  env->dir = tmpl;
  return env;
}

base::Result<WireClient> Login(const Env& env) {
  auto wire = WireClient::Connect(env.dovecot->host(), env.dovecot->imap_port());
  if (!wire) return wire.error();
  if (auto s = wire->Login(env.dovecot->user(), env.dovecot->password()); !s) return s.error();
  return std::move(*wire);
}

base::Status Seed(const Env& env, const std::vector<std::string>& mails) {
  auto wire = Login(env);
  if (!wire) return base::Wrap("seeding", wire.error());
  for (const std::string& m : mails) {
    if (auto uid = wire->Append("INBOX", {}, m); !uid) return base::Wrap("seeding", uid.error());
  }
  (void)wire->Logout();
  return base::Ok();
}

std::string WriteConfig(const Env& env, const std::string& level) {
  std::string yaml;
  auto line = [&yaml](const std::string& text) { yaml += text + "\n"; };
  line("imap:");
  line("  server: 127.0.0.1");
  line("  port: " + std::to_string(env.dovecot->imap_port()));
  line("  username: " + env.dovecot->user());
  line("  password: \"" + env.dovecot->password() + "\"");
  line("  mailbox_in: INBOX");
  line("  draft_box: Drafts");
  line("  processed_box: Processed");
  line("  use_tls: false");
  line("ai:");
  line("  openrouter_api_key: stand-in-needs-no-key");
  line("  model: stand-in");
  line("  temperature: 0.7");
  line("  max_tokens: 1000");
  line("  api_url: \"" + env.chat->url() + "\"");
  line("  timeout: 1m");
  if (env.concurrency > 0) line("  concurrency: " + std::to_string(env.concurrency));
  line("context:");
  line("  urls:");
  line("    - \"" + env.context_url() + "\"");
  line("polling:");
  line("  interval: 1s");
  line("logging:");
  line("  level: " + level);
  line("  file_path: " + env.log_path());
  const std::string path = env.dir + "/config.yaml";
  std::ofstream(path, std::ios::binary) << yaml;
  return path;
}

base::Result<ChildProcess> StartService(const Env& env, const std::string& level) {
  const std::string config = WriteConfig(env, level);
  // Every peer is on loopback; a proxy from the environment must not get in the way. The instance
  // lock goes to the scratch directory, not to a shared /tmp.
  return ChildProcess::Start(
      g_binary, {"-config", config},
      {env.dir, {"no_proxy=*", "NO_PROXY=*", "RUNTIME_DIRECTORY=" + env.dir}, {}});
}

// ---------------------------------------------------------------------------------------------
// /proc figures of the service process

struct Cpu {
  double user_ms = 0;
  double sys_ms = 0;
  double total() const { return user_ms + sys_ms; }
  Cpu operator-(const Cpu& o) const { return {user_ms - o.user_ms, sys_ms - o.sys_ms}; }
};

// utime and stime of the whole process (exited threads included), in ms; USER_HZ steps (10 ms).
Cpu ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the command name: state is field 3, utime 14, stime 15.
  for (int field = 3; field <= 15 && (fields >> f); ++field) {
    if (field == 14) utime = std::stoull(f);
    if (field == 15) stime = std::stoull(f);
  }
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) * 1000.0 / hz, static_cast<double>(stime) * 1000.0 / hz};
}

// Time on a CPU of the threads alive now (schedstat, ns precision) and their ids. Exact for a span
// over which the set of threads stayed the same.
struct LiveThreads {
  double cpu_ms = 0;
  std::vector<std::string> tids;
};

LiveThreads ReadLiveThreads(pid_t pid) {
  LiveThreads t;
  double ns = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long run = 0;
    if (in >> run) ns += static_cast<double>(run);
    t.tids.push_back(task.path().filename().string());
  }
  std::sort(t.tids.begin(), t.tids.end());
  t.cpu_ms = ns / 1e6;
  return t;
}

// A "Key:   1234 kB" line of /proc/<pid>/<file>, in kB; -1 when absent.
long ProcKb(pid_t pid, const std::string& file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

// A line of /proc/<pid>/status ("VmHWM", "VmRSS", "RssAnon", ...), in kB.
long StatusKb(pid_t pid, std::string_view key) { return ProcKb(pid, "status", key); }

// A line of /proc/<pid>/smaps_rollup ("Pss", "Private_Dirty", ...), in kB.
long RollupKb(pid_t pid, std::string_view key) { return ProcKb(pid, "smaps_rollup", key); }

// Resident kB per mapping of /proc/<pid>/smaps, summed by path ("[heap]", "[anon]" for unnamed
// ones), largest first.
std::vector<std::pair<std::string, long>> RssByMapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by_path;
  std::string line, current = "[anon]";
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A mapping's header line starts with its address range ("55d0c-55d0e r--p ...").
    const size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      std::istringstream words(line);
      std::string range, perms, offset, dev, inode, path;
      words >> range >> perms >> offset >> dev >> inode >> path;
      current = path.empty() ? "[anon]" : std::filesystem::path(path).filename().string();
      if (!path.empty() && path[0] == '[') current = path;
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) by_path[current] += std::atol(line.c_str() + 4);
  }
  std::vector<std::pair<std::string, long>> out(by_path.begin(), by_path.end());
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// ---------------------------------------------------------------------------------------------
// One run of the service over a seeded inbox: start, wait for the first cycle, measure, SIGTERM.

struct CycleRun {
  double cycle_ms = 0;   // "Processing tick started" to "Completed email processing cycle"
  Cpu cpu;               // the service's utime and stime over the same span
  long rss_tick_kb = 0;  // VmRSS when the tick was seen, before the retrieval
  long rss_done_kb = 0;  // VmRSS when the totals line was seen (the messages are still held)
  long hwm_kb = 0;       // VmHWM just before SIGTERM, a second after the cycle
  long rss_kb = 0;       // VmRSS, RssAnon and RssFile at the same moment
  long anon_kb = 0;
  long file_kb = 0;
  size_t log_bytes = 0;
  std::string totals;  // the "Completed email processing cycle" line
  WallClock::time_point tick_seen;
  std::vector<std::string> remarks;  // error and warning lines of the log, other oddities
};

std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string Tail(const std::string& text, size_t n) {
  std::vector<std::string> lines = LogLines(text);
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
  }
  return out;
}

base::Result<CycleRun> RunCycle(const Env& env, size_t expected) {
  auto child = StartService(env, "debug");
  if (!child) return child.error();
  CycleRun run;
  if (!child->WaitForText(Stream::kStdout, "Processing tick started", 60s)) {
    return base::Error{"no tick within 60 s:\n" + Tail(child->out(), 10) + child->err()};
  }
  const Clock::time_point t0 = Clock::now();
  run.tick_seen = WallClock::now();
  const Cpu cpu0 = ProcessCpu(child->pid());
  run.rss_tick_kb = StatusKb(child->pid(), "VmRSS");
  if (!child->WaitForText(Stream::kStdout, "Completed email processing cycle", 600s)) {
    return base::Error{"no completed cycle within 600 s:\n" + Tail(child->out(), 10)};
  }
  run.cycle_ms = Ms(Clock::now() - t0);
  run.cpu = ProcessCpu(child->pid()) - cpu0;
  run.rss_done_kb = StatusKb(child->pid(), "VmRSS");
  // The totals line is written while the cycle still holds the messages; the next tick finds
  // the inbox empty and shows what the process keeps.
  std::this_thread::sleep_for(1200ms);
  run.hwm_kb = StatusKb(child->pid(), "VmHWM");
  run.rss_kb = StatusKb(child->pid(), "VmRSS");
  run.anon_kb = StatusKb(child->pid(), "RssAnon");
  run.file_kb = StatusKb(child->pid(), "RssFile");
  child->Signal(SIGTERM);
  std::optional<testsupport::ExitStatus> status = child->Wait(30s);
  if (!status || *status != testsupport::ExitStatus::Exited(0)) {
    return base::Error{"service did not exit 0 after SIGTERM: " +
                       (status ? testsupport::ToString(*status) : std::string("still running"))};
  }

  run.log_bytes = child->out().size();
  // The totals between the token counts ("completionTokens=0 errors=0 processed=N
  // promptTokens=0 skipped=0 totalEmails=N"): the fields are sorted by name.
  const std::string want = "errors=0 processed=" + std::to_string(expected) +
                           " promptTokens=0 skipped=0 totalEmails=" + std::to_string(expected);
  bool totals_ok = false;
  for (const std::string& line : LogLines(child->out())) {
    if (line.find("msg=\"Completed email processing cycle\"") != std::string::npos) {
      totals_ok = line.find(want) != std::string::npos;
      run.totals = line;
      if (!totals_ok) run.remarks.push_back("unexpected totals: " + line);
    }
    if (line.find("level=error") != std::string::npos ||
        line.find("level=warning") != std::string::npos) {
      run.remarks.push_back(line);
    }
  }
  if (!totals_ok) {
    return base::Error{"cycle did not process every message:\n" + Tail(child->out(), 5)};
  }
  if (env.chat->requests().size() != 2 * expected) {
    run.remarks.push_back(std::to_string(env.chat->requests().size()) + " chat requests for " +
                          std::to_string(expected) + " messages");
  }
  auto wire = Login(env);
  if (!wire) return wire.error();
  auto drafts = wire->Select("Drafts");
  auto inbox = wire->Select("INBOX");
  if (!drafts || !inbox || *drafts != expected || *inbox != 0) {
    return base::Error{"mailbox after the cycle: Drafts " +
                       (drafts ? std::to_string(*drafts) : drafts.error().message) + ", INBOX " +
                       (inbox ? std::to_string(*inbox) : inbox.error().message)};
  }
  (void)wire->Logout();
  return run;
}

// ---------------------------------------------------------------------------------------------
// Dovecot's rawlog: the client's commands and the server's tagged replies, with the time stamps
// Dovecot put at the start of every line ("<seconds>.<microseconds> ").

struct TimedText {
  std::string text;                              // without the time stamps
  std::vector<std::pair<size_t, double>> marks;  // offset in text of a line start, its time
  double TimeAt(size_t offset) const {
    auto it = std::upper_bound(marks.begin(), marks.end(), std::make_pair(offset, 1e300));
    return it == marks.begin() ? 0 : std::prev(it)->second;
  }
};

TimedText ReadTimed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TimedText t;
  t.text.reserve(raw.size());
  bool line_start = true;
  for (size_t i = 0; i < raw.size();) {
    if (line_start) {
      line_start = false;
      size_t j = i;
      while (j < raw.size() && std::isdigit(static_cast<unsigned char>(raw[j]))) ++j;
      if (j > i && j < raw.size() && raw[j] == '.') {
        size_t k = j + 1;
        while (k < raw.size() && std::isdigit(static_cast<unsigned char>(raw[k]))) ++k;
        if (k > j + 1 && k < raw.size() && raw[k] == ' ') {
          t.marks.emplace_back(t.text.size(), std::strtod(raw.substr(i, k - i).c_str(), nullptr));
          i = k + 1;
        }
      }
      continue;
    }
    t.text += raw[i];
    line_start = raw[i] == '\n';
    ++i;
  }
  return t;
}

// A literal announced at the end of a line: its size and whether it is synchronising (RFC 3501
// "{n}") rather than non-synchronising (RFC 7888 "{n+}").
std::optional<std::pair<size_t, bool>> TrailingLiteral(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  const size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inner = line.substr(open + 1, line.size() - open - 2);
  const bool sync = inner.empty() || inner.back() != '+';
  if (!sync) inner.remove_suffix(1);
  if (inner.empty() || inner.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<size_t>(std::stoull(std::string(inner))), sync);
}

// One command, or one server response, with its literals.
struct Unit {
  std::vector<std::string> pieces;  // split where a synchronising literal waits for "+"
  double time = 0;                  // of its first line
  std::string first_line;
};

std::vector<Unit> SplitUnits(const TimedText& t) {
  std::vector<Unit> units;
  const std::string& s = t.text;
  size_t pos = 0;
  while (pos < s.size()) {
    Unit u;
    u.time = t.TimeAt(pos);
    u.pieces.emplace_back();
    for (;;) {
      size_t nl = s.find('\n', pos);
      const size_t end = nl == std::string::npos ? s.size() : nl + 1;
      std::string_view line(s.data() + pos, end - pos);
      if (u.first_line.empty()) u.first_line = std::string(line.substr(0, line.find('\r')));
      u.pieces.back() += line;
      pos = end;
      auto literal = TrailingLiteral(line);
      if (!literal || nl == std::string::npos) break;
      if (literal->second) u.pieces.emplace_back();
      const size_t n = std::min(literal->first, s.size() - pos);
      u.pieces.back().append(s, pos, n);
      pos += n;
    }
    units.push_back(std::move(u));
  }
  return units;
}

struct Command {
  Unit unit;
  std::string tag;
  std::string verb;  // "SELECT", "UID MOVE", ...
  std::string status;
  double sent = 0;  // Dovecot read its first line
  double done = 0;  // Dovecot wrote the tagged reply
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The commands of the session whose client bytes contain `marker`.
base::Result<std::vector<Command>> LoadSession(const DovecotServer& dovecot,
                                               std::string_view marker) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dovecot.rawlog_dir(), ec)) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".in")) continue;
    TimedText in = ReadTimed(path);
    if (in.text.find(marker) == std::string::npos) continue;
    TimedText out = ReadTimed(path.substr(0, path.size() - 3) + ".out");
    std::vector<Command> commands;
    std::unordered_map<std::string, size_t> by_tag;
    for (Unit& u : SplitUnits(in)) {
      Command c;
      std::istringstream words(u.first_line);
      std::string verb, sub;
      words >> c.tag >> verb >> sub;
      c.verb = Upper(verb);
      if (c.verb == "UID") c.verb += " " + Upper(sub);
      c.sent = u.time;
      c.unit = std::move(u);
      by_tag[c.tag] = commands.size();
      commands.push_back(std::move(c));
    }
    for (const Unit& u : SplitUnits(out)) {
      std::istringstream words(u.first_line);
      std::string tag, status;
      words >> tag >> status;
      auto it = by_tag.find(tag);
      if (it == by_tag.end()) continue;
      commands[it->second].status = status;
      commands[it->second].done = u.time;
    }
    return commands;
  }
  return base::Error{"no rawlog session with \"" + std::string(marker) + "\""};
}

// Where the time of a command sequence went, by Dovecot's time stamps: inside Dovecot (from
// reading a command to writing its tagged reply) and on the client's side between replies.
struct Breakdown {
  double span_ms = 0;
  double server_ms = 0;
  std::map<std::string, std::pair<int, double>> per_verb;  // count, ms inside Dovecot
};

Breakdown Analyse(const std::vector<Command>& cmds) {
  Breakdown b;
  if (cmds.empty()) return b;
  b.span_ms = (cmds.back().done - cmds.front().sent) * 1000;
  for (const Command& c : cmds) {
    const double ms = (c.done - c.sent) * 1000;
    b.server_ms += ms;
    auto& [count, total] = b.per_verb[c.verb];
    ++count;
    total += ms;
  }
  return b;
}

// The commands of the first cycle: from the first one Dovecot read after the tick was seen (less
// a margin for the race between the log line and the first command; start-up ends a whole
// interval earlier) to the last UID MOVE, which ends the last message's marking.
std::vector<Command> CycleCommands(const std::vector<Command>& all,
                                   WallClock::time_point tick_seen) {
  const double from = Seconds(tick_seen) - 0.25;
  size_t first = all.size();
  size_t last = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (first == all.size() && all[i].sent >= from) first = i;
    if (all[i].verb == "UID MOVE") last = i;
  }
  if (first >= all.size() || last < first) return {};
  return std::vector<Command>(all.begin() + static_cast<long>(first),
                              all.begin() + static_cast<long>(last) + 1);
}

// ---------------------------------------------------------------------------------------------
// The bare replay

// A blocking HTTP/1.1 client on one keep-alive connection: the whole request in one write, the
// reply read by its Content-Length.
class HttpConn {
 public:
  static base::Result<HttpConn> Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Error{"socket failed"};
    HttpConn conn(fd, port);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return base::Error{"connect to 127.0.0.1:" + std::to_string(port) + " failed"};
    }
    return conn;
  }
  HttpConn(HttpConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  ~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one request and returns the status code; the body is read and dropped.
  base::Result<int> Exchange(const std::string& method, const std::string& path,
                             const std::string& body) {
    std::string req = method + " " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAccept: */*\r\nAuthorization: Bearer stand-in-needs-no-key\r\n";
    if (method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    for (std::string_view rest(req); !rest.empty();) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return base::Error{"send failed"};
      rest.remove_prefix(static_cast<size_t>(n));
    }
    size_t header_end;
    while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (auto s = Fill(); !s) return s.error();
    }
    const std::string head = Upper(buf_.substr(0, header_end));
    const int status = std::atoi(head.c_str() + head.find(' ') + 1);
    const size_t cl = head.find("\r\nCONTENT-LENGTH:");
    if (cl == std::string::npos) return base::Error{"reply without Content-Length"};
    const size_t length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    while (buf_.size() < header_end + 4 + length) {
      if (auto s = Fill(); !s) return s.error();
    }
    buf_.erase(0, header_end + 4 + length);
    return status;
  }

 private:
  HttpConn(int fd, uint16_t port) : fd_(fd), port_(port) {}
  base::Status Fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return base::Error{"connection closed or timed out"};
    buf_.append(chunk, static_cast<size_t>(n));
    return base::Ok();
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string buf_;
};

// Sends one recorded command as the service did (waiting for "+" before each synchronising
// literal) and reads to its tagged reply; returns the reply's status.
base::Result<std::string> ReplayCommand(WireClient& wire, const Command& c) {
  for (size_t i = 0; i < c.unit.pieces.size(); ++i) {
    if (auto s = wire.SendRaw(c.unit.pieces[i]); !s) return s.error();
    const bool more = i + 1 < c.unit.pieces.size();
    for (;;) {
      auto r = wire.ReadResponse();
      if (!r) return r.error();
      if (more && r->starts_with("+")) break;
      if (r->starts_with(c.tag + " ")) {
        if (more) return std::string("refused literal");
        std::istringstream words(*r);
        std::string tag, status;
        words >> tag >> status;
        return status;
      }
    }
  }
  return base::Error{"command without pieces"};
}

struct ReplayRun {
  double total_ms = 0;
  double imap_ms = 0;
  double http_ms = 0;
  size_t commands = 0;
  size_t mismatches = 0;         // replies whose status differs from the service's run
  std::vector<Command> session;  // the replay as Dovecot recorded it
};

// The per-message groups: each ends with its APPEND (the service marks a batch at once, after its
// drafts: one UID STORE and one UID MOVE for the batch); the retrieval is everything before the
// first APPEND, the tail (the batch's marking) everything after the last.
struct Plan {
  size_t retrieval = 0;            // commands before the first message's
  std::vector<size_t> group_ends;  // one past each message's last command
};

base::Result<Plan> PlanReplay(const std::vector<Command>& cycle, size_t messages) {
  Plan plan;
  for (size_t i = 0; i < cycle.size(); ++i) {
    if (cycle[i].verb == "APPEND") plan.group_ends.push_back(i + 1);
  }
  if (plan.group_ends.size() != messages || messages < 1) {
    return base::Error{std::to_string(plan.group_ends.size()) + " APPEND commands for " +
                       std::to_string(messages) + " messages"};
  }
  plan.retrieval = plan.group_ends[0] - 1;
  return plan;
}

// What the replay sends of each message's commands.
enum class Sequence {
  kService,  // all of them, as the service sent them
  // Only APPEND, UID STORE and UID MOVE: the inbox stays selected from the retrieval (RFC 3501
  // APPEND needs no selected mailbox), the folders are known to exist, nothing is checked first.
  kMinimal,
};

// Replays the first cycle of the service's run against `env` (seeded like the service's): the
// retrieval, the context page, then per message its two chat exchanges and its IMAP commands.
base::Result<ReplayRun> Replay(const Env& env, const std::vector<Command>& cycle,
                               const std::vector<RecordedRequest>& chat_requests, size_t messages,
                               Sequence sequence) {
  auto plan = PlanReplay(cycle, messages);
  if (!plan) return plan.error();
  if (chat_requests.size() != 2 * messages) {
    return base::Error{"chat requests recorded: " + std::to_string(chat_requests.size())};
  }
  auto wire = Login(env);
  if (!wire) return wire.error();
  if (sequence == Sequence::kMinimal) {
    // Before the clock starts: the minimal sequence takes the folders as given.
    for (const char* folder : {"Drafts", "Processed"}) {
      if (auto s = wire->Create(folder); !s) return s.error();
    }
  }
  auto chat = HttpConn::Connect(env.chat->port());
  if (!chat) return chat.error();
  auto context = HttpConn::Connect(env.context->port());
  if (!context) return context.error();

  ReplayRun run;
  auto imap = [&](size_t from, size_t to) -> base::Status {
    const Clock::time_point t = Clock::now();
    for (size_t i = from; i < to; ++i) {
      const std::string& verb = cycle[i].verb;
      if (sequence == Sequence::kMinimal && i >= plan->retrieval && verb != "APPEND" &&
          verb != "UID STORE" && verb != "UID MOVE") {
        continue;
      }
      auto status = ReplayCommand(*wire, cycle[i]);
      if (!status) return base::Wrap("replaying " + cycle[i].unit.first_line, status.error());
      if (*status != cycle[i].status) ++run.mismatches;
      ++run.commands;
    }
    run.imap_ms += Ms(Clock::now() - t);
    return base::Ok();
  };
  auto http = [&](HttpConn& conn, const std::string& method, const std::string& path,
                  const std::string& body) -> base::Status {
    const Clock::time_point t = Clock::now();
    auto status = conn.Exchange(method, path, body);
    run.http_ms += Ms(Clock::now() - t);
    if (!status) return base::Wrap("HTTP " + path, status.error());
    if (*status != 200) return base::Error{"HTTP " + path + ": status " + std::to_string(*status)};
    return base::Ok();
  };

  const Clock::time_point start = Clock::now();
  if (auto s = imap(0, plan->retrieval); !s) return s.error();
  if (auto s = http(*context, "GET", "/faq.html", ""); !s) return s.error();
  size_t from = plan->retrieval;
  for (size_t k = 0; k < messages; ++k) {
    for (size_t j = 2 * k; j < 2 * k + 2; ++j) {
      const std::string& body = chat_requests[j].body;
      if (auto s = http(*chat, "POST", std::string(testsupport::kChatPath), body); !s) {
        return s.error();
      }
    }
    if (auto s = imap(from, plan->group_ends[k]); !s) return s.error();
    from = plan->group_ends[k];
  }
  if (auto s = imap(from, cycle.size()); !s) return s.error();
  run.total_ms = Ms(Clock::now() - start);
  (void)wire->Logout();
  if (auto session = LoadSession(*env.dovecot, "UID MOVE ")) run.session = std::move(*session);
  return run;
}

// ---------------------------------------------------------------------------------------------
// Reports

void PrintBreakdown(const std::string& title, const std::vector<Command>& cmds, size_t messages) {
  Breakdown b = Analyse(cmds);
  const double n = static_cast<double>(messages);
  std::cout << "  " << title << ": span " << Fixed(b.span_ms / n, 3) << " ms/msg, inside Dovecot "
            << Fixed(b.server_ms / n, 3) << " ms/msg, between replies (client side) "
            << Fixed((b.span_ms - b.server_ms) / n, 3) << " ms/msg\n";
  std::vector<std::pair<std::string, std::pair<int, double>>> verbs(b.per_verb.begin(),
                                                                    b.per_verb.end());
  std::sort(verbs.begin(), verbs.end(),
            [](const auto& a, const auto& z) { return a.second.second > z.second.second; });
  for (const auto& [verb, figures] : verbs) {
    std::cout << "      " << verb << ": " << Fixed(figures.first / n, 2) << " per msg, "
              << Fixed(figures.second / n, 3) << " ms/msg inside Dovecot ("
              << Fixed(figures.second / figures.first, 3) << " ms each)\n";
  }
  // Long waits between a reply and the next command: where the client side spent its time.
  std::map<std::string, std::pair<int, double>> gaps;  // by the command that follows
  int long_gaps = 0;
  double long_total = 0;
  for (size_t i = 1; i < cmds.size(); ++i) {
    const double gap = (cmds[i].sent - cmds[i - 1].done) * 1000;
    auto& [count, total] = gaps[cmds[i].verb];
    ++count;
    total += gap;
    if (gap > 5) {
      ++long_gaps;
      long_total += gap;
    }
  }
  std::cout << "      gaps before (client side):";
  for (const auto& [verb, figures] : gaps) {
    std::cout << " " << verb << " " << Fixed(figures.second / n, 3);
  }
  std::cout << " ms/msg; " << long_gaps << " gaps over 5 ms, " << Fixed(long_total, 0)
            << " ms in all\n";
}

void PrintRemarks(const std::vector<std::string>& remarks) {
  for (size_t i = 0; i < remarks.size() && i < 10; ++i) std::cout << "    ! " << remarks[i] << "\n";
  if (remarks.size() > 10) std::cout << "    ! ... " << remarks.size() - 10 << " more\n";
}

struct Options {
  int runs = 3;           // memory and idle
  int overhead_runs = 5;  // the cheapest figure and the one most sensitive to load
  int idle_seconds = 60;
  bool show_session = false;
  bool overhead = false;
  bool memory = false;
  bool idle = false;
  bool backlog = false;
  bool soak = false;
  bool burst = false;
  bool rounds = false;
  int soak_cycles = 1000;
};

// A short run with two messages that prints the service's session command by command: the
// sequence the replay repeats.
int ShowSession() {
  auto env = StartEnv();
  if (!env) return std::cerr << env.error().message << "\n", 1;
  const std::vector<std::string> mails = Mails(2);
  if (auto s = Seed(**env, mails); !s) return std::cerr << s.error().message << "\n", 1;
  auto run = RunCycle(**env, mails.size());
  if (!run) return std::cerr << run.error().message << "\n", 1;
  auto session = LoadSession(*(*env)->dovecot, "UID MOVE ");
  if (!session) return std::cerr << session.error().message << "\n", 1;
  const std::vector<Command> cycle = CycleCommands(*session, run->tick_seen);
  const double t0 = session->empty() ? 0 : session->front().sent;
  for (const Command& c : *session) {
    const bool in_cycle =
        std::any_of(cycle.begin(), cycle.end(), [&](const Command& x) { return x.tag == c.tag; });
    std::string line = c.unit.first_line.substr(0, 110);
    std::cout << (in_cycle ? "  * " : "    ") << Fixed((c.sent - t0) * 1000, 1) << " ms  "
              << Fixed((c.done - c.sent) * 1000, 3) << " ms  " << c.status << "  " << line << "\n";
  }
  std::cout << "(* = the first cycle, as the replay takes it)\n" << run->totals << "\n";
  PrintRemarks(run->remarks);
  return 0;
}

bool Overhead(const Options& o) {
  constexpr size_t kMessages = 200;
  const std::vector<std::string> mails = Mails(kMessages);
  std::cout << "\n## Per-message overhead: " << kMessages << " messages, "
            << Fixed(static_cast<double>(TotalBytes(mails)) / (1 << 20), 2) << " MB\n";
  std::vector<double> bare_min;
  std::vector<double> service, cpu, cpu_sys, bare, bare_imap, bare_http, ratio, ratio_imap;
  for (int r = 0; r < o.overhead_runs; ++r) {
    std::vector<Command> cycle;
    std::vector<RecordedRequest> requests;
    {
      auto env = StartEnv();
      if (!env) return std::cerr << env.error().message << "\n", false;
      if (auto s = Seed(**env, mails); !s) return std::cerr << s.error().message << "\n", false;
      auto run = RunCycle(**env, kMessages);
      if (!run) return std::cerr << "service run: " << run.error().message << "\n", false;
      auto session = LoadSession(*(*env)->dovecot, "UID MOVE ");
      if (!session) return std::cerr << session.error().message << "\n", false;
      cycle = CycleCommands(*session, run->tick_seen);
      requests = (*env)->chat->requests();
      service.push_back(run->cycle_ms / kMessages);
      cpu.push_back(run->cpu.total() / kMessages);
      cpu_sys.push_back(run->cpu.sys_ms / kMessages);
      std::cout << "run " << r + 1 << ": service " << Fixed(run->cycle_ms / kMessages, 3)
                << " ms/msg (cycle " << Fixed(run->cycle_ms, 0) << " ms; service CPU "
                << Fixed(run->cpu.total() / kMessages, 3) << " ms/msg, of it system "
                << Fixed(run->cpu.sys_ms / kMessages, 3) << "), " << cycle.size()
                << " IMAP commands, " << (*env)->chat->connections() << " chat connections, "
                << run->log_bytes / 1024 << " KB of debug log; load " << LoadAverage() << "\n";
      std::cout << "  " << run->totals << "\n";
      PrintBreakdown("service session", cycle, kMessages);
      PrintRemarks(run->remarks);
    }
    // A fresh server seeded alike, so that UIDs and folder states repeat.
    auto env = StartEnv();
    if (!env) return std::cerr << env.error().message << "\n", false;
    if (auto s = Seed(**env, mails); !s) return std::cerr << s.error().message << "\n", false;
    auto replay = Replay(**env, cycle, requests, kMessages, Sequence::kService);
    if (!replay) return std::cerr << "replay: " << replay.error().message << "\n", false;
    bare.push_back(replay->total_ms / kMessages);
    bare_imap.push_back(replay->imap_ms / kMessages);
    bare_http.push_back(replay->http_ms / kMessages);
    ratio.push_back(service.back() / bare.back());
    ratio_imap.push_back(service.back() / bare_imap.back());
    std::cout << "       bare replay " << Fixed(bare.back(), 3) << " ms/msg (IMAP "
              << Fixed(bare_imap.back(), 3) << ", HTTP " << Fixed(bare_http.back(), 3) << "), "
              << replay->commands << " commands, " << replay->mismatches
              << " status mismatches; ratio " << Fixed(ratio.back(), 2) << " (to IMAP only "
              << Fixed(ratio_imap.back(), 2) << ")\n";
    const std::vector<Command> replayed = CycleCommands(replay->session, WallClock::time_point());
    PrintBreakdown("replay session", replayed, kMessages);

    auto env_min = StartEnv();
    if (!env_min) return std::cerr << env_min.error().message << "\n", false;
    if (auto s = Seed(**env_min, mails); !s) return std::cerr << s.error().message << "\n", false;
    auto minimal = Replay(**env_min, cycle, requests, kMessages, Sequence::kMinimal);
    if (!minimal) return std::cerr << "minimal replay: " << minimal.error().message << "\n", false;
    bare_min.push_back(minimal->total_ms / kMessages);
    std::cout << "       minimal replay (APPEND, UID STORE, UID MOVE per message) "
              << Fixed(bare_min.back(), 3) << " ms/msg (IMAP "
              << Fixed(minimal->imap_ms / kMessages, 3) << ", HTTP "
              << Fixed(minimal->http_ms / kMessages, 3) << "), " << minimal->commands
              << " commands, " << minimal->mismatches << " status mismatches\n";
    PrintBreakdown("minimal replay session",
                   CycleCommands(minimal->session, WallClock::time_point()), kMessages);
  }
  std::cout << "median: service " << Fixed(Median(service), 3) << " ms/msg [" << Join(service, 3)
            << "], service CPU " << Fixed(Median(cpu), 3) << " ms/msg (system "
            << Fixed(Median(cpu_sys), 3) << "), bare replay " << Fixed(Median(bare), 3)
            << " ms/msg [" << Join(bare, 3) << "] (IMAP " << Fixed(Median(bare_imap), 3)
            << ", HTTP " << Fixed(Median(bare_http), 3) << "), ratio " << Fixed(Median(ratio), 2)
            << " [" << Join(ratio) << "], to IMAP only " << Fixed(Median(ratio_imap), 2)
            << "; target 1.5: " << (Median(ratio) <= 1.5 ? "met" : "MISSED") << "; minimal replay "
            << Fixed(Median(bare_min), 3) << " ms/msg [" << Join(bare_min, 3) << "]\n";
  return true;
}

bool Memory(const Options& o) {
  for (size_t n : {size_t{100}, size_t{1000}}) {
    const std::vector<std::string> mails = Mails(n);
    const double mb = static_cast<double>(TotalBytes(mails)) / (1 << 20);
    const double target = 1.3 * mb + 10;
    std::cout << "\n## Peak memory: " << n << " messages, " << Fixed(mb, 2) << " MB; target "
              << Fixed(target, 1) << " MB\n";
    std::vector<double> hwm, growth, per_msg;
    for (int r = 0; r < o.runs; ++r) {
      auto env = StartEnv();
      if (!env) return std::cerr << env.error().message << "\n", false;
      if (auto s = Seed(**env, mails); !s) return std::cerr << s.error().message << "\n", false;
      auto run = RunCycle(**env, n);
      if (!run) return std::cerr << "service run: " << run.error().message << "\n", false;
      hwm.push_back(Mb(static_cast<double>(run->hwm_kb)));
      growth.push_back(Mb(static_cast<double>(run->hwm_kb - run->rss_tick_kb)));
      per_msg.push_back(run->cycle_ms / static_cast<double>(n));
      std::cout << "run " << r + 1 << ": VmHWM " << Fixed(hwm.back(), 1)
                << " MB, VmRSS at the tick " << Fixed(Mb(static_cast<double>(run->rss_tick_kb)), 1)
                << " MB (peak growth " << Fixed(growth.back(), 1) << " MB), at the totals line "
                << Fixed(Mb(static_cast<double>(run->rss_done_kb)), 1) << " MB, 1.2 s later "
                << Fixed(Mb(static_cast<double>(run->rss_kb)), 1) << " MB (anon "
                << Fixed(Mb(static_cast<double>(run->anon_kb)), 1) << ", file "
                << Fixed(Mb(static_cast<double>(run->file_kb)), 1) << "), cycle "
                << Fixed(run->cycle_ms, 0) << " ms (" << Fixed(per_msg.back(), 3)
                << " ms/msg); load " << LoadAverage() << "\n";
      if (auto session = LoadSession(*(*env)->dovecot, "UID MOVE ")) {
        Breakdown b = Analyse(CycleCommands(*session, run->tick_seen));
        const double k = static_cast<double>(n);
        std::cout << "    inside Dovecot " << Fixed(b.server_ms / k, 3) << " ms/msg (SELECT "
                  << Fixed(b.per_verb["SELECT"].second / k, 3) << ", UID MOVE "
                  << Fixed(b.per_verb["UID MOVE"].second / k, 3) << ", APPEND "
                  << Fixed(b.per_verb["APPEND"].second / k, 3) << "), client side "
                  << Fixed((b.span_ms - b.server_ms) / k, 3) << " ms/msg\n";
      }
      PrintRemarks(run->remarks);
    }
    std::cout << "median: VmHWM " << Fixed(Median(hwm), 1) << " MB [" << Join(hwm, 1)
              << "] = " << Fixed(Median(hwm) / mb, 2)
              << "x the message bytes; growth over the tick's VmRSS " << Fixed(Median(growth), 1)
              << " MB = " << Fixed(Median(growth) / mb, 2) << "x the message bytes; target "
              << Fixed(target, 1) << " MB: " << (Median(hwm) <= target ? "met" : "MISSED")
              << "; cycle " << Fixed(Median(per_msg), 3) << " ms/msg\n";
  }
  return true;
}

// A backlog far larger than a batch: peak memory stays that of a batch, and the commands the
// service sends per message in steady state. The large messages are what mail with an attachment
// looks like (a short text and a base64 PDF), so that the prompts stay small.
bool Backlog(const Options& o) {
  struct Shape {
    size_t n;
    size_t bytes;
  };
  for (const Shape shape : {Shape{1000, 1370 * 1000}, Shape{2000, 5 << 10}}) {
    std::cout << "\n## Backlog: " << shape.n << " messages of " << shape.bytes << " bytes\n";
    std::vector<double> hwm, per_msg, commands;
    for (int r = 0; r < o.runs; ++r) {
      auto env = StartEnv();
      if (!env) return std::cerr << env.error().message << "\n", false;
      {
        // Seeded one message at a time, so that the driver never holds the backlog either.
        std::mt19937 rng(20250303);
        auto wire = Login(**env);
        if (!wire) return std::cerr << wire.error().message << "\n", false;
        for (size_t i = 0; i < shape.n; ++i) {
          const std::string m =
              shape.bytes > (64 << 10) ? MixedMail(i, shape.bytes, rng) : PlainMail(i, shape.bytes);
          if (auto uid = wire->Append("INBOX", {}, m); !uid) {
            return std::cerr << "seeding: " << uid.error().message << "\n", false;
          }
        }
        (void)wire->Logout();
      }
      auto run = RunCycle(**env, shape.n);
      if (!run) return std::cerr << "service run: " << run.error().message << "\n", false;
      hwm.push_back(Mb(static_cast<double>(run->hwm_kb)));
      per_msg.push_back(run->cycle_ms / static_cast<double>(shape.n));
      double count = 0;
      std::map<std::string, int> verbs;
      if (auto session = LoadSession(*(*env)->dovecot, "UID MOVE ")) {
        for (const Command& c : CycleCommands(*session, run->tick_seen)) {
          ++verbs[c.verb];
          ++count;
        }
      }
      commands.push_back(count / static_cast<double>(shape.n));
      std::cout << "run " << r + 1 << ": VmHWM " << Fixed(hwm.back(), 1) << " MB, cycle "
                << Fixed(run->cycle_ms / 1000, 1) << " s (" << Fixed(per_msg.back(), 2)
                << " ms/msg), " << Fixed(commands.back(), 2) << " IMAP commands per message:";
      for (const auto& [verb, n] : verbs) std::cout << " " << verb << " " << n;
      std::cout << "; load " << LoadAverage() << "\n";
      PrintRemarks(run->remarks);
    }
    std::cout << "median: VmHWM " << Fixed(Median(hwm), 1) << " MB [" << Join(hwm, 1) << "], "
              << Fixed(Median(commands), 2) << " commands per message, "
              << Fixed(Median(per_msg), 2) << " ms/msg\n";
  }
  return true;
}

// A burst with a slow model: 100 messages, a stand-in that answers each request after 250 ms,
// ai.concurrency 1, 4 and 8. The serial floor of the model alone is two calls per message one
// after the other: 500 ms per message.
bool Burst(const Options& o) {
  constexpr size_t kMessages = 100;
  constexpr auto kDelay = 250ms;
  const double floor_ms = 2 * std::chrono::duration<double, std::milli>(kDelay).count();
  const std::vector<std::string> mails = Mails(kMessages);
  std::cout << "\n## Burst: " << kMessages << " messages, the model answers after "
            << kDelay.count() << " ms (serial floor " << Fixed(floor_ms, 0) << " ms/msg)\n";
  std::map<int, std::vector<double>> per_msg;
  for (int r = 0; r < o.runs; ++r) {
    for (int concurrency : {1, 4, 8}) {
      auto env = StartEnv(kDelay);
      if (!env) return std::cerr << env.error().message << "\n", false;
      (*env)->concurrency = concurrency;
      if (auto s = Seed(**env, mails); !s) return std::cerr << s.error().message << "\n", false;
      auto run = RunCycle(**env, kMessages);
      if (!run) return std::cerr << "service run: " << run.error().message << "\n", false;
      // Each message exactly once: as many drafts as messages (RunCycle), each answering another.
      auto wire = Login(**env);
      if (!wire) return std::cerr << wire.error().message << "\n", false;
      std::set<std::string> answered;
      if (auto n = wire->Select("Drafts")) {
        for (uint32_t uid = 1; uid <= *n; ++uid) {
          if (auto raw = wire->FetchRaw("Drafts", uid)) {
            const size_t at = raw->find("In-Reply-To: ");
            if (at != std::string::npos) {
              answered.insert(raw->substr(at, raw->find('\r', at) - at));
            }
          }
        }
      }
      (void)wire->Logout();
      if (answered.size() != kMessages) {
        run->remarks.push_back(std::to_string(answered.size()) + " distinct In-Reply-To among " +
                               "the drafts");
      }
      const double ms = run->cycle_ms / kMessages;
      per_msg[concurrency].push_back(ms);
      std::cout << "run " << r + 1 << ", ai.concurrency " << concurrency << ": cycle "
                << Fixed(run->cycle_ms / 1000, 2) << " s, " << Fixed(ms, 1) << " ms/msg, "
                << Fixed(ms / floor_ms, 3) << " of the serial floor, "
                << (*env)->chat->connections() << " chat connections, " << answered.size()
                << " distinct answers; load " << LoadAverage() << "\n";
      PrintRemarks(run->remarks);
    }
  }
  const double serial = Median(per_msg[1]);
  for (const auto& [concurrency, v] : per_msg) {
    std::cout << "median: ai.concurrency " << concurrency << " " << Fixed(Median(v), 1)
              << " ms/msg [" << Join(v, 1) << "], ratio to the serial floor "
              << Fixed(Median(v) / floor_ms, 3) << ", to ai.concurrency 1 "
              << Fixed(Median(v) / serial, 3) << "\n";
  }
  return true;
}

// IMAP round trips as the inbox grows: N unread messages (N = 100, 1000, 3000) answered in one
// cycle with a model that answers at once, ai.concurrency 1; the commands of the cycle counted from
// Dovecot's rawlog, and beside them a bare client that sends the same commands byte for byte and
// the same chat requests, against a fresh Dovecot seeded alike.
bool Rounds(const Options& o) {
  std::cout << "\n## IMAP round trips by inbox size\n";
  std::map<size_t, std::vector<double>> service, bare, commands;
  for (size_t n : {size_t{100}, size_t{1000}, size_t{3000}}) {
    std::vector<std::string> mails;
    for (size_t i = 0; i < n; ++i) mails.push_back(PlainMail(i, 2048));
    for (int r = 0; r < o.runs; ++r) {
      std::vector<Command> cycle;
      std::vector<RecordedRequest> requests;
      std::map<std::string, int> verbs;
      {
        auto env = StartEnv();
        if (!env) return std::cerr << env.error().message << "\n", false;
        if (auto s = Seed(**env, mails); !s) return std::cerr << s.error().message << "\n", false;
        auto run = RunCycle(**env, n);
        if (!run) return std::cerr << "service run: " << run.error().message << "\n", false;
        auto session = LoadSession(*(*env)->dovecot, "UID MOVE ");
        if (!session) return std::cerr << session.error().message << "\n", false;
        cycle = CycleCommands(*session, run->tick_seen);
        requests = (*env)->chat->requests();
        for (const Command& c : cycle) ++verbs[c.verb];
        service[n].push_back(run->cycle_ms / static_cast<double>(n));
        commands[n].push_back(static_cast<double>(cycle.size()) / static_cast<double>(n));
        PrintRemarks(run->remarks);
      }
      auto env = StartEnv();
      if (!env) return std::cerr << env.error().message << "\n", false;
      if (auto s = Seed(**env, mails); !s) return std::cerr << s.error().message << "\n", false;
      auto replay = Replay(**env, cycle, requests, n, Sequence::kService);
      if (!replay) return std::cerr << "replay: " << replay.error().message << "\n", false;
      bare[n].push_back(replay->total_ms / static_cast<double>(n));
      std::cout << n << " unread, run " << r + 1 << ": service " << Fixed(service[n].back(), 3)
                << " ms/msg, bare client " << Fixed(bare[n].back(), 3) << " ms/msg (IMAP "
                << Fixed(replay->imap_ms / static_cast<double>(n), 3) << "), " << replay->mismatches
                << " status mismatches; " << cycle.size() << " commands in the cycle ("
                << Fixed(commands[n].back(), 3) << " per message):";
      for (const auto& [verb, count] : verbs) std::cout << " " << verb << " " << count;
      std::cout << "; load " << LoadAverage() << "\n";
    }
  }
  const double s100 = Median(service[100]);
  const double b100 = Median(bare[100]);
  for (size_t n : {size_t{100}, size_t{1000}, size_t{3000}}) {
    std::cout << "median: " << n << " unread: " << Fixed(Median(commands[n]), 3)
              << " commands/msg, service " << Fixed(Median(service[n]), 3) << " ms/msg ["
              << Join(service[n], 3) << "] (growth " << Fixed(Median(service[n]) / s100, 2)
              << "), bare client " << Fixed(Median(bare[n]), 3) << " ms/msg [" << Join(bare[n], 3)
              << "] (growth " << Fixed(Median(bare[n]) / b100, 2) << "), ratio "
              << Fixed(Median(service[n]) / Median(bare[n]), 2) << "\n";
  }
  return true;
}

// Many cycles with faults injected every few cycles: the API answers 500 for a while, the context
// page fails, the IMAP link is cut. Mail keeps arriving meanwhile. Resident memory is sampled
// throughout; at the end, with the faults gone, every message must have exactly one draft and be
// in the processed folder.
bool Soak(const Options& o) {
  std::cout << "\n## Soak: " << o.soak_cycles << " cycles, a fault every 10 cycles\n";
  auto dovecot = DovecotServer::Start();
  if (!dovecot) return std::cerr << dovecot.error().message << "\n", false;
  auto proxy = testsupport::FaultProxy::Start((*dovecot)->host(), (*dovecot)->imap_port());
  if (!proxy) return std::cerr << proxy.error().message << "\n", false;
  auto context = testsupport::HttpServer::Start();
  auto chat = testsupport::HttpServer::Start();
  if (!context || !chat) return std::cerr << "http servers\n", false;
  std::atomic<int> context_failures{0}, chat_failures{0};
  (*context)->Route("/faq.html", [&](const testsupport::RecordedRequest&) {
    if (context_failures > 0 && context_failures-- > 0) {
      return testsupport::Reply::With(503, "down for maintenance");
    }
    return testsupport::Reply::With(200, std::string(kFaqPage), "text/html; charset=utf-8");
  });
  (*chat)->Route(std::string(testsupport::kChatPath), [&](const testsupport::RecordedRequest& r) {
    if (chat_failures > 0 && chat_failures-- > 0) return testsupport::Reply::With(500, "oops");
    return testsupport::ChatAnswer(testsupport::StandInAnswer(r.body));
  });

  std::string tmpl = (std::filesystem::temp_directory_path() / "vellimor-soak-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return std::cerr << "mkdtemp failed\n", false;
  const std::string dir = tmpl;
  std::string yaml = "imap:\n  server: 127.0.0.1\n  port: " + std::to_string((*proxy)->port()) +
                     "\n  username: " + (*dovecot)->user() + "\n  password: \"" +
                     (*dovecot)->password() +
                     "\"\n  mailbox_in: INBOX\n  draft_box: Drafts\n  processed_box: Processed\n"
                     "  command_timeout: 2s\n"
                     "ai:\n  openrouter_api_key: stand-in\n  model: stand-in\n  api_url: \"" +
                     (*chat)->base_url() + std::string(testsupport::kChatPath) +
                     "\"\n  timeout: 10s\ncontext:\n  urls:\n    - \"" + (*context)->base_url() +
                     "/faq.html\"\npolling:\n  interval: 100ms\nlogging:\n  level: debug\n"
                     "  file_path: " +
                     dir + "/service.log\n";
  std::ofstream(dir + "/config.yaml", std::ios::binary) << yaml;
  auto child =
      ChildProcess::Start(g_binary, {"-config", dir + "/config.yaml"},
                          {dir, {"no_proxy=*", "NO_PROXY=*", "RUNTIME_DIRECTORY=" + dir}, {}});
  if (!child) return std::cerr << child.error().message << "\n", false;

  auto wire = WireClient::Connect((*dovecot)->host(), (*dovecot)->imap_port());
  if (!wire || !wire->Login((*dovecot)->user(), (*dovecot)->password())) {
    return std::cerr << "wire login failed\n", false;
  }
  constexpr std::string_view kTick = "Processing tick completed";
  size_t ticks = 0, scanned = 0, seeded = 0, faults = 0;
  std::vector<std::pair<size_t, double>> rss;  // (cycle, MB)
  const Clock::time_point start = Clock::now();
  size_t next_event = 5;
  while (ticks < static_cast<size_t>(o.soak_cycles)) {
    (void)child->WaitForText(Stream::kStdout, "\x01never", 100ms);  // reads what has come
    const std::string& out = child->out();
    for (size_t at; (at = out.find(kTick, scanned)) != std::string::npos;) {
      ++ticks;
      scanned = at + kTick.size();
    }
    if (Clock::now() - start > 60min) return std::cerr << "soak: out of time\n", false;
    if (ticks < next_event) continue;
    next_event += 5;
    // A new message every 5 cycles, a fault every 10: API 500 (three answers: one message's
    // attempts), a failed context page, a cut IMAP link, in turn.
    if (auto uid = wire->Append("INBOX", {}, PlainMail(seeded, 3000)); !uid) {
      return std::cerr << "seeding: " << uid.error().message << "\n", false;
    }
    ++seeded;
    if ((next_event / 5) % 2 == 0) {
      switch (faults++ % 3) {
        case 0:
          chat_failures = 3;
          break;
        case 1:
          context_failures = 1;
          break;
        case 2:
          // The next NOOP: occurrences count from the moment a fault is armed.
          (*proxy)->Arm(testsupport::Fault::Cut("NOOP").At(1));
          break;
      }
    }
    if (ticks % 50 < 5) {
      rss.emplace_back(ticks, Mb(static_cast<double>(StatusKb(child->pid(), "VmRSS"))));
    }
  }
  // The faults stop; the last messages must get through.
  chat_failures = 0;
  context_failures = 0;
  const Clock::time_point drain = Clock::now();
  size_t drafts = 0, processed = 0, unread = 0;
  std::set<std::string> answered;
  bool duplicates = false;
  for (;;) {
    (void)child->WaitForText(Stream::kStdout, "\x01never", 500ms);
    auto d = wire->FetchFlags("Drafts");
    auto p = wire->FetchFlags("Processed");
    auto u = wire->Search("INBOX", "ALL");
    drafts = d ? d->size() : 0;
    processed = p ? p->size() : 0;
    unread = u ? u->size() : 0;
    if ((drafts >= seeded && processed >= seeded && unread == 0) || Clock::now() - drain > 120s) {
      break;
    }
  }
  if (auto d = wire->FetchFlags("Drafts")) {
    for (const auto& m : *d) {
      auto raw = wire->FetchRaw("Drafts", m.uid);
      if (!raw) continue;
      const size_t at = raw->find("In-Reply-To: ");
      const std::string id =
          at == std::string::npos ? "" : raw->substr(at, raw->find("\r\n", at) - at);
      duplicates = duplicates || !answered.insert(id).second;
    }
  }
  const double hwm = Mb(static_cast<double>(StatusKb(child->pid(), "VmHWM")));
  child->Signal(SIGTERM);
  const auto status = child->Wait(30s);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const auto count = [&child](std::string_view text) {
    size_t n = 0;
    for (size_t at = 0; (at = child->out().find(text, at)) != std::string::npos;
         at += text.size()) {
      ++n;
    }
    return n;
  };
  std::cout << "seen in the log: " << count("Failed to generate reply") << " failed replies, "
            << count("Failed to fetch context content") << " failed context fetches, "
            << count("IMAP connection lost, reconnecting") << " reconnects, "
            << count("Draft already exists for email") << " drafts found already stored, "
            << (*proxy)->fired() << " IMAP cuts made\n";
  std::cout << "cycles " << ticks << " in " << Fixed(Ms(drain - start) / 1000, 0) << " s; "
            << seeded << " messages, " << faults << " faults (API 500, context 503, IMAP cut in "
            << "turn); after the faults: " << drafts << " drafts (" << answered.size()
            << " distinct In-Reply-To" << (duplicates ? ", DUPLICATES" : "") << "), " << processed
            << " processed, " << unread << " left in the inbox; VmHWM " << Fixed(hwm, 1)
            << " MB; exit "
            << (status && *status == testsupport::ExitStatus::Exited(0) ? "0" : "??")
            << "\nVmRSS (MB) by cycle:";
  for (const auto& [cycle, mb] : rss) std::cout << " " << cycle << ":" << Fixed(mb, 1);
  std::cout << "\n";
  return drafts == seeded && processed == seeded && unread == 0 && !duplicates;
}

bool Idle(const Options& o) {
  std::cout << "\n## Idle: empty inbox, info level, 1 s interval, " << o.idle_seconds << " s\n";
  std::vector<double> rss_start, rss_end, per_tick, per_tick_live;
  for (int r = 0; r < o.runs; ++r) {
    auto env = StartEnv();
    if (!env) return std::cerr << env.error().message << "\n", false;
    auto child = StartService(**env, "info");
    if (!child) return std::cerr << child.error().message << "\n", false;
    if (!child->WaitForText(Stream::kStdout, "Starting email processing loop", 30s)) {
      return std::cerr << "no start-up line:\n" << child->out() << child->err(), false;
    }
    const Clock::time_point started = Clock::now();
    // Past the processing task's start, still before the first tick (one interval on).
    std::this_thread::sleep_for(200ms);
    const pid_t pid = child->pid();
    rss_start.push_back(Mb(static_cast<double>(StatusKb(pid, "VmRSS"))));
    const long anon = StatusKb(pid, "RssAnon");
    const long file = StatusKb(pid, "RssFile");
    const long pss = RollupKb(pid, "Pss");
    const long priv = RollupKb(pid, "Private_Clean") + RollupKb(pid, "Private_Dirty");
    const std::vector<std::pair<std::string, long>> mappings = RssByMapping(pid);
    const Cpu cpu0 = ProcessCpu(pid);
    const LiveThreads live0 = ReadLiveThreads(pid);
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(o.idle_seconds));
    const Cpu cpu_span = ProcessCpu(pid) - cpu0;
    const double cpu = cpu_span.total();
    const LiveThreads live1 = ReadLiveThreads(pid);
    const double live = live1.cpu_ms - live0.cpu_ms;
    const Clock::time_point t1 = Clock::now();
    rss_end.push_back(Mb(static_cast<double>(StatusKb(pid, "VmRSS"))));
    const double hwm = Mb(static_cast<double>(StatusKb(pid, "VmHWM")));
    // Ticks fall one interval apart from the start of the loop.
    const auto ticks = std::chrono::duration_cast<std::chrono::seconds>(t1 - started).count() -
                       std::chrono::duration_cast<std::chrono::seconds>(t0 - started).count();
    per_tick.push_back(cpu / static_cast<double>(ticks));
    per_tick_live.push_back(live / static_cast<double>(ticks));
    child->Signal(SIGTERM);
    auto status = child->Wait(30s);
    const size_t lines = LogLines(child->out()).size();
    std::cout << "run " << r + 1 << ": VmRSS after start-up " << Fixed(rss_start.back(), 2)
              << " MB, after the idle ticks " << Fixed(rss_end.back(), 2) << " MB (VmHWM "
              << Fixed(hwm, 2) << " MB); CPU " << Fixed(cpu, 0) << " ms over " << ticks
              << " ticks = " << Fixed(per_tick.back(), 3) << " ms/tick (schedstat of live threads "
              << Fixed(per_tick_live.back(), 3) << " ms/tick, " << live1.tids.size() << " threads, "
              << (live0.tids == live1.tids ? "the same" : "NOT the same")
              << " throughout); system part " << Fixed(cpu_span.sys_ms, 0) << " ms; " << lines
              << " log lines in all; load " << LoadAverage() << "; exit "
              << (status ? testsupport::ToString(*status) : std::string("none")) << "\n";
    std::vector<std::string> remarks;
    for (const std::string& line : LogLines(child->out())) {
      if (line.find("level=error") != std::string::npos ||
          line.find("level=warning") != std::string::npos) {
        remarks.push_back(line);
      }
    }
    PrintRemarks(remarks);
    std::cout << "    after start-up: RssAnon " << Fixed(Mb(static_cast<double>(anon)), 2)
              << " MB, RssFile " << Fixed(Mb(static_cast<double>(file)), 2) << " MB, Pss "
              << Fixed(Mb(static_cast<double>(pss)), 2) << " MB, private "
              << Fixed(Mb(static_cast<double>(priv)), 2) << " MB; largest mappings (MB):";
    for (size_t i = 0; i < mappings.size() && i < 10; ++i) {
      std::cout << " " << mappings[i].first << " "
                << Fixed(Mb(static_cast<double>(mappings[i].second)), 2);
    }
    std::cout << "\n";
    if (auto session = LoadSession(*(*env)->dovecot, "NOOP")) {
      std::map<std::string, int> verbs;
      for (const Command& c : *session) ++verbs[c.verb];
      std::cout << "    IMAP commands over the whole run:";
      for (const auto& [verb, count] : verbs) std::cout << " " << verb << " " << count;
      std::cout << "\n";
    }
  }
  std::cout << "median: VmRSS after start-up " << Fixed(Median(rss_start), 2) << " MB ["
            << Join(rss_start) << "], after idling " << Fixed(Median(rss_end), 2)
            << " MB; target under 10 MB: " << (Median(rss_end) < 10 ? "met" : "MISSED") << "; CPU "
            << Fixed(Median(per_tick), 3) << " ms/tick [" << Join(per_tick, 3) << "] (live threads "
            << Fixed(Median(per_tick_live), 3)
            << "); target under 1 ms: " << (Median(per_tick) < 1 ? "met" : "MISSED")
            << " by utime+stime, " << (Median(per_tick_live) < 1 ? "met" : "MISSED")
            << " by schedstat\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      o.runs = o.overhead_runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--idle-seconds" && i + 1 < argc) {
      o.idle_seconds = std::max(2, std::atoi(argv[++i]));
    } else if (arg == "--binary" && i + 1 < argc) {
      g_binary = std::filesystem::absolute(argv[++i]).string();
    } else if (arg == "--show-session") {
      o.show_session = true;
    } else if (arg == "overhead") {
      o.overhead = true;
    } else if (arg == "memory") {
      o.memory = true;
    } else if (arg == "idle") {
      o.idle = true;
    } else if (arg == "backlog") {
      o.backlog = true;
    } else if (arg == "soak") {
      o.soak = true;
    } else if (arg == "burst") {
      o.burst = true;
    } else if (arg == "rounds") {
      o.rounds = true;
    } else if (arg == "--cycles" && i + 1 < argc) {
      o.soak_cycles = std::max(10, std::atoi(argv[++i]));
    } else {
      std::cerr << "usage: " << argv[0]
                << " [--runs N] [--idle-seconds S] [--binary PATH] [--show-session]"
                   " [--cycles N] [overhead] [memory] [idle] [backlog] [soak] [burst] [rounds]\n";
      return 2;
    }
  }
  if (!DovecotServer::Available()) {
    std::cerr << "dovecot not installed (Debian: apt-get install dovecot-imapd)\n";
    return 1;
  }
  if (o.show_session) return ShowSession();
  if (!o.overhead && !o.memory && !o.idle && !o.backlog && !o.soak && !o.burst && !o.rounds) {
    o.overhead = o.memory = o.idle = true;
  }
  std::cout << "service: " << g_binary << "\nruns: overhead " << o.overhead_runs
            << ", memory and idle " << o.runs << "\n";
  const Clock::time_point start = Clock::now();
  bool ok = true;
  if (ok && o.overhead) ok = Overhead(o);
  if (ok && o.memory) ok = Memory(o);
  if (ok && o.idle) ok = Idle(o);
  if (ok && o.backlog) ok = Backlog(o);
  if (ok && o.soak) ok = Soak(o);
  if (ok && o.burst) ok = Burst(o);
  if (ok && o.rounds) ok = Rounds(o);
  std::cout << "\ndriver time " << Fixed(Ms(Clock::now() - start) / 1000, 0) << " s\n";
  return ok ? 0 : 1;
}
