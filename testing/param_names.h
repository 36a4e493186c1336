// Readable names for the cases of a parameterised test: pass ByCaseName() as the last argument of
// INSTANTIATE_TEST_SUITE_P when the parameter is a struct with a `name` field, and the test is
// called ".../UnknownLevel" rather than ".../0". GoogleTest takes only [A-Za-z0-9_] and refuses a
// name used twice in one instantiation, so each case's name must be such a word of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

struct ByCaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace testsupport
