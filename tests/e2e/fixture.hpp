// The fixture of every end-to-end test: skips when the machine cannot run them, otherwise gives the
// test a fresh pair of namespaces that goes away with it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "netns.hpp"
#include "tunnel_end.hpp"

namespace e2e {

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = missingPrerequisite(); !why.empty()) GTEST_SKIP() << why;
    pair = std::make_unique<NetnsPair>();
  }

  std::unique_ptr<NetnsPair> pair;
};

}  // namespace e2e
