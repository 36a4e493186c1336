// GoogleTest helpers over CourierServer: skip when the unpacked Courier-IMAP is absent (or the
// tests do not run as root), start a throwaway instance (one per test, or one per suite with
// CourierSuite) and open a logged-in raw client. Failures are reported through EXPECT_* and
// ASSERT_*, so these are called from a test body or a fixture, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "testing/courier.h"
#include "testing/imap_wire.h"

// Skips the current test when Courier cannot run here. For a test body or SetUp().
#define REQUIRE_COURIER()                                                                   \
  do {                                                                                      \
    if (!::testsupport::CourierServer::Available()) {                                       \
      GTEST_SKIP() << "no unpacked Courier-IMAP (run scripts/setup), or not root (Courier " \
                      "runs in a mount namespace of its own)";                              \
    }                                                                                       \
  } while (0)

namespace testsupport {

// A Courier of the test's own; null, with a test failure recorded, when it did not start.
inline std::unique_ptr<CourierServer> MustStartCourier(const CourierOptions& options = {}) {
  auto server = CourierServer::Start(options);
  EXPECT_TRUE(server) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

// A raw client connected to `server` and logged in as its user. A test cannot go on without it:
// when the connection fails the failure is recorded and the test binary aborts.
inline WireClient MustLoginWire(const CourierServer& server) {
  auto wire = WireClient::Connect(server.host(), server.imap_port());
  EXPECT_TRUE(wire) << wire.error().message;
  if (!wire) std::abort();
  base::Status login = wire->Login(server.user(), server.password());
  EXPECT_TRUE(login) << login.error().message << "\n" << server.LogTail();
  return std::move(*wire);
}

// A fixture whose tests share one Courier, started before the first test of the suite and
// stopped after its last, and reached through `server_`; as CyrusSuite and DovecotSuite.
template <typename Suite>
class CourierSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuiteServer(CourierOptions()); }
  static void TearDownTestSuite() {
    server_.reset();
    start_error_.clear();
  }
  void SetUp() override {
    REQUIRE_COURIER();
    ASSERT_TRUE(server_) << start_error_;
  }

  static void StartSuiteServer(const CourierOptions& options) {
    if (!CourierServer::Available()) return;
    auto started = CourierServer::Start(options);
    if (started) {
      server_ = std::move(*started);
    } else {
      start_error_ = started.error().message;
    }
  }

  inline static std::unique_ptr<CourierServer> server_;
  inline static std::string start_error_;
};

}  // namespace testsupport
