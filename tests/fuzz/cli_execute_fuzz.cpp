// Runs a command tree with every flag kind, groups, hidden commands and completion on fuzzed argument
// vectors (the input split at NUL bytes). Every run must return or fail with a usage or base error.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "platform/cli/command.hpp"
#include "support/sample_tree.hpp"

namespace {

// Swallows everything, and stays good, so that printing code runs to the end as it would on a terminal.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

cli::Args splitAtNul(std::string_view input) {
  cli::Args args;
  for (;;) {
    std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) return args;
    input.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NullBuffer nullBuffer;
  static std::ostream nullStream(&nullBuffer);
  cli::Args args;
  if (size > 0) args = splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));

  // A fresh tree each time: flag values parsed by one run must not leak into the next.
  auto root = clitest::sampleTree();
  root->setOutput(nullStream);
  root->setErrorOutput(nullStream);
  try {
    root->execute(args);
  } catch (const cli::UsageError&) {
  } catch (const base::Error&) {
  }
  return 0;
}
