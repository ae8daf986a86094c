// The daemon check of the pid file.
#include "tarnwick/tunnel/daemon_control.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>

#include "platform/base/files.hpp"

namespace tunnel {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool daemonRunning(const std::string& dir) {
  std::string content;
  try {
    content = base::readFile(dir + "/wg.pid");
  } catch (const std::exception&) {
    return false;
  }
  std::string_view text = trimSpace(content);
  if (text.starts_with('+')) text.remove_prefix(1);
  long long pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  // A number beyond pid_t would be cut down to some other process's ID.
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace tunnel
