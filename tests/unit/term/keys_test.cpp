// Key presses as a raw terminal delivers them, one read each: the table of byte strings and the keys
// they stand for, and reads that bring nothing.
#include "platform/term/keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/term/terminal.hpp"
#include "tests/support/pty.hpp"

namespace {

TEST(Keys, OneReadIsOneKey) {
  struct Row {
    std::string bytes;
    term::KeyClass cls;
    char digit;
  };
  const Row rows[] = {
      {"\x1b[A", term::keyUp, 0},    {"\x1b[B", term::keyDown, 0},    {"\x1b[C", term::keyOther, 0},
      {"\x1b[D", term::keyOther, 0}, {"\x1b", term::keyQuit, 0},      {"\x1b[", term::keyQuit, 0},
      {"\x1bOA", term::keyQuit, 0},  {"\r", term::keyEnter, 0},       {"\n", term::keyEnter, 0},
      {"\x03", term::keyQuit, 0},    {"\x04", term::keyQuit, 0},      {"q", term::keyQuit, 0},
      {"Q", term::keyOther, 0},      {"1", term::keyDigit, '1'},      {"9", term::keyDigit, '9'},
      {"0", term::keyOther, 0},      {"j", term::keyDown, 0},         {"k", term::keyUp, 0},
      {" ", term::keyOther, 0},      {"\xc3\xa9", term::keyOther, 0},
  };
  testsupport::Pty pty;
  term::RawMode raw(pty.slave());
  for (const auto& row : rows) {
    pty.type(row.bytes);
    const term::Key key = term::readKey(pty.slave());
    EXPECT_EQ(key.cls, row.cls) << testing::PrintToString(row.bytes);
    EXPECT_EQ(key.digit, row.digit) << testing::PrintToString(row.bytes);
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
