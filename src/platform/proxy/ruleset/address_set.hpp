// A compiled set of IP addresses: sorted, non-overlapping, non-adjacent ranges per family, so a lookup
// is one binary search. Built from prefixes, or decoded from a rule-set file after checking that the
// ranges really are sorted and disjoint.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/ip_address.hpp"
#include "platform/proxy/ruleset/byte_io.hpp"

namespace proxy {

struct V6Value {
  uint64_t high = 0;
  uint64_t low = 0;
  auto operator<=>(const V6Value&) const = default;
};

class AddressSet {
 public:
  template <class T>
  struct Range {
    T first;
    T last;
    bool operator==(const Range&) const = default;
  };
  using Range4 = Range<uint32_t>;
  using Range6 = Range<V6Value>;

  AddressSet() = default;

  // Any prefixes, overlapping or not, in any order.
  static AddressSet fromPrefixes(const std::vector<base::IpPrefix>& prefixes);

  bool contains(const base::IpAddress& address) const;

  const std::vector<Range4>& ranges4() const { return v4_; }
  const std::vector<Range6>& ranges6() const { return v6_; }

  void encode(ByteWriter& out) const;
  // Throws RuleSetError on a damaged encoding.
  static AddressSet decode(ByteReader& in);

 private:
  std::vector<Range4> v4_;
  std::vector<Range6> v6_;
};

}  // namespace proxy
