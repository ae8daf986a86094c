// Child processes for tests: posix_spawn with pipes, poll-driven reading, and a hard time limit.
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

// Starts child processes for tests and collects their output and exit status. runProcess builds on
// spawnPiped: it feeds standard input, drains both output pipes until they close, then reaps the
// child. Background pipes only standard output and keeps its pid and unread text between calls, so
// nextLine, wait and stop can be mixed while the child runs. Both routes prepare arguments and
// environment through buildEnv and pointers, and turn a raw wait status into one number with
// decodeStatus.
extern char** environ;

namespace testsupport {

// Unsetting comes before setting, so a name given in both lists ends up set. The map leaves one
// entry per name, and the result is sorted by name.
std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& set,
                                  const std::vector<std::string>& unset) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Splits at the first equals sign, so "A=b=c" becomes name "A" with value "b=c". An entry
    // without one is dropped.
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : unset) env.erase(name);
  for (const auto& [name, value] : set) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

namespace {

// The result points into `strings`, so that vector must outlive the spawn call and stay unchanged
// until then. The closing null marks the end of the array, as the exec family requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Exit code 3 gives 3, and death by SIGKILL (9) gives 137. Since exit codes are 0 to 255, -1
// cannot be mistaken for one.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

void check(int rc, const char* what) {
  // The posix_spawn calls return the error number instead of setting errno, so the message is
  // built from `rc`.
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

bool processAlive(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  // The command name stands in parentheses and may itself contain ')', so the search runs from the
  // end. In "12 (a) b) Z 1" the last ')' is followed by a space and then the state letter, hence
  // the offset of 2. A process that is gone leaves `stat` empty and gives false.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

PipedChild spawnPiped(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unsetEnv) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the child. Otherwise it would hold
  // the write end of its own standard input and never see end of file there. The dup2 copies at 0,
  // 1 and 2 do not carry the flag.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvPtrs = pointers(argv);
  auto envStrings = buildEnv(env, unsetEnv);
  auto envPtrs = pointers(envStrings);

  PipedChild child;
  // A bare name is looked up on PATH, so tests can run tools such as curl.
  int rc = posix_spawnp(&child.pid, program.c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held a write end of the output pipes, reading
  // them would never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    // The parent's own ends are closed first, because check throws here.
    for (int fd : {inPipe[1], outPipe[0], errPipe[0]}) close(fd);
    check(rc, "posix_spawn");
  }
  child.in = inPipe[1];
  child.out = outPipe[0];
  child.err = errPipe[0];
  return child;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  auto start = std::chrono::steady_clock::now();
  PipedChild child = spawnPiped(program, args, options.env, options.unsetEnv);
  const pid_t pid = child.pid;

  // Feed standard input up front; the inputs tests use fit in the pipe buffer.
  if (!options.input.empty()) {
    ssize_t n = write(child.in, options.input.data(), options.input.size());
    (void)n;
  }
  // Closing gives the child end of file, even when there was no input. A child that reads to the
  // end would otherwise run into the time limit.
  close(child.in);

  ProcessResult result;
  // Both pipes are watched together, since a child blocked on a full error pipe would never finish
  // its standard output.
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  auto deadline = start + options.timeout;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The kill happens once. The loop then goes on reading, so output written before the kill is
    // still collected, and the fixed 1000 ms keeps a negative timeout, which means no limit, from
    // reaching poll.
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, 2, killed ? 1000 : static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable because a closed pipe may report it alone, and the read that
      // returns 0 is what ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream stays in the array while the
        // other one is still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  result.status = decodeStatus(raw);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return result;
}

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const BackgroundOptions& options) {
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (!options.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvPtrs = pointers(argv);
  auto envStrings = buildEnv({}, options.unsetEnv);
  auto envPtrs = pointers(envStrings);
  // Unlike spawnPiped, this does no PATH search: `program` must be a path.
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  outFd_ = outPipe[0];
  check(rc, "posix_spawn");
}

Background::~Background() {
  // `pid_` is positive only while the child has not been reaped, so a child already collected by
  // wait or stop is not signalled again.
  if (pid_ > 0) stop();
  if (outFd_ >= 0) close(outFd_);
}

std::optional<std::string> Background::nextLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is searched before the clock or the pipe. After one read of "a\nb\nc", two
    // calls return "a" and "b" without polling, and "c" stays until its newline arrives.
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{outFd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Lines that do not match are consumed, so a later nextLine does not see them. The deadline covers
// the whole search, not each line.
bool Background::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With the time clamped to zero, nextLine still hands out lines already buffered, so those are
    // checked even after the deadline.
    auto line = nextLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return false;
    if (line->rfind(prefix, 0) == 0) return true;
  }
}

int Background::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      // The pid may be reused once reaped, so it is forgotten here. Later calls of wait or stop
      // then return -1.
      pid_ = -1;
      return decodeStatus(raw);
    }
    // Checked after waitpid, so a zero timeout still looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(20000);
  }
}

int Background::stop(int signalNumber) {
  if (pid_ <= 0) return -1;
  kill(pid_, signalNumber);
  // Here -1 means the child outlived the five seconds. SIGKILL cannot be caught, so the blocking
  // waitpid below can follow it.
  if (int status = wait(std::chrono::seconds(5)); status != -1) return status;
  int raw = 0;
  kill(pid_, SIGKILL);
  waitpid(pid_, &raw, 0);
  pid_ = -1;
  return decodeStatus(raw);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so `tmpl` holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string file = path_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the path is returned.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

}  // namespace testsupport
