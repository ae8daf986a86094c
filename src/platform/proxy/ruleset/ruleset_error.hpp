// The error of everything that reads or writes rule-set files; its text starts with "ruleset: ".
#pragma once

#include <string>

#include "platform/base/error.hpp"

namespace proxy {

class RuleSetError : public base::Error {
 public:
  explicit RuleSetError(const std::string& text) : base::Error("ruleset: " + text) {}
};

}  // namespace proxy
