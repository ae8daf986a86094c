// The desktop's proxy setting for the user who started the proxy: pointed at the local proxy while it
// runs, and put back exactly as it was when it stops. GNOME is set through gsettings, KDE through
// kwriteconfig5; both run as that user on that user's session bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/system/user_program.hpp"

namespace proxy {

struct SystemProxyOptions {
  std::string runtimeRoot = "/run/user";     // the user's session bus is <runtimeRoot>/<uid>/bus
  std::chrono::milliseconds timeout{5'000};  // for each program run
  std::vector<std::string> extraEnv;         // "NAME=value" added to the programs' environment
};

class SystemProxy {
 public:
  enum class Desktop : uint8_t { None, Gnome, Kde };

  explicit SystemProxy(DesktopUser user, SystemProxyOptions options = {});
  // Puts back what set() changed, if restore() has not; errors are not reported from here.
  ~SystemProxy();
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  // Finds the user's desktop, records its proxy values and sets 127.0.0.1:`port` as the manual proxy for
  // http, https and socks. Returns one line for the log: what was set, or why there was nothing to set
  // (no session bus for the user, or no GNOME or KDE settings program). Throws base::Error when a program
  // fails; what had been changed is put back first.
  std::string set(uint16_t port);

  // Puts back the recorded values. Throws base::Error naming the first value that could not be put
  // back; the others are restored all the same. Calling it again does nothing.
  void restore();

  Desktop desktop() const { return desktop_; }

 private:
  struct Setting {
    std::string where;  // GNOME: the schema; KDE: the group
    std::string key;
    std::string previous;
  };

  std::string runtimeDir() const;
  std::vector<std::string> environment() const;
  std::string run(const std::vector<std::string>& argv) const;  // throws when the exit status is not 0
  std::string read(const Setting& s) const;
  void write(const Setting& s, const std::string& value) const;
  void restoreValue(const Setting& s) const;
  void notifyKde() const;

  DesktopUser user_;
  SystemProxyOptions options_;
  Desktop desktop_ = Desktop::None;
  std::string program_;                   // gsettings or kwriteconfig5
  std::string reader_;                    // kreadconfig5
  std::vector<Setting> recorded_;         // in the order they were changed
};

}  // namespace proxy
