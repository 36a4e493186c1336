// GoogleTest helpers over CourierServer: skip when Courier-IMAP cannot run here (not unpacked, or
// not root), start a throwaway instance (one per test, or one per suite with CourierSuite) and
// open a logged-in raw client. As the Dovecot helpers; the shared parts are in server_suite.h. For
// a test body or a fixture, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testing/courier.h"
#include "testing/imap_wire.h"
#include "testing/server_suite.h"

// Skips the current test when Courier cannot run here. For a test body or SetUp().
#define REQUIRE_COURIER()                                         \
  do {                                                            \
    if (!::testsupport::CourierServer::Available()) {             \
      GTEST_SKIP() << ::testsupport::CourierServer::kUnavailable; \
    }                                                             \
  } while (0)

namespace testsupport {

// A Courier of the test's own; null, with a test failure recorded, when it did not start.
inline std::unique_ptr<CourierServer> MustStartCourier(const CourierOptions& options = {}) {
  return MustStartServer<CourierServer>(options);
}

// A raw client logged in as the server's user; the test binary aborts when it cannot connect.
inline WireClient MustLoginWire(const CourierServer& server) { return MustLoginServerWire(server); }

// One Courier for all tests of a suite, in `server_`:
//
//   class CourierFolderTest : public testsupport::CourierSuite<CourierFolderTest> {};
template <typename Suite>
using CourierSuite = ServerSuite<Suite, CourierServer, CourierOptions>;

}  // namespace testsupport
