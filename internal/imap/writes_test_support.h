// Shared by the tests of the mailbox writes (folders, drafts, processed marking): clients and
// sessions on the fake server or Dovecot, with the transport tapped where a test needs to watch
// or break the stream, the captured log, and a fixed clock. Test code only; one test thread at a
// time.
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
#include "internal/imap/folders.h"
#include "internal/imap/tap_test_support.h"
#include "internal/logger/format.h"
#include "internal/logger/logger.h"
#include "testing/dovecot.h"
#include "testing/dovecot_fixture.h"
#include "testing/fake_imap_fixtures.h"
#include "testing/fake_imap_server.h"
#include "testing/imap_wire.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"

namespace imap {

namespace writes_test {

using testsupport::DovecotOptions;
using testsupport::DovecotServer;
using testsupport::FakeImapServer;
using testsupport::FakeScript;
using testsupport::WireClient;
using S = testsupport::FakeStep;
using testsupport::ExpectScriptsPlayed;
using testsupport::LogCapture;
using testsupport::LogLine;
using testsupport::MustLoginWire;
using testsupport::MustStartDovecot;
using testsupport::ScopedTimeZone;
using testsupport::Script;
using testsupport::Serve;

// ---- Clock ------------------------------------------------------------------------------------

// Central European time: 2024-03-05 13:07:09 UTC is "Tue, 05 Mar 2024 14:07:09 +0100".
inline constexpr char kCet[] = "CET-1CEST,M3.5.0,M10.5.0/3";
inline std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{year{2024} / March / 5} + hours{13} + minutes{7} + seconds{9};
}

// ---- Fake server ------------------------------------------------------------------------------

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

// Greeting and LOGIN as FakeConfig's user; the capabilities of the login's OK are `caps`.
inline std::vector<S> Login(const std::string& caps = "IMAP4rev1") {
  return testsupport::GreetingAndLogin({.user = "alice@example.org", .login_capabilities = caps});
}
inline const std::vector<S> kNoop = {S::Expect("A NOOP"), S::Send("$TAG OK\r\n")};
// LIST "" "" (the hierarchy delimiter) answered with the root of delimiter `delimiter` (a quoted
// char or NIL).
inline std::vector<S> List(const std::string& delimiter = "\"/\"") {
  return {S::Expect("A LIST \"\" \"\""),
          S::Send("* LIST (\\Noselect) " + delimiter + " \"\"\r\n$TAG OK List done\r\n")};
}
// LIST "" `name` (a folder looked up by its exact path, as written on the wire), answered with
// `entries` (untagged LIST lines, none: the folder is missing).
inline std::vector<S> Look(const std::string& name, const std::string& entries = "") {
  return {S::Expect("A LIST \"\" " + name), S::Send(entries + "$TAG OK List done\r\n")};
}
inline std::vector<S> CreateAnswered(const std::string& name, const std::string& answer) {
  return {S::Expect("A CREATE " + name), S::Send(answer)};
}
// The first resolution of a missing folder on a connection: the delimiter, the exact LIST that
// shows nothing, and CREATE answered with `answer`.
inline std::vector<S> ResolveMissing(const std::string& name, const std::string& answer,
                                     const std::string& delimiter = "\"/\"") {
  return testsupport::Script({List(delimiter), Look(name), CreateAnswered(name, answer)});
}

inline std::unique_ptr<IMAPClient> MustNew(const config::IMAPConfig& cfg,
                                           const SessionLimits& limits = {},
                                           ClientSeams seams = {.steady_now = IdleSteadyClock()}) {
  auto client = IMAPClient::New(cfg, limits, std::move(seams));
  EXPECT_TRUE(client) << client.error().message;
  return client ? std::move(*client) : nullptr;
}

// A client whose connections report to `tap`.
inline std::unique_ptr<IMAPClient> MustNewTapped(const config::IMAPConfig& cfg,
                                                 const std::shared_ptr<Tap>& tap,
                                                 const SessionLimits& limits = {}) {
  ClientSeams seams;
  seams.dial = TapDialer(tap);
  seams.steady_now = IdleSteadyClock();
  return MustNew(cfg, limits, std::move(seams));
}

// A logged-in session to `host`:`port` as cfg's user, for calling ensureFolderOn directly.
inline std::unique_ptr<Session> MustSession(const config::IMAPConfig& cfg,
                                            const Dialer& dial = Dial) {
  auto session = Session::Open(cfg.Server + ":" + std::to_string(cfg.Port), cfg.UseTLS, {}, dial);
  EXPECT_TRUE(session) << session.error().message;
  if (!session) return nullptr;
  base::Status login = (*session)->Login(cfg.Username, cfg.Password);
  EXPECT_TRUE(login) << login.error().message;
  return login ? std::move(*session) : nullptr;
}

// ensureFolder as IMAPClient runs it, on `session`, for the server named `server`, with a
// memory of its own (`memory` to share one between calls, as one connection does).
inline base::Result<std::string> EnsureFolder(Session& session, const std::string& folder,
                                              const std::string& server = "127.0.0.1",
                                              FolderMemory* memory = nullptr) {
  FolderMemory fresh;
  return ensureFolderOn(session, memory ? *memory : fresh, server, folder, SessionLimits{}.list);
}

// ---- Dovecot ----------------------------------------------------------------------------------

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

}  // namespace writes_test
}  // namespace imap
