// Include in one source of a test binary that uses libcurl: registers a GoogleTest environment
// that runs curl_global_init before the first test (no other thread exists yet) and
// curl_global_cleanup after the last, as main does in the service.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace testsupport {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};

// GoogleTest takes ownership of the environment.
inline ::testing::Environment* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace testsupport
