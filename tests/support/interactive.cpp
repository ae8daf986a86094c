// Interactive child processes: pipes on all three standard streams, read with poll.
#include "interactive.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

// Runs a child program with its standard streams on pipes and keeps all its output for the final
// result. readUntil and finish both draw on pump, which moves ready bytes into result_, while
// consumed_ marks where the next search starts. A caller alternates readUntil and type, then calls
// finish once, which closes the input and reaps the child. Ignoring SIGPIPE affects the whole
// process, not just this object.
Interactive::Interactive(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  start_ = std::chrono::steady_clock::now();
  PipedChild child = spawnPiped(program, args, env, {});
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
  // A child that has ended must not turn our writes into a SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
}

Interactive::~Interactive() {
  // finish sets pid_ to -1 after reaping, so an id that the system may have reused is not
  // signalled here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

bool Interactive::pump(std::chrono::milliseconds wait) {
  // A stream that has ended has descriptor -1, which poll skips, so the other one can still be
  // drained.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) return false;
  // A timeout also returns true, since it does not mean that the streams have ended; callers check
  // their own deadline.
  if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
  int* fdsOwned[2] = {&out_, &err_};
  std::string* sinks[2] = {&result_.out, &result_.err};
  for (int i = 0; i < 2; ++i) {
    if (*fdsOwned[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    char buf[8192];
    ssize_t n = read(*fdsOwned[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else {
      close(*fdsOwned[i]);
      *fdsOwned[i] = -1;
    }
  }
  return out_ >= 0 || err_ >= 0;
}

bool Interactive::readUntil(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searching from consumed_ again after each read finds a prompt that arrived in two pieces,
    // and searching before the end check finds one in the last output.
    if (auto at = result_.out.find(text, consumed_); at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pump(left);
  }
}

void Interactive::type(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(in_, rest.data(), rest.size());
    if (n <= 0) throw std::runtime_error("write to child failed");
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

ProcessResult Interactive::finish(std::chrono::milliseconds timeout) {
  if (in_ >= 0) close(in_);
  in_ = -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid_, SIGKILL);
      killed = true;
    }
    if (!pump(killed ? std::chrono::milliseconds(1000) : left)) break;
  }
  int raw = 0;
  waitpid(pid_, &raw, 0);
  pid_ = -1;
  // A signal death is reported as a shell would: SIGKILL after the timeout gives 128 + 9 = 137.
  result_.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
  result_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  return result_;
}

}  // namespace testsupport
