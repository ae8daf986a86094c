// Positional argument checks with the usual messages.
#include <string>

#include "platform/base/go_quote.hpp"
#include "platform/cli/command.hpp"

namespace cli {
namespace {

// Builds the argument checks a command keeps in `args`. Each factory returns a lambda that holds
// its limits by value, and runFound calls it with the positionals left after flag parsing, before
// it looks at required flags.
std::string count(size_t n) { return std::to_string(n); }

}  // namespace

PositionalArgs exactArgs(int n) {
  return [n](const Command&, const Args& args) {
    if (args.size() != static_cast<size_t>(n)) {
      throw UsageError("accepts " + std::to_string(n) + " arg(s), received " + count(args.size()));
    }
  };
}

PositionalArgs maximumNArgs(int n) {
  return [n](const Command&, const Args& args) {
    // `n` must not be negative: -1 would become the largest size_t and let any count through.
    if (args.size() > static_cast<size_t>(n)) {
      throw UsageError("accepts at most " + std::to_string(n) + " arg(s), received " + count(args.size()));
    }
  };
}

PositionalArgs minimumNArgs(int n) {
  return [n](const Command&, const Args& args) {
    if (args.size() < static_cast<size_t>(n)) {
      throw UsageError("requires at least " + std::to_string(n) + " arg(s), only received " + count(args.size()));
    }
  };
}

PositionalArgs rangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) {
    // Both ends are allowed: with 1 and 2, one or two words pass, none or three throw.
    if (args.size() < static_cast<size_t>(min) || args.size() > static_cast<size_t>(max)) {
      throw UsageError("accepts between " + std::to_string(min) + " and " + std::to_string(max) +
                       " arg(s), received " + count(args.size()));
    }
  };
}

PositionalArgs noArgs() {
  return [](const Command& c, const Args& args) {
    // Only the first extra word is named, as a mistyped subcommand.
    if (!args.empty()) {
      throw UsageError("unknown command " + base::goQuote(args[0]) + " for " + base::goQuote(c.commandPath()));
    }
  };
}

}  // namespace cli
