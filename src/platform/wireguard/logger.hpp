// The device's logger: two sinks, verbose and error; either may be empty to drop those lines.
#pragma once

#include <functional>
#include <string>

namespace wireguard {

struct Logger {
  std::function<void(const std::string&)> verbose;
  std::function<void(const std::string&)> error;

  void verbosef(const std::string& line) const {
    if (verbose) verbose(line);
  }
  void errorf(const std::string& line) const {
    if (error) error(line);
  }
};

}  // namespace wireguard
