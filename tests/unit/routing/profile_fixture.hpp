// Profiles for the routing tests, written the way users and the program write them: as the file's JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tarnwick/routing/profile.hpp"

namespace routingtest {

inline tarnwick::v1::RoutingProfile profileOf(const std::string& json) {
  try {
    return routing::parseProfileJson(json);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "fixture does not parse: " << e.what() << "\n" << json;
    return {};
  }
}

}  // namespace routingtest
