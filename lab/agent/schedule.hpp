// Cron schedules: the five fields minute, hour, day of month, month and day of week, with lists,
// ranges, steps and month and weekday names, and the next run after an instant in a time zone.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/zone.hpp"

namespace lab {

class CronSchedule {
 public:
  // Parses "0 9 * * mon-fri", "*/15 * * * *" or one of @yearly, @annually, @monthly, @weekly,
  // @daily, @midnight, @hourly. Throws std::invalid_argument with a message for the user; a schedule
  // that matches no date at all ("0 0 30 2 *") is refused too.
  static CronSchedule parse(const std::string& text);

  // The first instant after `after` (Unix seconds) at which the job runs in `zone`, or nullopt when
  // there is none within the next ten years.
  //
  // Clock changes follow the traditional cron daemon: a job whose hour field is not a wildcard runs
  // once per matching wall-clock time, so a time the clock jumps over runs when the jump happens,
  // and a time that occurs twice runs at its first occurrence. Jobs with a wildcard hour follow real
  // time: they run at every matching wall-clock time that exists, in both passes of a repeated hour.
  std::optional<std::int64_t> nextAfter(std::int64_t after, const Zone& zone) const;

  // The first wall-clock minute at or after `wall` (seconds on the zone's own clock) that matches,
  // within `horizonDays` days.
  std::optional<std::int64_t> nextMatch(std::int64_t wall, std::int64_t horizonDays) const;

 private:
  bool dayMatches(std::chrono::sys_days day) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> monthDays_;  // 1..31
  std::bitset<13> months_;     // 1..12
  std::bitset<7> weekdays_;    // 0 = Sunday
  bool hourWildcard_ = false, monthDayWildcard_ = false, weekdayWildcard_ = false;
};

}  // namespace lab
