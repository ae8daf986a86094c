// Hidden line input and raw mode on a real pseudo-terminal: editing keys, lines longer than the
// kernel's canonical-mode buffer, interruption, and settings restored whatever happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <future>

#include "platform/term/terminal.hpp"
#include "support/pty.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Pty;

// Reads a hidden line on the pty's terminal while `keys` are typed; rethrows what the reader threw.
std::string typeHidden(const Pty& pty, const std::string& keys) {
  auto reader = std::async(std::launch::async, [&pty] { return term::readHiddenLine(pty.slave()); });
  EXPECT_TRUE(pty.waitForEchoOff(5s));
  pty.type(keys);
  return reader.get();
}

TEST(Terminal, TellsTerminalsFromPipes) {
  Pty pty;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(term::isTerminal(pty.slave()));
  EXPECT_FALSE(term::isTerminal(fds[0]));
  close(fds[0]);
  close(fds[1]);
}

TEST(Terminal, RawModeIsUndoneOnDestruction) {
  Pty pty;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  {
    term::RawMode raw(pty.slave());
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_THROW(term::RawMode{fds[0]}, std::system_error);
  close(fds[0]);
  close(fds[1]);
}

TEST(HiddenLine, ReadsWhatWasTypedWithoutShowingIt) {
  struct Row {
    const char* name;
    std::string keys;
    std::string want;
  };
  const std::string longLine(10000, 'k');
  const Row rows[] = {
      {"return", "secret\r", "secret"},
      {"line feed", "secret\n", "secret"},
      {"empty", "\r", ""},
      {"backspace",
       "ab\x7f"
       "c\r",
       "ac"},
      {"backspace on nothing", "\x7f\x7fz\r", "z"},
      {"backspace takes a whole character",
       "x\xc3\xa9\x7f"
       "e\r",
       "xe"},
      {"backspace takes a whole four-byte character", "x\xf0\x9f\x98\x80\x7f\r", "x"},
      {"backspace takes one byte of a broken character", "x\xe2\x82\x7f\r", "x\xe2"},
      {"kill key", "abc\x15xy\r", "xy"},
      {"end-of-file key inside a line",
       "ab\x04"
       "c\r",
       "abc"},
      {"longer than a canonical line", longLine + "\r", longLine},
      {"blanks kept", "  a b  \r", "  a b  "},
  };
  for (const auto& row : rows) {
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    EXPECT_EQ(typeHidden(pty, row.keys), row.want) << row.name;
    EXPECT_EQ(pty.screen(50ms), "") << row.name << ": the input was echoed";
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << row.name;
  }
}

TEST(HiddenLine, InterruptAndEndOfFileFailAndRestoreTheTerminal) {
  {
    Pty pty;
    EXPECT_THROW(typeHidden(pty, "abc\x03"), term::Interrupted);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
  }
  {
    Pty pty;
    try {
      typeHidden(pty, "\x04");
      ADD_FAILURE() << "end of file on an empty line was accepted";
    } catch (const base::Error& err) {
      EXPECT_STREQ(err.what(), "EOF");
    }
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
  }
}

// A reader stopped from outside while the terminal is raw still puts the terminal's settings back, and
// its process ends by that signal.
TEST(HiddenLine, AReaderKilledFromOutsideRestoresTheTerminal) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        term::readHiddenLine(pty.slave());
      } catch (...) {
      }
      _exit(0);
    }
    ASSERT_TRUE(pty.waitForEchoOff(5s));
    ASSERT_EQ(kill(child, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
  }
}

}  // namespace
