// The POSIX TZ rule of a TZif footer: "std offset [dst [offset] [,start[/time],end[/time]]]".
#include <stdexcept>

#include "lab/agent_civil.hpp"
#include "lab/agent_zone.hpp"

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

// Days after January 1 of `year` on which a rule date falls.
int dayOfYear(const PosixZoneRule::Date& d, int year) {
  using Kind = PosixZoneRule::Date::Kind;
  if (d.kind == Kind::julianNoLeap) return d.day - 1 + (isLeapYear(year) && d.day >= 60 ? 1 : 0);
  if (d.kind == Kind::zeroBased) return d.day;
  const std::int64_t firstOfMonth = daysFromCivil(year, d.month, 1);
  int mday = 1 + (d.day - weekdayFromDays(firstOfMonth) + 7) % 7 + (d.week - 1) * 7;
  while (mday > daysInMonth(year, d.month)) mday -= 7;
  return static_cast<int>(firstOfMonth - daysFromCivil(year, 1, 1)) + mday - 1;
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
  const std::int64_t jan1 = daysFromCivil(year, 1, 1) * 86400;
  // The start is given in standard time, the end in daylight-saving time.
  return {jan1 + dayOfYear(start, year) * std::int64_t{86400} + startTime - stdOffset,
          jan1 + dayOfYear(end, year) * std::int64_t{86400} + endTime - dstOffset};
}

std::int32_t PosixZoneRule::offsetAt(std::int64_t instant) const {
  if (!hasDst) return stdOffset;
  const int year = civilFromDays(floorDiv(instant + stdOffset, 86400)).year;
  const auto [begin, finish] = transitionsOf(year);
  const bool dst = begin < finish ? (instant >= begin && instant < finish) : !(instant >= finish && instant < begin);
  return dst ? dstOffset : stdOffset;
}

}  // namespace lab
