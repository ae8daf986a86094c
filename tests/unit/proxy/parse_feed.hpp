// Checks that a request parser judges a message delivered a byte at a time exactly as it judges the
// whole of it: every prefix before the decision asks for more, and the first decision is the same.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/proxy/protocol/parse_result.hpp"

namespace proxytest {

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// `describe` turns a result into text covering everything the caller would act on.
template <class Parse, class Describe>
void expectSameWhenFedByteByByte(Parse parse, std::string_view input, Describe describe) {
  const std::string whole = describe(parse(asBytes(input)));
  for (std::size_t k = 0; k <= input.size(); ++k) {
    const auto r = parse(asBytes(input.substr(0, k)));
    if (r.status == proxy::ParseStatus::NeedMore && k < input.size()) continue;
    EXPECT_EQ(describe(r), whole) << "decided after " << k << " of " << input.size() << " bytes";
    return;
  }
}

}  // namespace proxytest
