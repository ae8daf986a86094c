// Command-line reading shared by the lab's subcommands: flags as "--name value" or "--name=value",
// loopback listen addresses, and the error that makes the program print its usage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lab {

// A wrong command line; main prints the text and the usage and exits with status 2.
struct UsageError {
  std::string text;
};

// Reads "--name value" or "--name=value" at args[i]; advances i past what it used. nullopt when
// args[i] is another argument. Throws UsageError when the value is missing.
std::optional<std::string> flagValue(const std::vector<std::string_view>& args, std::size_t& i, std::string_view name);

// A decimal integer from min to max, or UsageError naming the flag.
long long integerFlag(std::string_view name, const std::string& value, long long min, long long max);

// Where a server listens: an IP address literal and a port (0: an ephemeral one).
struct ListenAddress {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
};

// A --listen value "HOST:PORT" with HOST a loopback address literal (IPv6 in brackets), or
// UsageError.
ListenAddress loopbackListen(const std::string& text);

// host as it stands in a URL: an IPv6 address in brackets.
std::string urlHost(const std::string& host);

}  // namespace lab
