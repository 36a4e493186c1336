// IMAP retrieval figures: parsing throughput of FETCH responses in memory, and the retrieval of
// 500 unread messages (2-50 KB) from a throwaway Dovecot with FetchUnprocessedEmails, with the
// process's peak resident memory against the total message bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/imap/client.h"
#include "internal/imap/interpret.h"
#include "internal/imap/parser.h"
#include "internal/imap/reader.h"
#include "internal/imap/transport.h"
#include "testing/dovecot.h"
#include "testing/imap_wire.h"

namespace {

// A message body of `size` bytes: header fields, then 76-column text lines with CRLF.
std::string Message(size_t n, size_t size) {
  std::string m = "Message-ID: <bench-" + std::to_string(n) +
                  "@example.org>\r\nFrom: Alice Example <alice@example.org>\r\n"
                  "To: support@example.net\r\nSubject: =?UTF-8?B?w6TDtsO8?= question " +
                  std::to_string(n) +
                  "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\n\r\n";
  const std::string line =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod t\r\n";
  while (m.size() + line.size() <= size) m += line;
  m.append(size - m.size(), 'x');
  return m;
}

std::string FetchResponse(size_t body_size) {
  const std::string body = Message(1, body_size);
  return "* 12 FETCH (UID 345 ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" "
         "\"=?UTF-8?B?w6TDtsO8?= question 1\" ((\"Alice Example\" NIL \"alice\" \"example.org\")) "
         "((\"Alice Example\" NIL \"alice\" \"example.org\")) "
         "((\"Alice Example\" NIL \"alice\" \"example.org\")) "
         "((NIL NIL \"support\" \"example.net\")) NIL NIL NIL \"<bench-1@example.org>\") "
         "BODY[] {" +
         std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

void BM_ParseFetch(benchmark::State& state) {
  const std::string response = FetchResponse(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    base::Result<imap::Response> r = imap::ParseResponse(response);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    base::Result<imap::FetchRecord> record = imap::ParseFetch(std::move(*r));
    if (!record || !record->envelope) {
      state.SkipWithError("FETCH not read");
      return;
    }
    benchmark::DoNotOptimize(record->bodies);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * response.size()));
}
BENCHMARK(BM_ParseFetch)->Arg(2 << 10)->Arg(50 << 10)->Arg(1 << 20);

// Serves fixed bytes in reads of at most 16 KB, as a socket delivers them.
class MemoryTransport final : public imap::Transport {
 public:
  explicit MemoryTransport(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, data_.size() - pos_, size_t{16} << 10});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Status Write(std::string_view) override { return base::Ok(); }
  void Close() override {}
  void SetInactivityLimit(std::chrono::milliseconds) override {}
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The whole path of a FETCH answer from the stream: the reader assembles each response with its
// literal, the parser builds the tokens, the interpreter moves the body into the record. 100
// responses of the given body size per iteration.
void BM_ReadParseFetchStream(benchmark::State& state) {
  const std::string one = FetchResponse(static_cast<size_t>(state.range(0)));
  std::string stream;
  for (int i = 0; i < 100; ++i) stream += one;
  for (auto _ : state) {
    MemoryTransport transport(stream);
    imap::ResponseReader reader(transport);
    for (int i = 0; i < 100; ++i) {
      base::Result<std::string> raw = reader.ReadResponse();
      base::Result<imap::Response> r = raw ? imap::ParseResponse(*raw) : raw.error();
      base::Result<imap::FetchRecord> record =
          r ? imap::ParseFetch(std::move(*r)) : base::Result<imap::FetchRecord>(r.error());
      if (!record) {
        state.SkipWithError(record.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(record->bodies);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadParseFetchStream)->Arg(2 << 10)->Arg(50 << 10);

// Peak resident memory of the process so far (getrusage), in KB. The high-water mark includes
// whatever ran before in this process: run the retrieval alone (--benchmark_filter=Retrieve).
long MaxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Resident memory now, in KB.
long RssKb() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0;
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

// 500 messages with sizes drawn uniformly (fixed seed) from 2-50 KB, appended unread. Run it
// alone (--benchmark_filter=Retrieve) for the memory figures: peaks of earlier benchmarks count.
void BM_Retrieve500(benchmark::State& state) {
  using testsupport::DovecotServer;
  if (!DovecotServer::Available()) {
    state.SkipWithError("dovecot not installed");
    return;
  }
  auto server = DovecotServer::Start();
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  // Seeding runs in a child process, so that its buffers do not count in this process's memory.
  uint64_t total = 0;
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> size(2 << 10, 50 << 10);
  std::vector<size_t> sizes(500);
  for (size_t& n : sizes) n = size(rng);
  for (size_t i = 0; i < sizes.size(); ++i) total += Message(i, sizes[i]).size();
  const pid_t child = fork();
  if (child == 0) {
    auto wire = testsupport::WireClient::Connect((*server)->host(), (*server)->imap_port());
    if (!wire || !wire->Login((*server)->user(), (*server)->password())) _exit(1);
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (!wire->Append("INBOX", {}, Message(i, sizes[i]))) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    state.SkipWithError("seeding failed");
    return;
  }
  config::IMAPConfig cfg;
  cfg.Server = (*server)->host();
  cfg.Port = (*server)->imap_port();
  cfg.Username = (*server)->user();
  cfg.Password = (*server)->password();
  cfg.MailboxIn = "INBOX";
  auto client = imap::IMAPClient::New(cfg);
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  const long rss_before = RssKb();
  const long peak_before = MaxRssKb();
  uint64_t fetched = 0;
  for (auto _ : state) {
    auto emails = (*client)->FetchUnprocessedEmails();
    if (!emails || emails->size() != 500) {
      state.SkipWithError(emails ? "not 500 messages" : emails.error().message.c_str());
      return;
    }
    fetched = 0;
    for (const imap::Email& e : *emails) fetched += e.Body.size();
  }
  (void)(*client)->Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fetched));
  state.counters["messages_MB"] = static_cast<double>(fetched) / (1 << 20);
  state.counters["appended_MB"] = static_cast<double>(total) / (1 << 20);
  state.counters["rss_before_MB"] = static_cast<double>(rss_before) / 1024;
  state.counters["peak_before_MB"] = static_cast<double>(peak_before) / 1024;
  state.counters["peak_rss_MB"] = static_cast<double>(MaxRssKb()) / 1024;
}
// A fixed count: the function runs once, so the memory figures see one Dovecot and one seeding.
BENCHMARK(BM_Retrieve500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
