// The names the DNS stand-in knows and their addresses, and the answer it gives to one query from
// them: a known name's addresses of the asked family, no records for a known name without any
// (NODATA) or for other types, NXDOMAIN for an unknown name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lab::dns {

// One name may hold this many addresses, which keeps every answer small.
inline constexpr std::size_t MaxAddressesPerName = 32;

class AnswerTable {
 public:
  // Adds an address to a name from "NAME=ADDRESS" (an IPv4 or IPv6 address literal; the name
  // compared without regard to case, a trailing dot optional). Throws std::invalid_argument naming
  // what is wrong with the entry.
  void add(std::string_view entry);

  // The answer to a DNS query message with records of time-to-live ttl, or nullopt when the message
  // is too short to be a DNS message.
  std::optional<std::string> answer(std::string_view message, std::uint32_t ttl) const;

 private:
  struct Addresses {
    std::vector<std::string> v4;  // 4 bytes each
    std::vector<std::string> v6;  // 16 bytes each
  };
  std::map<std::string, Addresses> names_;  // by the name's folded wire form
};

}  // namespace lab::dns
