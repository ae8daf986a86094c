// Flag reading for the lab's subcommands.
#include "kit/lab_args.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace lab {

std::optional<std::string> flagValue(const std::vector<std::string_view>& args, std::size_t& i, std::string_view name) {
  const std::string_view arg = args[i];
  if (arg.substr(0, name.size()) != name) return std::nullopt;
  if (arg.size() > name.size() && arg[name.size()] == '=') return std::string(arg.substr(name.size() + 1));
  if (arg.size() != name.size()) return std::nullopt;
  if (i + 1 >= args.size()) throw UsageError{"flag needs a value: " + std::string(name)};
  return std::string(args[++i]);
}

long long integerFlag(std::string_view name, const std::string& value, long long min, long long max) {
  long long number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size() || number < min || number > max) {
    throw UsageError{std::string(name) + " must be an integer from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", got \"" + value + "\""};
  }
  return number;
}

ListenAddress loopbackListen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError{"--listen wants HOST:PORT, got \"" + text + "\""};
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  const bool loopback = (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                        (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  if (!loopback) throw UsageError{"--listen accepts only a loopback address, got \"" + host + "\""};
  return {host, static_cast<unsigned short>(integerFlag("--listen port", text.substr(colon + 1), 0, 65535))};
}

std::string urlHost(const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }

}  // namespace lab
