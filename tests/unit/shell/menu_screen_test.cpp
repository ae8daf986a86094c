// The menu's screen without a terminal: what draw puts on it, the numbered prompt read from a pipe,
// and the fallback to that prompt when standard input cannot be put in raw mode.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/error.hpp"
#include "tarnwick/shell/menu.hpp"

namespace {

std::vector<shell::item> entries(std::size_t n) {
  std::vector<shell::item> list;
  for (std::size_t i = 1; i <= n; ++i) list.push_back({.label = "entry " + std::to_string(i)});
  return list;
}

// A pipe whose read end holds `input`, then end of input.
struct Input {
  explicit Input(const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    fd = fds[0];
  }
  ~Input() { close(fd); }
  int fd = -1;
};

TEST(MenuScreen, DrawsTitleStatusEntriesAndFooter) {
  std::vector<shell::item> list{{.label = "Status"}, {.label = "Devices", .sub = [] { return entries(1); }}};
  EXPECT_EQ(shell::draw("Tarnwick", "ana  \u00b7  not connected", list, 1),
            "\033[H\033[2JTarnwick\r\n\033[2mana  \u00b7  not connected\033[0m\r\n\r\n"
            "   1. Status\r\n\033[7m   2. Devices \u203a\033[0m\r\n\r\n"
            "\033[2m\u2191\u2193 or j/k to move \u00b7 enter to run \u00b7 1-2 to jump \u00b7 q to quit\033[0m\r\n");

  struct Row {
    std::size_t count;
    const char* footer;
  };
  const Row rows[] = {
      {1, "enter to run \u00b7 q to quit"},
      {9, "enter to run \u00b7 1-9 to jump \u00b7 q to quit"},
      {10, "enter to run \u00b7 1-9 to jump \u00b7 q to quit"},
  };
  for (const auto& row : rows) {
    const std::string screen = shell::draw("Title", "", entries(row.count), 0);
    EXPECT_EQ(screen.rfind("\033[H\033[2JTitle\r\n\r\n\033[7m   1. entry 1\033[0m\r\n", 0), 0u) << "no status line";
    EXPECT_NE(screen.find(std::string(row.footer) + "\033[0m\r\n"), std::string::npos) << row.count << ": " << screen;
  }
  EXPECT_NE(shell::draw("Title", "", entries(10), 0).find("\r\n   10. entry 10\r\n"), std::string::npos);
}

TEST(MenuScreen, NumberedPromptChoosesOrGivesUp) {
  struct Row {
    const char* input;
    std::optional<std::size_t> choice;
    int screens;  // how often the list was shown
  };
  const Row rows[] = {
      {"2\n", 1, 1},
      {" 3 \n", 2, 1},
      {"q\n", std::nullopt, 1},
      {"\n", std::nullopt, 1},
      {"", std::nullopt, 1},
      {"0\n4\n1x\n-1\n+1\n3\n", 2, 6},
      {"x\n", std::nullopt, 2},
      {"3", 2, 1},
  };
  for (const auto& row : rows) {
    Input input(row.input);
    testing::internal::CaptureStdout();
    const auto choice = shell::selectByNumber("Title", "", entries(3), input.fd);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(choice, row.choice) << testing::PrintToString(row.input);
    int screens = 0;
    for (auto at = out.find("\033[H\033[2J"); at != std::string::npos; at = out.find("\033[H\033[2J", at + 1))
      ++screens;
    EXPECT_EQ(screens, row.screens) << testing::PrintToString(row.input);
  }

  Input input("1\n");
  testing::internal::CaptureStdout();
  shell::selectByNumber("Tarnwick", "ana", {{.label = "Devices", .sub = [] { return entries(1); }}}, input.fd);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\033[H\033[2JTarnwick\nana\n\n  1. Devices\n\nchoose a number (or q to quit): ")
      << "plain line ends, no submenu marker, no other escapes";
}

TEST(MenuScreen, AskLineTakesOneTrimmedLineAtATime) {
  Input input("  a b \t\r\nsecond\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(shell::askLine("first", input.fd), "a b");
  EXPECT_EQ(shell::askLine("next", input.fd), "second");
  EXPECT_THROW(shell::askLine("more", input.fd), base::Error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "first: next: more: ");
}

// Standard input a pipe: no raw mode, so the numbered prompt, and nothing drawn for a terminal.
TEST(MenuScreen, SelectFallsBackToNumbersWithoutRawMode) {
  Input input("2\n");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(input.fd, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    const auto choice = shell::selectItem("Title", "", entries(3));
    std::fflush(stdout);
    _exit(choice ? static_cast<int>(*choice) + 10 : 1);
  }
  close(out[1]);
  std::string printed;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 11) << "the second entry";
  EXPECT_EQ(printed,
            "\033[H\033[2JTitle\n\n  1. entry 1\n  2. entry 2\n  3. entry 3\n\nchoose a number (or q to quit): ");
}

}  // namespace
