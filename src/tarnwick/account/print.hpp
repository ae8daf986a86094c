// Output of the interactive account commands: written at once, so that a prompt or a progress dot is
// on the screen before the program waits.
#pragma once

#include <string_view>

#include "tarnwick/cmd/text.hpp"

namespace account {

inline void print(std::string_view text) {
  cmd::writeOut(text);
  cmd::flushOut();
}

}  // namespace account
