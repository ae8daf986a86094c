// Desktop proxy settings, recorded before they are changed and restored in reverse order.
#include "platform/proxy/system/system_proxy.hpp"

#include <sys/stat.h>

#include <exception>

#include "platform/base/error.hpp"

namespace proxy {

namespace {

constexpr const char* GnomeSchema = "org.gnome.system.proxy";
constexpr const char* KdeGroup = "Proxy Settings";

std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

SystemProxy::SystemProxy(DesktopUser user, SystemProxyOptions options) : user_(std::move(user)), options_(std::move(options)) {}

SystemProxy::~SystemProxy() {
  try {
    restore();
  } catch (const std::exception&) {
    // The owner calls restore() to hear about failures; a destructor has no one to tell.
  }
}

std::string SystemProxy::runtimeDir() const { return options_.runtimeRoot + "/" + std::to_string(user_.uid); }

std::vector<std::string> SystemProxy::environment() const {
  std::vector<std::string> env = {
      "HOME=" + user_.home,
      "USER=" + user_.name,
      "LOGNAME=" + user_.name,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtimeDir(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir() + "/bus",
  };
  env.insert(env.end(), options_.extraEnv.begin(), options_.extraEnv.end());
  return env;
}

std::string SystemProxy::run(const std::vector<std::string>& argv) const {
  const auto r = runAsUser(user_, argv, environment(), options_.timeout);
  if (r.status != 0) {
    std::string command;
    for (std::size_t i = 0; i < argv.size(); ++i) command += (i == 0 ? argv[i].substr(argv[i].rfind('/') + 1) : " " + argv[i]);
    const std::string why = r.status < 0 ? "did not finish in time" : "exit status " + std::to_string(r.status);
    const std::string err = trimLineEnd(r.err);
    throw base::Error(command + ": " + why + (err.empty() ? "" : ": " + err));
  }
  return r.out;
}

std::string SystemProxy::read(const Setting& s) const {
  if (desktop_ == Desktop::Gnome) return trimLineEnd(run({program_, "get", s.where, s.key}));
  return trimLineEnd(run({reader_, "--file", "kioslaverc", "--group", s.where, "--key", s.key}));
}

void SystemProxy::write(const Setting& s, const std::string& value) const {
  if (desktop_ == Desktop::Gnome) {
    run({program_, "set", s.where, s.key, value});
  } else {
    run({program_, "--file", "kioslaverc", "--group", s.where, "--key", s.key, value});
  }
}

void SystemProxy::restoreValue(const Setting& s) const {
  // KDE reads an empty value as an absent key; putting the key back absent keeps the file as it was.
  if (desktop_ == Desktop::Kde && s.previous.empty()) {
    run({program_, "--file", "kioslaverc", "--group", s.where, "--key", s.key, "--delete"});
  } else {
    write(s, s.previous);
  }
}

void SystemProxy::notifyKde() const {
  // Running KDE programs reread their proxy configuration on this signal; without it they would only
  // see the change when next started.
  if (const auto send = findProgram("dbus-send")) {
    runAsUser(user_, {*send, "--session", "--type=signal", "/KIO/Scheduler", "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"},
              environment(), options_.timeout);
  }
}

std::string SystemProxy::set(uint16_t port) {
  restore();
  const std::string bus = runtimeDir() + "/bus";
  struct stat st {};
  if (::stat(bus.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    desktop_ = Desktop::None;
    return "no desktop session for " + user_.name + " (no session bus at " + bus + "): nothing to set";
  }

  const std::string address = "127.0.0.1";
  const std::string portText = std::to_string(port);
  std::vector<std::pair<Setting, std::string>> changes;  // the setting and its new value, in order
  if (const auto gsettings = findProgram("gsettings");
      gsettings && runAsUser(user_, {*gsettings, "list-keys", GnomeSchema}, environment(), options_.timeout).status == 0) {
    desktop_ = Desktop::Gnome;
    program_ = *gsettings;
    for (const char* kind : {"http", "https", "socks"}) {
      const std::string schema = std::string(GnomeSchema) + "." + kind;
      changes.push_back({{schema, "host", ""}, "'" + address + "'"});
      changes.push_back({{schema, "port", ""}, portText});
    }
    // Left as it is (the user's hosts still bypass the proxy), but recorded and restored with the rest.
    changes.push_back({{GnomeSchema, "ignore-hosts", ""}, ""});
    // Manual mode last, so the switch happens when the addresses are in place.
    changes.push_back({{GnomeSchema, "mode", ""}, "'manual'"});
  } else if (const auto writer = findProgram("kwriteconfig5"), reader = findProgram("kreadconfig5"); writer && reader) {
    desktop_ = Desktop::Kde;
    program_ = *writer;
    reader_ = *reader;
    changes.push_back({{KdeGroup, "httpProxy", ""}, "http://" + address + " " + portText});
    changes.push_back({{KdeGroup, "httpsProxy", ""}, "http://" + address + " " + portText});
    changes.push_back({{KdeGroup, "socksProxy", ""}, "socks://" + address + " " + portText});
    changes.push_back({{KdeGroup, "ProxyType", ""}, "1"});
  } else {
    desktop_ = Desktop::None;
    return "no GNOME or KDE settings program for " + user_.name + ": nothing to set";
  }

  try {
    for (auto& [setting, value] : changes) setting.previous = read(setting);
    for (auto& [setting, value] : changes) {
      recorded_.push_back(setting);
      if (!value.empty()) write(setting, value);
    }
    if (desktop_ == Desktop::Kde) notifyKde();
  } catch (...) {
    const auto failure = std::current_exception();
    try {
      restore();
    } catch (const std::exception&) {
      // The failure to set is the one to report; restore has done what it could.
    }
    throw base::wrapError("set the desktop proxy for " + user_.name, failure);
  }
  return "desktop proxy set to " + address + ":" + portText + " for " + user_.name +
         (desktop_ == Desktop::Gnome ? " (GNOME)" : " (KDE)");
}

void SystemProxy::restore() {
  std::exception_ptr first;
  for (auto it = recorded_.rbegin(); it != recorded_.rend(); ++it) {
    try {
      restoreValue(*it);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  const bool changed = !recorded_.empty();
  recorded_.clear();
  if (changed && desktop_ == Desktop::Kde) {
    try {
      notifyKde();
    } catch (const std::exception&) {
      // Only a hint to running programs; the file itself is restored.
    }
  }
  if (first) throw base::wrapError("restore the desktop proxy for " + user_.name, first);
}

}  // namespace proxy
