// Single key presses read from a terminal in raw mode, sorted into the few classes that a list picker
// needs: arrows and j/k to move, enter to choose, a digit to jump, and the keys that leave.
#pragma once

#include <string_view>

namespace term {

enum KeyClass { keyOther = 0, keyUp = 1, keyDown = 2, keyEnter = 3, keyQuit = 4, keyDigit = 5 };

struct Key {
  KeyClass cls = keyOther;
  char digit = 0;  // '1' to '9' for keyDigit
};

// The key that the bytes of one read stand for. Nothing at all, an escape that is not a whole arrow
// sequence, Ctrl-C, Ctrl-D and "q" quit; ESC [ A / ESC [ B and k / j move; CR or LF is enter.
Key classifyKey(std::string_view bytes);

// One read of at most three bytes from fd (a key press arrives whole in raw mode), classified; a failed
// read counts as quit.
Key readKey(int fd);

}  // namespace term
