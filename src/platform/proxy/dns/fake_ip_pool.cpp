// The fake-IP pool's mappings, their recycling and their file. The file is text: a first line naming
// the format, a second naming the range, then one mapping a line, "<offset> <name>", least recently
// used first, so that reading it back in order rebuilds the same order.
#include "platform/proxy/dns/fake_ip_pool.hpp"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/proxy/protocol/host_name.hpp"

namespace proxy {
namespace {

constexpr std::string_view FormatLine = "tarnwick fake-ip pool 1";
// Room for a full pool of the longest names.
constexpr std::size_t MaxFileSize = std::size_t{32} << 20;

bool isHostName(std::string_view name) {
  const auto d = destinationFromHost(name, 0);
  return d && d->isName() && d->host == name;
}

}  // namespace

FakeIpPool::FakeIpPool(const base::IpPrefix& range, std::size_t capacity) : range_(range.masked()) {
  if (!range_.address.is4() || range_.bits > 30) {
    throw base::Error("fake-IP range " + range.toString() + " has no addresses to hand out");
  }
  base_ = range_.address.v4Value();
  usable_ = static_cast<uint32_t>((uint64_t{1} << (32 - range_.bits)) - 2);
  capacity_ = std::min<std::size_t>(std::max<std::size_t>(capacity, 1), usable_);
}

void FakeIpPool::remember(std::string name, uint32_t offset) {
  entries_.push_front({std::move(name), offset});
  byName_[entries_.front().name] = entries_.begin();
  byOffset_[offset] = entries_.begin();
  dirty_ = true;
}

uint32_t FakeIpPool::freeOffset() {
  if (entries_.size() >= capacity_) {
    // Full: the least recently used mapping gives up its address.
    const Entry& last = entries_.back();
    const uint32_t offset = last.offset;
    byName_.erase(last.name);
    byOffset_.erase(offset);
    entries_.pop_back();
    return offset;
  }
  // Fewer mappings than usable offsets: a free one is found within one round.
  for (;;) {
    cursor_ = cursor_ % usable_ + 1;
    if (!byOffset_.contains(cursor_)) return cursor_;
  }
}

base::IpAddress FakeIpPool::addressFor(const std::string& name) {
  if (const auto it = byName_.find(name); it != byName_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
    return base::IpAddress::v4(base_ + it->second->offset);
  }
  const uint32_t offset = freeOffset();
  remember(name, offset);
  return base::IpAddress::v4(base_ + offset);
}

std::optional<std::string> FakeIpPool::nameOf(const base::IpAddress& address) {
  const base::IpAddress a = address.unmapped();
  if (!range_.contains(a)) return std::nullopt;
  const auto it = byOffset_.find(a.v4Value() - base_);
  if (it == byOffset_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->name;
}

void FakeIpPool::clear() {
  entries_.clear();
  byName_.clear();
  byOffset_.clear();
  cursor_ = 0;
}

std::string FakeIpPool::serialize() const {
  std::string out;
  out.append(FormatLine).append("\nrange ").append(range_.toString()).append("\n");
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    out.append(std::to_string(it->offset)).append(" ").append(it->name).append("\n");
  }
  return out;
}

bool FakeIpPool::restore(std::string_view text) {
  clear();
  auto nextLine = [&text](std::string_view& line) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // every line ends with a line end
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
  };
  std::string_view line;
  if (!nextLine(line) || line != FormatLine) return false;
  if (!nextLine(line) || line != "range " + range_.toString()) return false;
  while (!text.empty()) {
    const std::size_t space = nextLine(line) ? line.find(' ') : std::string_view::npos;
    uint32_t offset = 0;
    const std::string_view number = line.substr(0, space);
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), offset);
    const std::string name(space == std::string_view::npos ? std::string_view{} : line.substr(space + 1));
    if (space == std::string_view::npos || parsed.ec != std::errc() || parsed.ptr != number.data() + number.size() ||
        offset < 1 || offset > usable_ || byOffset_.contains(offset) || byName_.contains(name) || !isHostName(name)) {
      clear();
      return false;
    }
    if (entries_.size() >= capacity_) freeOffset();  // a file from a larger cap keeps its newest mappings
    remember(name, offset);
  }
  // Fresh addresses continue after the newest mapping's, away from the ones programs still hold.
  cursor_ = entries_.empty() ? 0 : entries_.front().offset;
  return true;
}

std::optional<std::string> FakeIpPool::load(const std::string& path) {
  clear();
  dirty_ = false;
  std::string text;
  try {
    text = base::readFile(path, MaxFileSize);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::string("fake-IP pool: starting empty: ") + e.what();
  }
  const bool restored = restore(text);
  dirty_ = false;
  if (!restored) return "fake-IP pool: starting empty: " + path + " is damaged or not a pool of " + range_.toString();
  return std::nullopt;
}

void FakeIpPool::save(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  base::writeFileAtomic(dir, path.substr(slash == std::string::npos ? 0 : slash + 1), serialize(), 0600);
  dirty_ = false;
}

}  // namespace proxy
