// Shared by the tests of the mailbox writes (folders, drafts, processed marking): a peer that
// reaches IMAPClient's private parts, the captured log, and the fake server and Dovecot helpers.
// Test code only; one test thread at a time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/imap/client.h"
#include "internal/logger/format.h"
#include "internal/logger/logger.h"
#include "testing/dovecot.h"
#include "testing/fake_imap_server.h"
#include "testing/imap_wire.h"
#include "testing/log_capture.h"

namespace imap {

class IMAPClientTestPeer {
 public:
  // A client configured with `cfg` whose connection goes to `host`:`port` instead, logged in with
  // cfg's user name and password: a Gmail configuration served by a local fake. Only for direct
  // calls of ensureFolder; an operation that re-opens the connection would dial cfg.Server.
  static std::unique_ptr<IMAPClient> ConnectTo(const config::IMAPConfig& cfg,
                                               const std::string& host, int port) {
    config::IMAPConfig local = cfg;
    local.Server = host;
    local.Port = port;
    auto session = IMAPClient::openConnection(local, {});
    EXPECT_TRUE(session) << session.error().message;
    if (!session) return nullptr;
    return std::make_unique<IMAPClient>(IMAPClient::PassKey(), cfg, SessionLimits{},
                                        std::move(*session));
  }
  static base::Result<std::string> EnsureFolder(IMAPClient& client, const std::string& name) {
    return client.ensureFolder(name);
  }
  static void SetListLimits(IMAPClient& client, std::chrono::milliseconds list,
                            std::chrono::milliseconds list_done) {
    client.writes_.list_limit = list;
    client.writes_.list_done_limit = list_done;
  }
  static void SetClock(IMAPClient& client,
                       std::function<std::chrono::system_clock::time_point()> now) {
    client.writes_.now = std::move(now);
  }
  static void SetFaultPoint(IMAPClient& client, std::function<void(std::string_view)> fault) {
    client.writes_.fault_point = std::move(fault);
  }
  static std::shared_ptr<Session> Connection(const IMAPClient& client) { return client.session(); }
};

namespace writes_test {

using testsupport::DovecotOptions;
using testsupport::DovecotServer;
using testsupport::FakeImapServer;
using testsupport::FakeScript;
using testsupport::WireClient;
using S = testsupport::FakeStep;
using testsupport::LogCapture;
using testsupport::LogLine;

// ---- Clock ------------------------------------------------------------------------------------

// Sets the process's time zone for the lifetime of the object (POSIX rule, so that no zone files
// are needed), and back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// Central European time: 2024-03-05 13:07:09 UTC is "Tue, 05 Mar 2024 14:07:09 +0100".
inline constexpr char kCet[] = "CET-1CEST,M3.5.0,M10.5.0/3";
inline std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{year{2024} / March / 5} + hours{13} + minutes{7} + seconds{9};
}

// ---- Fake server ------------------------------------------------------------------------------

inline std::unique_ptr<FakeImapServer> Serve(std::vector<FakeScript> scripts) {
  auto server = FakeImapServer::Start(std::move(scripts));
  EXPECT_TRUE(server) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

inline config::IMAPConfig FakeConfig(const FakeImapServer& f) {
  config::IMAPConfig cfg;
  cfg.Server = f.host();
  cfg.Port = f.port();
  cfg.Username = "alice@example.org";
  cfg.Password = "secret";
  cfg.MailboxIn = "INBOX";
  cfg.DraftBox = "Drafts";
  cfg.ProcessedBox = "Done";
  return cfg;
}

// Greeting and LOGIN; the capabilities of the login's OK are `caps`.
inline std::vector<S> Login(const std::string& caps = "IMAP4rev1") {
  return {S::Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"),
          S::Expect("A LOGIN alice@example.org secret"),
          S::Send("$TAG OK [CAPABILITY " + caps + "] in\r\n")};
}
inline const std::vector<S> kNoop = {S::Expect("A NOOP"), S::Send("$TAG OK\r\n")};
// LIST "" "*" answered with one entry of delimiter `delimiter` (a quoted char or NIL).
inline std::vector<S> List(const std::string& delimiter = "\"/\"") {
  return {S::Expect("A LIST \"\" \"*\""),
          S::Send("* LIST (\\HasNoChildren) " + delimiter + " INBOX\r\n$TAG OK List done\r\n")};
}
inline std::vector<S> CreateAnswered(const std::string& name, const std::string& answer) {
  return {S::Expect("A CREATE " + name), S::Send(answer)};
}

inline FakeScript Script(std::initializer_list<std::vector<S>> parts) {
  FakeScript out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::unique_ptr<IMAPClient> MustNew(const config::IMAPConfig& cfg) {
  auto client = IMAPClient::New(cfg);
  EXPECT_TRUE(client) << client.error().message;
  return client ? std::move(*client) : nullptr;
}

inline void ExpectScriptsPlayed(const FakeImapServer& f) {
  EXPECT_TRUE(f.WaitUntilDone()) << f.failure();
  EXPECT_EQ(f.failure(), "");
}

// ---- Dovecot ----------------------------------------------------------------------------------

#define REQUIRE_DOVECOT()                                                                 \
  do {                                                                                    \
    if (!::testsupport::DovecotServer::Available()) {                                     \
      GTEST_SKIP() << "dovecot binary not found (Debian: apt-get install dovecot-imapd)"; \
    }                                                                                     \
  } while (0)

inline std::unique_ptr<DovecotServer> MustStart(const DovecotOptions& options = {}) {
  auto server = DovecotServer::Start(options);
  EXPECT_TRUE(server) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

inline config::IMAPConfig DovecotConfig(const DovecotServer& d) {
  config::IMAPConfig cfg;
  cfg.Server = d.host();
  cfg.Port = d.imap_port();
  cfg.Username = d.user();
  cfg.Password = d.password();
  cfg.MailboxIn = "INBOX";
  cfg.DraftBox = "Drafts";
  cfg.ProcessedBox = "Processed";
  return cfg;
}

inline WireClient MustWire(const DovecotServer& d) {
  auto wire = WireClient::Connect(d.host(), d.imap_port());
  EXPECT_TRUE(wire) << wire.error().message;
  if (!wire) std::abort();
  base::Status login = wire->Login(d.user(), d.password());
  EXPECT_TRUE(login) << login.error().message;
  return std::move(*wire);
}

}  // namespace writes_test
}  // namespace imap
