// GoogleTest helpers shared by the fixtures of the servers run from unpacked packages (Cyrus,
// Courier): start a throwaway instance, log a raw client in, and a suite-wide server. `Server` is
// CyrusServer or CourierServer: anything with Available(), Start(Options), host(), imap_port(),
// user(), password(), LogTail() and a kUnavailable text saying why Available() is false. Failures
// are reported through EXPECT_* and ASSERT_*, so these are called from a test body or a fixture,
// on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "testing/imap_wire.h"

namespace testsupport {

// A server of the test's own; null, with a test failure recorded, when it did not start.
template <typename Server, typename Options>
std::unique_ptr<Server> MustStartServer(const Options& options) {
  auto server = Server::Start(options);
  EXPECT_TRUE(server) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

// A raw client connected to `server` and logged in as its user. A test cannot go on without it:
// when the connection fails the failure is recorded and the test binary aborts.
template <typename Server>
WireClient MustLoginServerWire(const Server& server) {
  auto wire = WireClient::Connect(server.host(), server.imap_port());
  EXPECT_TRUE(wire) << wire.error().message;
  if (!wire) std::abort();
  base::Status login = wire->Login(server.user(), server.password());
  EXPECT_TRUE(login) << login.error().message << "\n" << server.LogTail();
  return std::move(*wire);
}

// A fixture whose tests share one server, started before the first test of the suite and stopped
// after its last, and reached through `server_`. Every test is skipped when the server cannot run
// here and fails when it did not start. `Suite` is the deriving fixture itself, so that each suite
// has a server of its own. A suite that needs other options hides SetUpTestSuite with one that
// calls StartSuiteServer.
template <typename Suite, typename Server, typename Options>
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuiteServer(Options()); }
  static void TearDownTestSuite() {
    server_.reset();
    start_error_.clear();
  }
  void SetUp() override {
    if (!Server::Available()) GTEST_SKIP() << Server::kUnavailable;
    ASSERT_TRUE(server_) << start_error_;
  }

  static void StartSuiteServer(const Options& options) {
    if (!Server::Available()) return;
    auto started = Server::Start(options);
    if (started) {
      server_ = std::move(*started);
    } else {
      start_error_ = started.error().message;
    }
  }

  inline static std::unique_ptr<Server> server_;
  inline static std::string start_error_;
};

}  // namespace testsupport
