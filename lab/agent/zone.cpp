// Reading TZif zone files and mapping between instants and wall-clock times.
#include "agent/zone.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "platform/base/files.hpp"

namespace lab {
namespace {

constexpr std::int64_t Day = 86400;
// Far enough to see every transition that can move a wall-clock time across a given instant: no
// zone has ever shifted by more than a day at once.
constexpr std::int64_t Radius = 2 * Day;
constexpr std::size_t MaxZoneFile = 1 << 20;

class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  std::string_view take(std::size_t n) {
    if (n > data_.size() - pos_) throw std::invalid_argument("zone file is truncated");
    const auto out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(be(take(4))); }
  std::int64_t i64() { return static_cast<std::int64_t>(be(take(8))); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  static std::uint64_t be(std::string_view b) {
    std::uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct Header {
  char version;
  std::uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

Header readHeader(Bytes& in) {
  if (in.take(4) != "TZif") throw std::invalid_argument("not a zone file");
  Header h{};
  h.version = in.take(1)[0];
  in.take(15);
  h.isutcnt = in.u32();
  h.isstdcnt = in.u32();
  h.leapcnt = in.u32();
  h.timecnt = in.u32();
  h.typecnt = in.u32();
  h.charcnt = in.u32();
  if (h.typecnt == 0 || h.typecnt > 256) throw std::invalid_argument("zone file has a bad type count");
  return h;
}

// True when the name can only mean a file inside the zone folder.
bool plausibleZoneName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view part(name.data() + start, slash - start);
    if (part.empty() || !((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '+';
      if (!ok) return false;
    }
    start = slash + 1;
  }
  return true;
}

}  // namespace

Zone Zone::utc() {
  Zone z;
  z.name_ = "UTC";
  z.offsets_ = {0};
  return z;
}

Zone Zone::fromTzif(std::string name, std::string_view data) {
  Bytes in(data);
  Header h = readHeader(in);
  const bool v2 = h.version >= '2';
  int timeSize = 4;
  if (v2) {
    // Skip the 32-bit block; the 64-bit one after it says the same with a wider range.
    in.take(std::size_t{h.timecnt} * 5 + std::size_t{h.typecnt} * 6 + h.charcnt + std::size_t{h.leapcnt} * 8 +
            h.isstdcnt + h.isutcnt);
    h = readHeader(in);
    timeSize = 8;
  }
  if (h.leapcnt != 0) throw std::invalid_argument("zone counts leap seconds, which schedules do not");

  Zone z;
  z.name_ = std::move(name);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const std::int64_t t = timeSize == 8 ? in.i64() : static_cast<std::int32_t>(in.u32());
    if (!z.at_.empty() && t <= z.at_.back()) throw std::invalid_argument("zone transitions are out of order");
    z.at_.push_back(t);
  }
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const std::uint8_t type = in.u8();
    if (type >= h.typecnt) throw std::invalid_argument("zone transition names a missing type");
    z.typeOf_.push_back(type);
  }
  for (std::uint32_t i = 0; i < h.typecnt; ++i) {
    z.offsets_.push_back(static_cast<std::int32_t>(in.u32()));
    in.take(2);  // isdst and the abbreviation index: the offset is all a schedule needs
  }
  in.take(std::size_t{h.charcnt} + h.isstdcnt + h.isutcnt);
  if (v2) {
    std::string_view footer = in.rest();
    if (footer.size() >= 2 && footer.front() == '\n') {
      footer.remove_prefix(1);
      footer = footer.substr(0, footer.find('\n'));
      if (!footer.empty()) z.footer_ = PosixZoneRule::parse(footer);
    }
  }
  return z;
}

std::int32_t Zone::offsetAt(std::int64_t instant) const {
  if (!at_.empty() && instant < at_.front()) return offsets_[0];
  if (at_.empty() || instant >= at_.back()) {
    if (footer_) return footer_->offsetAt(instant);
    return at_.empty() ? offsets_[0] : offsets_[typeOf_.back()];
  }
  const auto next = std::upper_bound(at_.begin(), at_.end(), instant);
  return offsets_[typeOf_[static_cast<std::size_t>(next - at_.begin() - 1)]];
}

std::vector<std::int64_t> Zone::transitionsNear(std::int64_t instant, std::int64_t radius) const {
  std::set<std::int64_t> out;
  const auto first = std::lower_bound(at_.begin(), at_.end(), instant - radius);
  for (auto it = first; it != at_.end() && *it <= instant + radius; ++it) out.insert(*it);
  if (footer_ && footer_->hasDst) {
    using namespace std::chrono;
    const int year = static_cast<int>(year_month_day{floor<days>(sys_seconds{seconds{instant}})}.year());
    for (int y = year - 1; y <= year + 1; ++y) {
      const auto [start, end] = footer_->transitionsOf(y);
      for (const std::int64_t t : {start, end}) {
        const bool afterTable = at_.empty() || t > at_.back();
        if (afterTable && t >= instant - radius && t <= instant + radius) out.insert(t);
      }
    }
  }
  return {out.begin(), out.end()};
}

std::pair<std::int32_t, std::int32_t> Zone::offsetsNear(std::int64_t instant) const {
  std::int32_t low = offsetAt(instant - Radius), high = low;
  for (const std::int64_t t : transitionsNear(instant, Radius)) {
    low = std::min(low, offsetAt(t));
    high = std::max(high, offsetAt(t));
  }
  return {low, high};
}

Zone::Resolution Zone::resolve(std::int64_t wall) const {
  const std::vector<std::int64_t> near = transitionsNear(wall, Radius);
  std::set<std::int32_t> candidates{offsetAt(wall - Radius)};
  for (const std::int64_t t : near) candidates.insert(offsetAt(t));

  Resolution r;
  for (const std::int32_t offset : candidates) {
    const std::int64_t instant = wall - offset;
    if (offsetAt(instant) == offset) r.instants.push_back(instant);
  }
  std::sort(r.instants.begin(), r.instants.end());
  if (r.instants.empty()) {
    for (const std::int64_t t : near) {
      if (t + offsetAt(t - 1) <= wall && wall < t + offsetAt(t)) {
        r.gapEnd = t;
        break;
      }
    }
  }
  return r;
}

std::shared_ptr<const Zone> loadZone(const std::string& name, const std::string& zoneinfoDir) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const Zone>> cache;
  if (name.empty() || name == "UTC") {
    static const auto utc = std::make_shared<const Zone>(Zone::utc());
    return utc;
  }
  const std::string key = zoneinfoDir + "\n" + name;
  {
    std::lock_guard lock(mu);
    if (const auto hit = cache.find(key); hit != cache.end()) return hit->second;
  }
  const std::string unknown = "unknown time zone \"" + name + "\": use an IANA name such as Europe/Berlin";
  if (!plausibleZoneName(name)) throw std::invalid_argument(unknown);
  std::string data;
  try {
    data = base::readFile(zoneinfoDir + "/" + name);
  } catch (const std::system_error&) {
    throw std::invalid_argument(unknown);
  }
  if (data.size() < 4 || data.size() > MaxZoneFile || data.compare(0, 4, "TZif") != 0) {
    throw std::invalid_argument(unknown);
  }
  std::shared_ptr<const Zone> zone;
  try {
    zone = std::make_shared<const Zone>(Zone::fromTzif(name, data));
  } catch (const std::invalid_argument& err) {
    throw std::invalid_argument("time zone \"" + name + "\" cannot be used: " + err.what());
  }
  std::lock_guard lock(mu);
  cache.emplace(key, zone);
  return zone;
}

std::string rfc3339(std::int64_t instant, std::int32_t offset) {
  using namespace std::chrono;
  const sys_seconds local{seconds{instant + offset}};
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out = buf;
  if (offset == 0) return out + "Z";
  const std::int32_t a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + buf;
}

}  // namespace lab
