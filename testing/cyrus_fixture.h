// GoogleTest helpers over CyrusServer: skip when the unpacked Cyrus is absent, start a throwaway
// instance (one per test, or one per suite with CyrusSuite) and open a logged-in raw client. As
// the Dovecot helpers; the shared parts are in server_suite.h. For a test body or a fixture, on
// the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testing/cyrus.h"
#include "testing/imap_wire.h"
#include "testing/server_suite.h"

// Skips the current test when scripts/setup has not unpacked Cyrus. For a test body or SetUp().
#define REQUIRE_CYRUS()                                         \
  do {                                                          \
    if (!::testsupport::CyrusServer::Available()) {             \
      GTEST_SKIP() << ::testsupport::CyrusServer::kUnavailable; \
    }                                                           \
  } while (0)

namespace testsupport {

// A Cyrus of the test's own; null, with a test failure recorded, when it did not start.
inline std::unique_ptr<CyrusServer> MustStartCyrus(const CyrusOptions& options = {}) {
  return MustStartServer<CyrusServer>(options);
}

// A raw client logged in as the server's user; the test binary aborts when it cannot connect.
inline WireClient MustLoginWire(const CyrusServer& server) { return MustLoginServerWire(server); }

// One Cyrus for all tests of a suite, in `server_`:
//
//   class CyrusFolderTest : public testsupport::CyrusSuite<CyrusFolderTest> {};
template <typename Suite>
using CyrusSuite = ServerSuite<Suite, CyrusServer, CyrusOptions>;

}  // namespace testsupport
