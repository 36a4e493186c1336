// GoogleTest helper over HttpServer for the tests of HTTP clients (http, fetcher, ai). Failures
// are reported through EXPECT_*, so it is called from a test body or a fixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "testing/http_server.h"

namespace testsupport {

// A local HTTP server with no routes yet; null, with a test failure recorded, when it could not be
// started.
inline std::unique_ptr<HttpServer> MustStartHttpServer() {
  auto server = HttpServer::Start();
  EXPECT_TRUE(server.has_value()) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

}  // namespace testsupport
