// GoogleTest helpers over CyrusServer: skip when the unpacked Cyrus is absent, start a throwaway
// instance (one per test, or one per suite with CyrusSuite) and open a logged-in raw client.
// Failures are reported through EXPECT_* and ASSERT_*, so these are called from a test body or a
// fixture, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "testing/cyrus.h"
#include "testing/imap_wire.h"

// Skips the current test when scripts/setup has not unpacked Cyrus. For a test body or SetUp().
#define REQUIRE_CYRUS()                                                                          \
  do {                                                                                           \
    if (!::testsupport::CyrusServer::Available()) {                                              \
      GTEST_SKIP() << "no unpacked Cyrus IMAP (run scripts/setup, or set VELLIMOR_SERVERS_DIR)"; \
    }                                                                                            \
  } while (0)

namespace testsupport {

// A Cyrus of the test's own; null, with a test failure recorded, when it did not start.
inline std::unique_ptr<CyrusServer> MustStartCyrus(const CyrusOptions& options = {}) {
  auto server = CyrusServer::Start(options);
  EXPECT_TRUE(server) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

// A raw client connected to `server` and logged in as its user. A test cannot go on without it:
// when the connection fails the failure is recorded and the test binary aborts.
inline WireClient MustLoginWire(const CyrusServer& server) {
  auto wire = WireClient::Connect(server.host(), server.imap_port());
  EXPECT_TRUE(wire) << wire.error().message;
  if (!wire) std::abort();
  base::Status login = wire->Login(server.user(), server.password());
  EXPECT_TRUE(login) << login.error().message << "\n" << server.LogTail();
  return std::move(*wire);
}

// A fixture whose tests share one Cyrus, started before the first test of the suite and stopped
// after its last, and reached through `server_`. Every test is skipped when Cyrus is not unpacked
// and fails when it did not start. `Suite` is the deriving fixture itself, so that each suite has
// a server of its own:
//
//   class CyrusFolderTest : public testsupport::CyrusSuite<CyrusFolderTest> {};
//
// A suite that needs other options hides SetUpTestSuite with one that calls StartSuiteServer.
template <typename Suite>
class CyrusSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuiteServer(CyrusOptions()); }
  static void TearDownTestSuite() {
    server_.reset();
    start_error_.clear();
  }
  void SetUp() override {
    REQUIRE_CYRUS();
    ASSERT_TRUE(server_) << start_error_;
  }

  static void StartSuiteServer(const CyrusOptions& options) {
    if (!CyrusServer::Available()) return;
    auto started = CyrusServer::Start(options);
    if (started) {
      server_ = std::move(*started);
    } else {
      start_error_ = started.error().message;
    }
  }

  inline static std::unique_ptr<CyrusServer> server_;
  inline static std::string start_error_;
};

}  // namespace testsupport
