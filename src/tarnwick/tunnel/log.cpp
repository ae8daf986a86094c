// Timestamped log lines for the resident daemon, whose standard output is the connect log.
#include "tarnwick/tunnel/log.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tunnel {

void logLine(std::string_view text) {
  const time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a log that cannot be written is not worth stopping the tunnel for
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace tunnel
