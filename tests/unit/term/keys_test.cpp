// Key presses as a raw terminal delivers them, alone or many at once: the table of byte strings and
// the keys read from them, and reads that bring nothing.
#include "platform/term/keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/term/terminal.hpp"
#include "support/pty.hpp"

namespace {

// Bytes as they arrive together (a key press, keys typed ahead, a paste), the keys read from them one
// by one, and nothing left over.
TEST(Keys, BytesThatArriveTogetherAreReadKeyByKey) {
  using K = term::Key;
  const K up{term::keyUp, 0}, down{term::keyDown, 0}, enter{term::keyEnter, 0}, quit{term::keyQuit, 0},
      other{term::keyOther, 0};
  struct Row {
    std::string bytes;
    std::vector<K> keys;
  };
  const Row rows[] = {
      {"\x1b[A", {up}},
      {"\x1b[B", {down}},
      {"\x1b[C", {other}},
      {"\x1b[D", {other}},
      {"\x1b", {quit}},
      {"\x1b[", {quit}},
      {"\x1bOA", {quit, other}},
      {"\r", {enter}},
      {"\n", {enter}},
      {"\x03", {quit}},
      {"\x04", {quit}},
      {"q", {quit}},
      {"Q", {other}},
      {"1", {{term::keyDigit, '1'}}},
      {"9", {{term::keyDigit, '9'}}},
      {"0", {other}},
      {"j", {down}},
      {"k", {up}},
      {" ", {other}},
      {"\xc3\xa9", {other, other}},
      // Typed ahead or pasted: every key counts, and a control sequence is one key whatever its length.
      {"jjk", {down, down, up}},
      {"x\x1b[Bj2", {other, down, down, {term::keyDigit, '2'}}},
      {"\x1b[1;5A3", {other, {term::keyDigit, '3'}}},
      {"\x1b[A\x1b[A\r", {up, up, enter}},
  };
  testsupport::Pty pty;
  term::RawMode raw(pty.slave());
  for (const auto& row : rows) {
    pty.type(row.bytes);
    for (std::size_t i = 0; i < row.keys.size(); ++i) {
      const term::Key key = term::readKey(pty.slave());
      EXPECT_EQ(key.cls, row.keys[i].cls) << testing::PrintToString(row.bytes) << " key " << i;
      EXPECT_EQ(key.digit, row.keys[i].digit) << testing::PrintToString(row.bytes) << " key " << i;
    }
    EXPECT_FALSE(term::inputPending(pty.slave())) << testing::PrintToString(row.bytes) << ": more keys than expected";
  }
}

TEST(Keys, NothingToReadQuits) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  EXPECT_EQ(term::readKey(fds[0]).cls, term::keyQuit) << "end of input";
  close(fds[0]);
  EXPECT_EQ(term::readKey(-1).cls, term::keyQuit) << "a read error";
}

}  // namespace
