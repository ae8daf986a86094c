// The POSIX TZ rule of a TZif footer: "std offset [dst [offset] [,start[/time],end[/time]]]".
#include <chrono>
#include <stdexcept>

#include "agent/zone.hpp"

namespace lab {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // An abbreviation: three or more letters, or anything between '<' and '>'.
  void name() {
    if (take('<')) {
      const auto close = text_.find('>', pos_);
      if (close == std::string_view::npos || close - pos_ < 3) fail("bad quoted zone abbreviation");
      pos_ = close + 1;
      return;
    }
    const std::size_t start = pos_;
    while (!done() && ((peek() >= 'a' && peek() <= 'z') || (peek() >= 'A' && peek() <= 'Z'))) ++pos_;
    if (pos_ - start < 3) fail("bad zone abbreviation");
  }

  int number(int max) {
    if (peek() < '0' || peek() > '9') fail("number expected");
    int n = 0;
    while (peek() >= '0' && peek() <= '9') {
      n = n * 10 + (text_[pos_++] - '0');
      if (n > max) fail("number out of range");
    }
    return n;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  std::int32_t duration(int maxHours) {
    const bool negative = take('-');
    if (!negative) take('+');
    std::int32_t seconds = number(maxHours) * 3600;
    if (take(':')) {
      seconds += number(59) * 60;
      if (take(':')) seconds += number(59);
    }
    return negative ? -seconds : seconds;
  }

  PosixZoneRule::Date date() {
    PosixZoneRule::Date d;
    if (take('J')) {
      d.kind = PosixZoneRule::Date::Kind::julianNoLeap;
      d.day = number(365);
      if (d.day < 1) fail("Julian day out of range");
    } else if (take('M')) {
      d.kind = PosixZoneRule::Date::Kind::monthWeekDay;
      d.month = number(12);
      if (!take('.')) fail("'.' expected");
      d.week = number(5);
      if (!take('.')) fail("'.' expected");
      d.day = number(6);
      if (d.month < 1 || d.week < 1) fail("month or week out of range");
    } else {
      d.kind = PosixZoneRule::Date::Kind::zeroBased;
      d.day = number(365);
    }
    return d;
  }

  [[noreturn]] void fail(const char* what) const {
    throw std::invalid_argument("zone rule \"" + std::string(text_) + "\": " + what);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The day of `year` on which a rule date falls.
std::chrono::sys_days dayOf(const PosixZoneRule::Date& d, int year) {
  using namespace std::chrono;
  using Kind = PosixZoneRule::Date::Kind;
  const std::chrono::year y{year};
  const sys_days jan1 = y / January / 1;
  // Jn never counts February 29, so in leap years its days from March on fall one later.
  if (d.kind == Kind::julianNoLeap) return jan1 + days{d.day - 1 + (y.is_leap() && d.day >= 60 ? 1 : 0)};
  if (d.kind == Kind::zeroBased) return jan1 + days{d.day};
  const month m{static_cast<unsigned>(d.month)};
  const weekday wd{static_cast<unsigned>(d.day)};
  // Week 5 means the last such weekday of the month, whether there are four or five.
  if (d.week == 5) return y / m / wd[last];
  return y / m / wd[static_cast<unsigned>(d.week)];
}

}  // namespace

PosixZoneRule PosixZoneRule::parse(std::string_view text) {
  Reader in(text);
  PosixZoneRule rule;
  in.name();
  // POSIX offsets count westwards (hours to add to local time to get UTC).
  rule.stdOffset = -in.duration(24);
  if (in.done()) return rule;
  in.name();
  rule.hasDst = true;
  rule.dstOffset = rule.stdOffset + 3600;
  if (!in.done() && in.peek() != ',') rule.dstOffset = -in.duration(24);
  if (in.done()) {
    // No rule given: the traditional default, the US rule of 2007.
    rule.start = {Date::Kind::monthWeekDay, 0, 3, 2};
    rule.end = {Date::Kind::monthWeekDay, 0, 11, 1};
    return rule;
  }
  if (!in.take(',')) in.fail("',' expected");
  rule.start = in.date();
  if (in.take('/')) rule.startTime = in.duration(167);
  if (!in.take(',')) in.fail("',' expected");
  rule.end = in.date();
  if (in.take('/')) rule.endTime = in.duration(167);
  if (!in.done()) in.fail("unexpected text at the end");
  return rule;
}

std::pair<std::int64_t, std::int64_t> PosixZoneRule::transitionsOf(int year) const {
  const auto midnight = [year](const Date& d) {
    return std::chrono::sys_seconds{dayOf(d, year)}.time_since_epoch().count();
  };
  // The start is given in standard time, the end in daylight-saving time.
  return {midnight(start) + startTime - stdOffset, midnight(end) + endTime - dstOffset};
}

std::int32_t PosixZoneRule::offsetAt(std::int64_t instant) const {
  using namespace std::chrono;
  if (!hasDst) return stdOffset;
  const year_month_day date{floor<days>(sys_seconds{seconds{instant + stdOffset}})};
  const auto [begin, finish] = transitionsOf(static_cast<int>(date.year()));
  const bool dst = begin < finish ? (instant >= begin && instant < finish) : !(instant >= finish && instant < begin);
  return dst ? dstOffset : stdOffset;
}

}  // namespace lab
