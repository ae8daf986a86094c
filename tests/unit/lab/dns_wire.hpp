// DNS messages as the lab's DNS tests write and read them, independently of the server's own code:
// queries built byte by byte and answers taken apart with every field the tests check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace labtest {

inline constexpr std::uint16_t QueryA = 1;
inline constexpr std::uint16_t QueryTxt = 16;
inline constexpr std::uint16_t QueryAaaa = 28;
inline constexpr std::uint16_t QueryHttps = 65;
inline constexpr std::uint16_t ClassIn = 1;
inline constexpr std::uint16_t ClassChaos = 3;

// A standard query for the dotted name ("" for the root) with the RD bit as given.
std::string wireQuery(std::uint16_t id, std::string_view name, std::uint16_t type, std::uint16_t klass = ClassIn,
                      bool recursionDesired = true);

// A header alone: the ID, flags and the four counts.
std::string wireHeader(std::uint16_t id, std::uint16_t flags, std::uint16_t questions);

struct DnsAnswer {
  std::uint16_t id = 0;
  bool response = false;  // QR
  int opcode = 0;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  int rcode = -1;
  int questions = 0;
  std::string questionName;  // dotted, as the answer spells it; "" when there is no question
  std::uint16_t questionType = 0;
  std::uint16_t questionClass = 0;
  std::vector<std::string> addresses;  // the answer records' data as address text, in order
  std::vector<std::uint16_t> recordTypes;
  std::vector<std::uint32_t> ttls;
};

// Takes an answer apart; throws std::runtime_error when it is cut short, has records of another
// class, or data of the wrong size for A or AAAA.
DnsAnswer readAnswer(std::string_view message);

}  // namespace labtest
