// GoogleTest helpers over DovecotServer for any test that needs a real IMAP server: skip when
// Dovecot is not installed, start a throwaway instance (one per test, or one per suite with
// DovecotSuite) and open a logged-in raw client. Failures are reported through EXPECT_* and
// ASSERT_*, so these are called from a test body or a fixture, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "testing/dovecot.h"
#include "testing/imap_wire.h"

// Skips the current test when no dovecot binary is installed. For a test body or SetUp().
#define REQUIRE_DOVECOT()                                                                 \
  do {                                                                                    \
    if (!::testsupport::DovecotServer::Available()) {                                     \
      GTEST_SKIP() << "dovecot binary not found (Debian: apt-get install dovecot-imapd)"; \
    }                                                                                     \
  } while (0)

namespace testsupport {

// A Dovecot of the test's own; null, with a test failure recorded, when it did not start.
inline std::unique_ptr<DovecotServer> MustStartDovecot(const DovecotOptions& options = {}) {
  auto server = DovecotServer::Start(options);
  EXPECT_TRUE(server) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

// A raw client connected to the plain port of `server` and logged in as its main user. A test
// cannot go on without it: when the connection fails the failure is recorded and the test binary
// aborts.
inline WireClient MustLoginWire(const DovecotServer& server) {
  auto wire = WireClient::Connect(server.host(), server.imap_port());
  EXPECT_TRUE(wire) << wire.error().message;
  if (!wire) std::abort();
  base::Status login = wire->Login(server.user(), server.password());
  EXPECT_TRUE(login) << login.error().message;
  return std::move(*wire);
}

// A fixture whose tests share one Dovecot, started before the first test of the suite and stopped
// after its last, and reached through `server_`. Every test is skipped when Dovecot is not
// installed and fails when it did not start. `Suite` is the deriving fixture itself, so that each
// suite has a server of its own:
//
//   class FolderTest : public testsupport::DovecotSuite<FolderTest> {};
//
// A suite that needs other options hides SetUpTestSuite with one that calls StartSuiteServer.
template <typename Suite>
class DovecotSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuiteServer(DovecotOptions()); }
  static void TearDownTestSuite() {
    server_.reset();
    start_error_.clear();
  }
  void SetUp() override {
    REQUIRE_DOVECOT();
    ASSERT_TRUE(server_) << start_error_;
  }

  static void StartSuiteServer(const DovecotOptions& options) {
    if (!DovecotServer::Available()) return;
    auto started = DovecotServer::Start(options);
    if (started) {
      server_ = std::move(*started);
    } else {
      start_error_ = started.error().message;
    }
  }

  inline static std::unique_ptr<DovecotServer> server_;
  inline static std::string start_error_;
};

}  // namespace testsupport
