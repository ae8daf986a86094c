// A compiled domain matcher: exact host names and domain suffixes (a suffix matches itself and every
// name below it) in one open-addressing hash table. A lookup hashes the name once from its end and
// probes the table at each label boundary, so it costs a few probes however many entries there are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy/ruleset/byte_io.hpp"

namespace proxy {

class DomainMatcher {
 public:
  enum Kind : uint8_t { KindExact = 1, KindSuffix = 2 };

  struct Entry {
    std::string name;
    uint8_t kinds = 0;  // KindExact, KindSuffix or both
    bool operator==(const Entry&) const = default;
  };

  DomainMatcher() = default;

  // Lower-case names; one leading "." of a suffix is dropped, empty names are ignored, and entries that
  // a broader suffix already covers are left out since they cannot change an answer.
  static DomainMatcher build(const std::vector<std::string>& exact, const std::vector<std::string>& suffixes);

  // True when `name` (lower case) equals an exact entry or a suffix entry, or lies below a suffix entry.
  bool match(std::string_view name) const;

  // The entries in byte order of their names.
  std::vector<Entry> entries() const;
  size_t size() const { return entries_.size(); }

  void encode(ByteWriter& out) const;
  // Throws RuleSetError on a damaged encoding.
  static DomainMatcher decode(ByteReader& in);

 private:
  struct Slot {
    uint64_t hash;
    uint32_t offset;  // into arena_
    uint16_t length;
    uint8_t kinds;
  };

  void add(std::string_view name, uint8_t kinds);
  void index();
  uint8_t lookup(uint64_t hash, std::string_view name) const;

  std::string arena_;
  std::vector<Slot> entries_;
  std::vector<uint32_t> table_;  // entry index + 1; 0 is an empty bucket
  uint64_t mask_ = 0;
};

}  // namespace proxy
