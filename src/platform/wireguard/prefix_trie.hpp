// A path-compressed binary trie for longest-prefix lookups of IPv4 and IPv6 addresses. It is built once
// and then only read, so the device can publish a new one whenever the allowed IPs change while the
// data threads keep reading the old one without a lock.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "platform/base/ip_address.hpp"

namespace wireguard {

template <class Value>
class PrefixTrie {
 public:
  // Adds or replaces the value for `prefix` (host bits already cleared).
  void insert(const base::IpPrefix& prefix, Value value) {
    Tree& tree = prefix.address.is4() ? v4_ : v6_;
    tree.insert(prefix.address.bytes().data(), static_cast<unsigned>(prefix.bits), value);
  }

  // The value of the longest prefix that contains the address (4 or 16 bytes in network order, as a
  // packet header holds it), or Value{} when none does.
  Value lookup(base::IpAddress::Family family, const uint8_t* address) const {
    using Family = base::IpAddress::Family;
    return family == Family::V4 ? v4_.lookup(address) : family == Family::V6 ? v6_.lookup(address) : Value{};
  }

 private:
  struct Node {
    std::array<uint8_t, 16> bits{};
    uint8_t length = 0;
    bool hasValue = false;
    int32_t child[2] = {-1, -1};
    Value value{};
  };

  static int bitAt(const uint8_t* bytes, unsigned bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; }

  // How many leading bits, up to `limit`, the two agree on; a byte at a time.
  static unsigned commonBits(const uint8_t* a, const uint8_t* b, unsigned limit) {
    unsigned bit = 0;
    while (bit < limit) {
      const unsigned diff = static_cast<unsigned>(a[bit / 8] ^ b[bit / 8]);
      if (diff != 0) return std::min(limit, bit + static_cast<unsigned>(std::countl_zero(static_cast<uint8_t>(diff))));
      bit += 8;
    }
    return limit;
  }

  struct Tree {
    unsigned maxBits;
    std::vector<Node> nodes;
    int32_t root = -1;

    int32_t make(const uint8_t* key, unsigned length) {
      Node node;
      for (unsigned bit = 0; bit < length; ++bit) {
        if (bitAt(key, bit)) node.bits[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
      }
      node.length = static_cast<uint8_t>(length);
      nodes.push_back(node);
      return static_cast<int32_t>(nodes.size() - 1);
    }

    void insert(const uint8_t* key, unsigned length, Value value) {
      // `link` is where the current node hangs: the root or a parent's child slot (by index, since
      // the vector may move while it grows).
      int32_t parent = -1;
      int side = 0;
      int32_t at = root;
      auto attach = [&](int32_t node) {
        if (parent < 0) {
          root = node;
        } else {
          nodes[static_cast<size_t>(parent)].child[side] = node;
        }
      };
      while (true) {
        if (at < 0) {
          const int32_t leaf = make(key, length);
          nodes[static_cast<size_t>(leaf)].hasValue = true;
          nodes[static_cast<size_t>(leaf)].value = value;
          attach(leaf);
          return;
        }
        const Node current = nodes[static_cast<size_t>(at)];
        const unsigned common = commonBits(current.bits.data(), key, std::min<unsigned>(current.length, length));
        if (common == current.length) {
          if (current.length == length) {
            nodes[static_cast<size_t>(at)].hasValue = true;
            nodes[static_cast<size_t>(at)].value = value;
            return;
          }
          parent = at;
          side = bitAt(key, current.length);
          at = current.child[side];
          continue;
        }
        if (common == length) {
          // The new prefix contains the current node: it goes in between.
          const int32_t inner = make(key, length);
          nodes[static_cast<size_t>(inner)].hasValue = true;
          nodes[static_cast<size_t>(inner)].value = value;
          nodes[static_cast<size_t>(inner)].child[bitAt(current.bits.data(), length)] = at;
          attach(inner);
          return;
        }
        // They part ways after `common` bits: a branch node without a value joins them.
        const int32_t branch = make(key, common);
        const int32_t leaf = make(key, length);
        nodes[static_cast<size_t>(leaf)].hasValue = true;
        nodes[static_cast<size_t>(leaf)].value = value;
        nodes[static_cast<size_t>(branch)].child[bitAt(key, common)] = leaf;
        nodes[static_cast<size_t>(branch)].child[bitAt(current.bits.data(), common)] = at;
        attach(branch);
        return;
      }
    }

    Value lookup(const uint8_t* address) const {
      Value best{};
      int32_t at = root;
      while (at >= 0) {
        const Node& node = nodes[static_cast<size_t>(at)];
        if (commonBits(node.bits.data(), address, node.length) != node.length) break;
        if (node.hasValue) best = node.value;
        if (node.length == maxBits) break;
        at = node.child[bitAt(address, node.length)];
      }
      return best;
    }
  };

  Tree v4_{32};
  Tree v6_{128};
};

}  // namespace wireguard
