// Building, querying and encoding the compiled domain matcher.
#include "platform/proxy/ruleset/domain_matcher.hpp"

#include <cstring>
#include <map>

#include "platform/proxy/ruleset/ruleset_error.hpp"

namespace proxy {
namespace {

// Compiles names into a hash table and answers lookups from it. Building and decoding both append
// entries through add, in ascending name order, and then call index once to create the table.
// Names sit back to back in one arena that entries refer to by offset. Matching must hash bytes in
// the same backward order as hashOf, or stored names would not be found.
constexpr size_t MaxEntries = 1 << 21;
constexpr size_t MaxNameLength = 255;

// FNV-1a over the name read from its last byte to its first, so that the running value after byte i
// is the hash of the suffix that starts there: one pass yields the hash of every candidate suffix.
constexpr uint64_t FnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t FnvPrime = 0x100000001b3ULL;

uint64_t step(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * FnvPrime; }

uint64_t hashOf(std::string_view s) {
  uint64_t h = FnvOffset;
  for (size_t i = s.size(); i-- > 0;) h = step(h, s[i]);
  return h;
}

// FNV's low bits mix poorly; fold the high bits in before masking.
uint64_t bucketOf(uint64_t h) { return (h ^ (h >> 32)) * 0x9E3779B97F4A7C15ULL >> 20; }

// Starts after the first dot, so the name itself is not tested: "a.b.com" looks up "b.com", then
// "com". Searching the full map keeps the result independent of which entries were already left
// out.
bool coveredByBroaderSuffix(std::string_view name, const std::map<std::string, uint8_t, std::less<>>& all) {
  for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    auto it = all.find(name.substr(dot + 1));
    if (it != all.end() && (it->second & DomainMatcher::KindSuffix)) return true;
  }
  return false;
}

}  // namespace

DomainMatcher DomainMatcher::build(const std::vector<std::string>& exact, const std::vector<std::string>& suffixes) {
  // The map merges duplicates, combines the kinds of a name given in both lists, and yields the
  // ascending order that decode insists on.
  std::map<std::string, uint8_t, std::less<>> all;
  for (const auto& name : exact) {
    if (!name.empty()) all[name] |= KindExact;
  }
  for (std::string_view name : suffixes) {
    if (name.starts_with('.')) name.remove_prefix(1);
    if (!name.empty()) all[std::string(name)] |= KindSuffix;
  }
  DomainMatcher m;
  for (const auto& [name, kinds] : all) {
    if (name.size() > MaxNameLength) throw RuleSetError("domain name longer than " + std::to_string(MaxNameLength) + " bytes");
    if (coveredByBroaderSuffix(name, all)) continue;
    // A suffix entry already matches the name itself.
    m.add(name, (kinds & KindSuffix) ? static_cast<uint8_t>(KindSuffix) : kinds);
  }
  m.index();
  return m;
}

void DomainMatcher::add(std::string_view name, uint8_t kinds) {
  // The offset is the arena's size before the name is appended, so this line must come before the
  // append.
  entries_.push_back({hashOf(name), static_cast<uint32_t>(arena_.size()), static_cast<uint16_t>(name.size()), kinds});
  arena_.append(name);
}

// The bucket count is a power of two, so `& mask_` replaces a modulo, and at least twice the entry
// count: 5 entries get 16 buckets. The empty buckets left over are what end the probe loops here
// and in lookup.
void DomainMatcher::index() {
  size_t buckets = 8;
  while (buckets < 2 * entries_.size()) buckets *= 2;
  table_.assign(buckets, 0);
  mask_ = buckets - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    uint64_t b = bucketOf(entries_[i].hash) & mask_;
    while (table_[b] != 0) b = (b + 1) & mask_;
    table_[b] = static_cast<uint32_t>(i + 1);
  }
}

uint8_t DomainMatcher::lookup(uint64_t hash, std::string_view name) const {
  for (uint64_t b = bucketOf(hash) & mask_; table_[b] != 0; b = (b + 1) & mask_) {
    const Slot& e = entries_[table_[b] - 1];
    // Comparing length and bytes after the hash keeps two names with equal hashes from being
    // confused.
    if (e.hash == hash && e.length == name.size() && std::memcmp(arena_.data() + e.offset, name.data(), name.size()) == 0) {
      return e.kinds;
    }
  }
  return 0;
}

bool DomainMatcher::match(std::string_view name) const {
  // A default-constructed matcher has no table at all, so lookup must not be reached.
  if (entries_.empty()) return false;
  uint64_t h = FnvOffset;
  for (size_t i = name.size(); i-- > 0;) {
    h = step(h, name[i]);
    // The whole name may match an entry of either kind, while a shorter tail counts only as a
    // suffix. For "a.b.com" the probes are "com", "b.com", then "a.b.com".
    if (i == 0) return lookup(h, name) != 0;
    if (name[i - 1] == '.' && (lookup(h, name.substr(i)) & KindSuffix)) return true;
  }
  return false;
}

std::vector<DomainMatcher::Entry> DomainMatcher::entries() const {
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({arena_.substr(e.offset, e.length), e.kinds});
  return out;
}

void DomainMatcher::encode(ByteWriter& out) const {
  out.uvarint(entries_.size());
  for (const auto& e : entries_) {
    out.u8(e.kinds);
    out.string(std::string_view(arena_).substr(e.offset, e.length));
  }
}

DomainMatcher DomainMatcher::decode(ByteReader& in) {
  DomainMatcher m;
  // An entry takes at least 3 bytes: its kind, a length byte and one byte of name.
  const size_t n = in.count(MaxEntries, 3);
  m.entries_.reserve(n);
  // Views the reader's buffer rather than the arena, so it stays valid while the arena grows.
  std::string_view previous;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t kinds = in.u8();
    if (kinds == 0 || kinds > (KindExact | KindSuffix)) throw RuleSetError("unknown domain entry kind " + std::to_string(kinds));
    const std::string_view name = in.string(MaxNameLength);
    // Strictly ascending names: what the builder writes, and a cheap guard against duplicates.
    if (name.empty() || (i > 0 && name <= previous)) throw RuleSetError("domain entries are not sorted and distinct");
    previous = name;
    m.add(name, kinds);
  }
  m.index();
  return m;
}

}  // namespace proxy
