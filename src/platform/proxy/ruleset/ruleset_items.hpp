// The byte codes shared by the rule-set reader and writer.
#pragma once

#include <cstdint>

namespace proxy::items {

inline constexpr char Magic[3] = {'S', 'R', 'S'};

inline constexpr uint8_t RuleDefault = 0;
inline constexpr uint8_t RuleLogical = 1;

// Items of a default rule; each appears at most once.
inline constexpr uint8_t Domain = 1;
inline constexpr uint8_t DomainSuffix = 2;
inline constexpr uint8_t DomainKeyword = 3;
inline constexpr uint8_t DomainRegex = 4;
inline constexpr uint8_t IpCidr = 5;
inline constexpr uint8_t DomainMatcher = 6;
inline constexpr uint8_t AddressSet = 7;
inline constexpr uint8_t Invert = 8;
inline constexpr uint8_t Final = 0xFF;

}  // namespace proxy::items
