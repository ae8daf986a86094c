// Building, querying and encoding the compiled address set.
#include "platform/proxy/ruleset/address_set.hpp"

#include <algorithm>

#include "platform/proxy/ruleset/ruleset_error.hpp"

namespace proxy {
namespace {

// More ranges than any address plan needs, yet small enough that a hostile count cannot make the
// reader allocate much.
constexpr size_t MaxRanges = 1 << 22;

V6Value v6Of(const base::IpAddress& a) { return {a.v6High(), a.v6Low()}; }

// The maximum is tested first because `last + 1` would wrap to 0 there, and nothing follows the
// highest address.
bool followsDirectly(uint32_t last, uint32_t next) { return last != UINT32_MAX && next == last + 1; }

// The 128-bit value is split in two, so a full low half carries into the high half: after {0,
// UINT64_MAX} comes {1, 0}.
bool followsDirectly(const V6Value& last, const V6Value& next) {
  if (last.low != UINT64_MAX) return next.high == last.high && next.low == last.low + 1;
  return last.high != UINT64_MAX && next.high == last.high + 1 && next.low == 0;
}

// Compacts in place: `out` counts the finished ranges and never exceeds `i`, so a write cannot
// overwrite a range still to be read. [1,5], [10,12], [3,9] sort to [1,5], [3,9], [10,12] and
// become the single range [1,12], the last step because 10 directly follows 9.
template <class T>
void mergeSorted(std::vector<AddressSet::Range<T>>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (out > 0 && (ranges[i].first <= ranges[out - 1].last || followsDirectly(ranges[out - 1].last, ranges[i].first))) {
      // The larger end is kept because a range may lie inside the previous one: [1,9] followed by
      // [2,3] must still end at 9.
      ranges[out - 1].last = std::max(ranges[out - 1].last, ranges[i].last);
    } else {
      ranges[out++] = ranges[i];
    }
  }
  ranges.resize(out);
}

template <class T>
bool inRanges(const std::vector<AddressSet::Range<T>>& ranges, const T& value) {
  // Finds the first range that starts after `value`. Since ranges are sorted and disjoint, the one
  // before it is the sole candidate, and there is none when the search stops at the beginning.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), value, [](const T& v, const auto& r) { return v < r.first; });
  return it != ranges.begin() && value <= std::prev(it)->last;
}

void put32(ByteWriter& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.u8(static_cast<uint8_t>(v >> shift));
}

void put64(ByteWriter& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.u8(static_cast<uint8_t>(v >> shift));
}

// Inverse of put32 and put64, for at most 8 bytes. Reading through `unsigned char` keeps bytes of
// 0x80 and above from being sign-extended into the higher bits.
uint64_t getBigEndian(ByteReader& in, int bytes) {
  uint64_t v = 0;
  for (unsigned char c : in.bytes(static_cast<size_t>(bytes))) v = v << 8 | c;
  return v;
}

// Decoded ranges must be what fromPrefixes produces: each well-formed, sorted, and separated from the
// previous one by at least one address. Anything else means the file is damaged.
template <class T>
void checkOrdered(const std::vector<AddressSet::Range<T>>& ranges) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].last < ranges[i].first) throw RuleSetError("address range ends before it starts");
    // Touching ranges are refused as well as overlapping ones, since mergeSorted would have joined
    // them.
    if (i > 0 && (ranges[i].first <= ranges[i - 1].last || followsDirectly(ranges[i - 1].last, ranges[i].first))) {
      throw RuleSetError("address ranges are not sorted and disjoint");
    }
  }
}

}  // namespace

AddressSet AddressSet::fromPrefixes(const std::vector<base::IpPrefix>& prefixes) {
  AddressSet set;
  for (const auto& p : prefixes) {
    if (p.address.is4()) {
      set.v4_.push_back({p.first().v4Value(), p.last().v4Value()});
    } else if (p.address.is6()) {
      set.v6_.push_back({v6Of(p.first()), v6Of(p.last())});
    }
  }
  mergeSorted(set.v4_);
  mergeSorted(set.v6_);
  return set;
}

bool AddressSet::contains(const base::IpAddress& address) const {
  if (address.is4()) return inRanges(v4_, address.v4Value());
  if (address.is6()) return inRanges(v6_, v6Of(address));
  return false;
}

void AddressSet::encode(ByteWriter& out) const {
  out.uvarint(v4_.size());
  for (const auto& r : v4_) {
    put32(out, r.first);
    put32(out, r.last);
  }
  out.uvarint(v6_.size());
  for (const auto& r : v6_) {
    put64(out, r.first.high);
    put64(out, r.first.low);
    put64(out, r.last.high);
    put64(out, r.last.low);
  }
}

AddressSet AddressSet::decode(ByteReader& in) {
  AddressSet set;
  // An IPv4 range takes 8 bytes (two 4-byte ends) and an IPv6 range 32, so the count is checked
  // against the remaining data before memory is reserved.
  const size_t n4 = in.count(MaxRanges, 8);
  set.v4_.reserve(n4);
  for (size_t i = 0; i < n4; ++i) {
    const auto first = static_cast<uint32_t>(getBigEndian(in, 4));
    set.v4_.push_back({first, static_cast<uint32_t>(getBigEndian(in, 4))});
  }
  const size_t n6 = in.count(MaxRanges, 32);
  set.v6_.reserve(n6);
  for (size_t i = 0; i < n6; ++i) {
    V6Value first{getBigEndian(in, 8), 0};
    first.low = getBigEndian(in, 8);
    V6Value last{getBigEndian(in, 8), 0};
    last.low = getBigEndian(in, 8);
    set.v6_.push_back({first, last});
  }
  // contains relies on this order for its binary search, so a decoded set is checked before it is
  // returned.
  checkOrdered(set.v4_);
  checkOrdered(set.v6_);
  return set;
}

}  // namespace proxy
