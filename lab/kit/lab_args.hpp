// Command-line reading shared by the lab's subcommands: flags as "--name value" or "--name=value",
// and the error that makes the program print its usage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lab {

// A wrong command line; main prints the text and the usage and exits with status 2.
struct UsageError {
  std::string text;
};

// Reads "--name value" or "--name=value" at args[i]; advances i past what it used. nullopt when
// args[i] is another argument. Throws UsageError when the value is missing.
std::optional<std::string> flagValue(const std::vector<std::string_view>& args, std::size_t& i, std::string_view name);

// A decimal integer from min to max, or UsageError naming the flag.
long long integerFlag(std::string_view name, const std::string& value, long long min, long long max);

}  // namespace lab
