// Reading a secret's value from a pipe or a terminal: what is kept of the input, the size limit
// that refuses rather than cuts, and the hidden prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "platform/term/terminal.hpp"
#include "support/pty.hpp"
#include "tarnwick/agent/runtime.hpp"
#include "tarnwick/domain/errors.hpp"

namespace {

using namespace std::chrono_literals;

// Reads the value from a pipe that a second thread fills with `input`; the prompt goes to a pipe
// whose contents come back in `prompt`.
std::string fromPipe(const std::string& input, std::string* prompt = nullptr) {
  // The first pipe carries the value to the reader and the second carries the prompt back. In
  // each, index 0 is the read end and index 1 the write end.
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // A pipe holds a limited amount, and the inputs here go up to 1 MiB, so writing everything
  // before reading would block forever on one thread. The input is captured by reference, which
  // holds because the writer is joined before this function returns.
  auto writer = std::async(std::launch::async, [fd = in[1], &input] {
    // The reader may stop before the end: the write then fails with EPIPE instead of killing the test.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    // The mask is per thread, and the SIGPIPE of a failed write goes to the thread that wrote, so
    // blocking it here leaves the rest of the process alone.
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;  // the reader stopped early and closed its end
      done += static_cast<std::size_t>(n);
    }
    // Closing the write end is what gives the reader its end of file. Without it, a short value
    // such as "abc" would leave the read waiting.
    close(fd);
  });
  std::string value;
  std::exception_ptr failure;
  try {
    value = agent::readSecretValue("KEY", in[0], out[1]);
  } catch (...) {
    // The error is kept until the end so that the descriptors are closed and the writer joined on
    // the failing path too.
    failure = std::current_exception();
  }
  // This has to come before the join. When the value is refused early, the writer may be stuck on
  // a full pipe, and only closing the read end makes its write fail and lets it finish.
  close(in[0]);
  writer.get();
  // With the write end closed, the read below returns 0 when no prompt was written, instead of
  // blocking.
  close(out[1]);
  char buf[256];
  const ssize_t n = read(out[0], buf, sizeof buf);
  if (prompt) *prompt = std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  close(out[0]);
  if (failure) std::rethrow_exception(failure);
  return value;
}

TEST(SecretValue, PipedInputLosesOneFinalNewlineOnly) {
  struct Row {
    std::string input, want;
  };
  const std::string max(agent::MaxSecretBytes, 'v');
  // Exactly one newline is dropped, and only from the end: "\r\n" leaves the "\r", and blanks are
  // kept. The last row is one byte over the limit as sent but is accepted, since the dropped
  // newline does not count.
  const Row rows[] = {
      {"abc\n", "abc"},
      {"abc\n\n", "abc\n"},
      {"abc", "abc"},
      {"", ""},
      {"\n", ""},
      {" spaced \r\n", " spaced \r"},
      {"multi\nline\n", "multi\nline"},
      {"caf\xc3\xa9\n", "caf\xc3\xa9"},
      {max, max},
      {max + "\n", max},
  };
  for (const auto& row : rows) {
    std::string prompt;
    EXPECT_EQ(fromPipe(row.input, &prompt), row.want) << row.input.size() << " bytes";
    EXPECT_EQ(prompt, "") << "no prompt for piped input";
  }
}

TEST(SecretValue, RefusesWhatItCannotSendWhole) {
  const std::string max(agent::MaxSecretBytes, 'v');
  struct Row {
    const char* name;
    std::string input;
    std::string text;
  };
  const std::string tooLong = "secret value is longer than 65536 bytes (nothing was stored; store a shorter value)";
  // In the third row one newline is dropped, but the other still makes 65537 bytes. In the last
  // row the byte c3 begins a two-byte character whose second byte never comes.
  const Row rows[] = {
      {"one byte over", max + "v", tooLong},
      {"one byte over before the newline", max + "v\n", tooLong},
      {"two newlines after the limit", max + "\n\n", tooLong},
      {"far over", std::string(1 << 20, 'v'), tooLong},
      {"not UTF-8", "\xff\xfe\n",
       "secret value is not valid UTF-8 text (nothing was stored; encode binary values, e.g. with base64)"},
      {"cut UTF-8", "caf\xc3",
       "secret value is not valid UTF-8 text (nothing was stored; encode binary values, e.g. with base64)"},
  };
  for (const auto& row : rows) {
    try {
      fromPipe(row.input);
      ADD_FAILURE() << row.name << ": accepted";
    } catch (const domain::Error& err) {
      EXPECT_EQ(err.Code, domain::CodeUserError) << row.name;
      EXPECT_EQ(err.text(), row.text) << row.name;
    }
  }
}

TEST(SecretValue, ReadErrorsAreSystemFailures) {
  // A directory can be opened for reading, but reading from it fails, which gives a real read
  // error without depending on permissions.
  const int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  try {
    // A directory is not a terminal, so no prompt is due and -1 can stand in for the prompt's
    // descriptor.
    agent::readSecretValue("KEY", dir, -1);
    ADD_FAILURE() << "read a directory";
  } catch (const domain::Error& err) {
    EXPECT_EQ(err.Code, domain::CodePlatform);
    EXPECT_EQ(err.text(), "read standard input: is a directory");
  }
  close(dir);
}

TEST(SecretValue, TerminalInputIsReadAtAHiddenPrompt) {
  testsupport::Pty pty;
  int prompt[2];
  ASSERT_EQ(pipe(prompt), 0);
  auto reader =
      std::async(std::launch::async, [&] { return agent::readSecretValue("API_KEY", pty.slave(), prompt[1]); });
  // Anything typed while echo is still on would show up on the screen and fail the check for an
  // empty screen below.
  ASSERT_TRUE(pty.waitForEchoOff(5s));
  pty.type("hunter2\r");
  EXPECT_EQ(reader.get(), "hunter2");
  close(prompt[1]);
  char buf[256];
  const ssize_t n = read(prompt[0], buf, sizeof buf);
  close(prompt[0]);
  // The Enter key is not echoed either, so the prompt's line is ended by readSecretValue itself,
  // hence the final newline.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "value for API_KEY (input hidden): \n");
  EXPECT_EQ(pty.screen(50ms), "");

  // Interrupted at the prompt: a system failure, and the prompt's line is still ended.
  ASSERT_EQ(pipe(prompt), 0);
  auto interrupted =
      std::async(std::launch::async, [&] { return agent::readSecretValue("K", pty.slave(), prompt[1]); });
  ASSERT_TRUE(pty.waitForEchoOff(5s));
  // Byte 03 is Ctrl-C. The "abc" typed before it must not come back as a shortened value.
  pty.type("abc\x03");
  try {
    interrupted.get();
    ADD_FAILURE() << "an interrupted prompt gave a value";
  } catch (const domain::Error& err) {
    EXPECT_EQ(err.Code, domain::CodePlatform);
    EXPECT_EQ(err.text(), "interrupted");
  }
  close(prompt[1]);
  const ssize_t m = read(prompt[0], buf, sizeof buf);
  close(prompt[0]);
  EXPECT_EQ(std::string(buf, m > 0 ? static_cast<std::size_t>(m) : 0), "value for K (input hidden): \n");
}

}  // namespace
