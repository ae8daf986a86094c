// The interface-name rule every layer shares: what the kernel accepts, minus what would be unsafe in a
// path or a message.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/interface_name.hpp"

namespace {

TEST(InterfaceName, AcceptsWhatTheKernelAcceptsAndIsSafeInAPath) {
  const std::pair<std::string, bool> rows[] = {
      {"tw0", true},
      {"wg-home_1.2", true},
      {std::string(15, 'x'), true},
      {std::string(16, 'x'), false},  // IFNAMSIZ counts the terminating NUL
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a/b", false},
      {"../../etc", false},
      {"eth0:1", false},  // alias syntax, refused by the kernel
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"caf\xc3\xa9", true},  // bytes above 0x7f are the kernel's business, and it takes them
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(base::isInterfaceName(name), want) << testing::PrintToString(name);
}

}  // namespace
