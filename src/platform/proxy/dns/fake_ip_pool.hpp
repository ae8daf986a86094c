// The fake addresses of TUN capture: every name routed to the fake-IP server is given an address of
// the configured range, the same one for as long as the mapping is kept, and an address that a captured
// connection goes to is turned back into its name. The pool is bounded: when the range or the cap is
// used up, the least recently used mapping (asked for by name or by address) is recycled for the new
// name. Its mappings are written to a file and read back after a restart, so that programs holding
// fake addresses from before still reach their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/ip_address.hpp"

namespace proxy {

class FakeIpPool {
 public:
  static constexpr std::size_t DefaultCapacity = 65536;

  // `range` is an IPv4 prefix; its first and last addresses are never handed out. At most `capacity`
  // names are kept. Throws base::Error when the range leaves no address to hand out.
  explicit FakeIpPool(const base::IpPrefix& range, std::size_t capacity = DefaultCapacity);

  // The address of `name`, given now when it has none; the mapping becomes the most recently used.
  base::IpAddress addressFor(const std::string& name);
  // The name behind `address`, which becomes the most recently used; nothing when no name has it.
  std::optional<std::string> nameOf(const base::IpAddress& address);
  // Whether `address` is one of the range's, named or not.
  bool inRange(const base::IpAddress& address) const { return range_.contains(address); }

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Whether a mapping was made or recycled since the last load() or save().
  bool dirty() const { return dirty_; }

  // Reads the mappings from the file at `path`, replacing these. A missing file leaves the pool empty
  // and returns nothing. A file that is damaged, written for another range, a symbolic link or not a
  // regular file leaves it empty too and returns one line saying why, for the log.
  std::optional<std::string> load(const std::string& path);
  // Replaces the file at `path` atomically (a temporary file renamed over it, mode 0600), never through
  // a symbolic link, at the folder's name or the file's. Throws std::system_error.
  void save(const std::string& path);

  // The file's contents for these mappings, and the reverse; exposed for the tests of the format.
  std::string serialize() const;
  // False, leaving the pool empty, when `text` is not a file of this range.
  bool restore(std::string_view text);

 private:
  struct Entry {
    std::string name;
    uint32_t offset;  // from the range's first address
  };
  using Order = std::list<Entry>;  // most recently used first

  void remember(std::string name, uint32_t offset);
  uint32_t freeOffset();
  void clear();

  base::IpPrefix range_;
  uint32_t base_;
  uint32_t usable_;  // offsets 1 .. usable_
  std::size_t capacity_;
  Order entries_;
  std::unordered_map<std::string, Order::iterator> byName_;
  std::unordered_map<uint32_t, Order::iterator> byOffset_;
  uint32_t cursor_ = 0;  // the last offset handed out fresh
  bool dirty_ = false;
};

}  // namespace proxy
