// Key presses read from a terminal in raw mode, one at a time however many arrive together, sorted into
// the few classes that a list picker needs: arrows and j/k to move, enter to choose, a digit to jump,
// and the keys that leave.
#pragma once

#include <string_view>

namespace term {

enum KeyClass { keyOther = 0, keyUp = 1, keyDown = 2, keyEnter = 3, keyQuit = 4, keyDigit = 5 };

struct Key {
  KeyClass cls = keyOther;
  char digit = 0;  // '1' to '9' for keyDigit
};

// The key that the bytes of one key press stand for. Nothing at all, an escape that is not followed
// by "[" (a lone escape too), an unfinished control sequence, Ctrl-C, Ctrl-D and "q" quit;
// ESC [ A / ESC [ B and k / j move; CR or LF is enter; any other control sequence is another key.
Key classifyKey(std::string_view bytes);

// The next key press from fd, classified: one byte, or an escape with what follows it at once (the
// byte after it, and when that is "[" the control sequence up to its final byte). Nothing after the
// key is taken from fd, so that many keys typed or pasted at once are read one by one. The end of
// input or a failed read counts as quit.
Key readKey(int fd);

// Whether more input is waiting on fd (or its end), without waiting for any.
bool inputPending(int fd);

}  // namespace term
