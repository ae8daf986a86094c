// Flag reading for the lab's subcommands.
#include "kit/lab_args.hpp"

#include <charconv>

namespace lab {

std::optional<std::string> flagValue(const std::vector<std::string_view>& args, std::size_t& i, std::string_view name) {
  const std::string_view arg = args[i];
  if (arg.substr(0, name.size()) != name) return std::nullopt;
  if (arg.size() > name.size() && arg[name.size()] == '=') return std::string(arg.substr(name.size() + 1));
  if (arg.size() != name.size()) return std::nullopt;
  if (i + 1 >= args.size()) throw UsageError{"flag needs a value: " + std::string(name)};
  return std::string(args[++i]);
}

long long integerFlag(std::string_view name, const std::string& value, long long min, long long max) {
  long long number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size() || number < min || number > max) {
    throw UsageError{std::string(name) + " must be an integer from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", got \"" + value + "\""};
  }
  return number;
}

}  // namespace lab
