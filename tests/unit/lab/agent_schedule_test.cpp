// Cron expressions and time zones of the agent stand-in: parsing, refusals, and next runs across
// daylight-saving changes, read from the system's zone files.
#include "agent/schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "agent/zone.hpp"

namespace labtest {
namespace {

using lab::CronSchedule;
using lab::loadZone;

// The expected results depend on the zone rules installed on the machine that runs the tests, so
// the zone files must be present here.
constexpr const char* Zoneinfo = "/usr/share/zoneinfo";

// "2025-03-30T01:00:00Z" in Unix seconds.
std::int64_t utc(const char* text) {
  int y, mo, d, h, mi, s;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s), 6) << text;
  using namespace std::chrono;
  // The calendar types turn the date into a count of days, to which the time of day is added. For
  // example, 1970-01-02T00:00:01Z gives 86400 + 1 = 86401. No local time zone is involved.
  const sys_days day = year{y} / mo / d;
  return sys_seconds{day + hours{h} + minutes{mi} + seconds{s}}.time_since_epoch().count();
}

// Parses the schedule, asks for the first match strictly after the given UTC instant and prints it
// in the zone's own time. The offset is taken at the instant found, so the text also shows on
// which side of a clock change the run falls.
std::string nextRun(const char* schedule, const char* zoneName, const char* after) {
  const auto zone = loadZone(zoneName, Zoneinfo);
  const auto next = CronSchedule::parse(schedule).nextAfter(utc(after), *zone);
  // nextAfter may find nothing; the word "none" then shows up in the failed comparison.
  return next ? lab::rfc3339(*next, zone->offsetAt(*next)) : "none";
}

TEST(CronSchedule, NextRun) {
  struct Row {
    const char* schedule;
    const char* zone;
    // This is written in UTC, while the wanted result uses the zone's local time and offset. In
    // the Kolkata row 04:00 UTC is already 09:30 there, so the run at 09:00 falls on the next day.
    const char* after;
    const char* want;
  };
  const Row rows[] = {
      {"0 9 * * *", "UTC", "2025-01-01T08:59:59Z", "2025-01-01T09:00:00Z"},
      {"0 9 * * *", "UTC", "2025-01-01T09:00:00Z", "2025-01-02T09:00:00Z"},  // strictly after
      {"*/15 * * * *", "UTC", "2025-01-01T10:07:30Z", "2025-01-01T10:15:00Z"},
      {"5/20 * * * *", "UTC", "2025-01-01T10:06:00Z", "2025-01-01T10:25:00Z"},
      {"0 0 1 1 *", "UTC", "2025-06-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"0 12 * * mon-fri", "UTC", "2025-01-04T00:00:00Z", "2025-01-06T12:00:00Z"},  // from a Saturday
      {"0 0 * * 7", "UTC", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z"},         // 7 is Sunday
      {"0 0 * * SUN", "UTC", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z"},
      {"0 0 1 JAN,jul *", "UTC", "2025-01-02T00:00:00Z", "2025-07-01T00:00:00Z"},
      {"0 0 29 2 *", "UTC", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      // Both day fields restricted: either matches (the 13th, or a Friday).
      {"0 0 13 * fri", "UTC", "2025-01-01T00:00:00Z", "2025-01-03T00:00:00Z"},
      // A day field starting with '*' counts as unrestricted: both must match.
      {"0 0 */10 * fri", "UTC", "2025-01-01T00:00:00Z", "2025-01-31T00:00:00Z"},
      {"30 4 1-7 * 1", "UTC", "2025-01-01T05:00:00Z", "2025-01-02T04:30:00Z"},
      {"@hourly", "UTC", "2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z"},
      {"@weekly", "UTC", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z"},
      {"0 9 * * *", "Asia/Kolkata", "2025-01-01T04:00:00Z", "2025-01-02T09:00:00+05:30"},
      {"0 9 * * *", "America/St_Johns", "2025-01-01T00:00:00Z", "2025-01-01T09:00:00-03:30"},
      {"0 9 * * *", "Europe/Berlin", "2025-03-29T10:00:00Z", "2025-03-30T09:00:00+02:00"},
      // Spring forward in Berlin, 2025-03-30 02:00 CET -> 03:00 CEST: a fixed-hour job whose time
      // is skipped runs when the clock jumps; the next day it runs at its own time again.
      {"30 2 * * *", "Europe/Berlin", "2025-03-29T12:00:00Z", "2025-03-30T03:00:00+02:00"},
      {"30 2 * * *", "Europe/Berlin", "2025-03-30T01:00:00Z", "2025-03-31T02:30:00+02:00"},
      // A wildcard-hour job follows real time: 02:30 does not exist, the next match is 03:30.
      {"30 * * * *", "Europe/Berlin", "2025-03-30T00:30:00Z", "2025-03-30T03:30:00+02:00"},
      // Fall back, 2025-10-26 03:00 CEST -> 02:00 CET: 02:30 happens twice. A fixed-hour job runs at
      // the first one only; a wildcard-hour job runs at both.
      {"30 2 * * *", "Europe/Berlin", "2025-10-25T12:00:00Z", "2025-10-26T02:30:00+02:00"},
      {"30 2 * * *", "Europe/Berlin", "2025-10-26T00:30:00Z", "2025-10-27T02:30:00+01:00"},
      {"30 * * * *", "Europe/Berlin", "2025-10-26T00:30:00Z", "2025-10-26T02:30:00+01:00"},
      {"15 3 * * *", "Europe/Berlin", "2025-10-26T00:30:00Z", "2025-10-26T03:15:00+01:00"},
      // Past the zone file's listed transitions, its footer rule takes over (last Sunday of March 2040).
      {"30 2 * * *", "Europe/Berlin", "2040-03-24T12:00:00Z", "2040-03-25T03:00:00+02:00"},
      {"0 12 * * *", "Europe/Berlin", "2040-07-01T00:00:00Z", "2040-07-01T12:00:00+02:00"},
      {"0 2 * * *", "America/New_York", "2025-03-08T12:00:00Z", "2025-03-09T03:00:00-04:00"},
      {"0 1 * * *", "America/New_York", "2025-11-02T00:00:00Z", "2025-11-02T01:00:00-04:00"},
      // The same rules for skipped and repeated times once the footer rule decides them.
      {"30 2 * * *", "Europe/Berlin", "2040-10-27T12:00:00Z", "2040-10-28T02:30:00+02:00"},
      {"30 2 * * *", "America/New_York", "2040-03-10T12:00:00Z", "2040-03-11T03:00:00-04:00"},
      {"30 1 * * *", "America/New_York", "2040-11-04T00:00:00Z", "2040-11-04T01:30:00-04:00"},
      {"30 * * * *", "America/New_York", "2040-11-04T05:30:00Z", "2040-11-04T01:30:00-05:00"},
      // Southern hemisphere: daylight saving time spans the turn of the year.
      {"0 12 * * *", "Australia/Sydney", "2040-07-01T00:00:00Z", "2040-07-01T12:00:00+10:00"},
      {"0 12 * * *", "Australia/Sydney", "2040-12-01T00:00:00Z", "2040-12-01T12:00:00+11:00"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(nextRun(row.schedule, row.zone, row.after), row.want)
        << row.schedule << " in " << row.zone << " after " << row.after;
  }
}

TEST(CronSchedule, RefusesWhatIsNotASchedule) {
  struct Row {
    const char* schedule;
    const char* reason;
  };
  // The reasons name the field at fault. "-1" and "mon-" are split at the dash, which leaves an
  // empty bound to complain about. February 30 and the 31st of the short months pass each field's
  // range check and are refused because no date ever fits them; February 29 is accepted in the
  // table above.
  const Row rows[] = {
      {"", "expected 5 fields (minute hour day-of-month month day-of-week), got 0"},
      {"* * * *", "expected 5 fields (minute hour day-of-month month day-of-week), got 4"},
      {"* * * * * *", "expected 5 fields (minute hour day-of-month month day-of-week), got 6"},
      {"@reboot", "expected 5 fields (minute hour day-of-month month day-of-week), got 1"},
      {"61 * * * *", "minute: 61 is out of range 0-59"},
      {"* 24 * * *", "hour: 24 is out of range 0-23"},
      {"* * 0 * *", "day-of-month: 0 is out of range 1-31"},
      {"* * * 13 *", "month: 13 is out of range 1-12"},
      {"* * * * 8", "day-of-week: 8 is out of range 0-7"},
      {"*/0 * * * *", "minute: step must be at least 1"},
      {"*/x * * * *", "minute: step \"x\" is not a number"},
      {"5-3 * * * *", "minute: range 5-3 runs backwards"},
      {"a * * * *", "minute: \"a\" is not a number"},
      {"-1 * * * *", "minute: \"\" is not a number"},
      {"* * * foo *", "month: \"foo\" is not a number or name"},
      {"* * * * mon-", "day-of-week: \"\" is not a number or name"},
      {"1,,2 * * * *", "minute: empty list item"},
      {"0 0 30 2 *", "it matches no date"},
      {"0 0 31 4,6,9,11 *", "it matches no date"},
  };
  for (const auto& row : rows) {
    try {
      // The result is dropped, since only the exception matters. Refusing in parse means that a
      // schedule without any date is caught when it is given and not when its next run is looked
      // for.
      CronSchedule::parse(row.schedule);
      ADD_FAILURE() << "accepted \"" << row.schedule << "\"";
    } catch (const std::invalid_argument& err) {
      EXPECT_EQ(err.what(), "invalid schedule \"" + std::string(row.schedule) + "\": " + row.reason);
    }
  }
}

TEST(Zone, ResolvesWallClockTimesAroundChanges) {
  struct Row {
    const char* zone;
    const char* wall;  // the digits of the zone's own clock
    // Holds no instant for a skipped time, one for an ordinary time and two for a repeated time.
    // The vectors are compared as they are, so the earlier instant must come first.
    std::vector<const char*> instants;
    const char* gapEnd;  // for a time the clock jumps over, the instant of the jump
  };
  // The 2025 changes are listed in the zone files; those of 2040 come from their footer rules.
  const Row rows[] = {
      {"Europe/Berlin", "2025-07-01T12:00:00Z", {"2025-07-01T10:00:00Z"}, nullptr},
      {"Europe/Berlin", "2025-03-30T02:30:00Z", {}, "2025-03-30T01:00:00Z"},
      {"Europe/Berlin", "2025-10-26T02:30:00Z", {"2025-10-26T00:30:00Z", "2025-10-26T01:30:00Z"}, nullptr},
      {"Europe/Berlin", "2040-07-01T12:00:00Z", {"2040-07-01T10:00:00Z"}, nullptr},
      {"Europe/Berlin", "2040-03-25T02:30:00Z", {}, "2040-03-25T01:00:00Z"},
      {"Europe/Berlin", "2040-10-28T02:30:00Z", {"2040-10-28T00:30:00Z", "2040-10-28T01:30:00Z"}, nullptr},
      {"America/New_York", "2025-03-09T02:30:00Z", {}, "2025-03-09T07:00:00Z"},
      {"America/New_York", "2025-11-02T01:30:00Z", {"2025-11-02T05:30:00Z", "2025-11-02T06:30:00Z"}, nullptr},
      {"America/New_York", "2040-07-01T12:00:00Z", {"2040-07-01T16:00:00Z"}, nullptr},
      {"America/New_York", "2040-03-11T02:30:00Z", {}, "2040-03-11T07:00:00Z"},
      {"America/New_York", "2040-11-04T01:30:00Z", {"2040-11-04T05:30:00Z", "2040-11-04T06:30:00Z"}, nullptr},
      {"Australia/Sydney", "2040-04-01T02:30:00Z", {"2040-03-31T15:30:00Z", "2040-03-31T16:30:00Z"}, nullptr},
      {"Australia/Sydney", "2040-10-07T02:30:00Z", {}, "2040-10-06T16:00:00Z"},
  };
  for (const auto& row : rows) {
    // utc() only turns the digits into seconds here; the wall time is not really UTC. For Berlin
    // at 02:30 on 2025-10-26, subtracting 7200 gives 00:30 UTC and subtracting 3600 gives 01:30
    // UTC, and both are valid.
    const auto r = loadZone(row.zone, Zoneinfo)->resolve(utc(row.wall));
    std::vector<std::int64_t> want;
    for (const char* instant : row.instants) want.push_back(utc(instant));
    EXPECT_EQ(r.instants, want) << row.zone << " at " << row.wall;
    // A gapEnd of 0 stands for no gap, so a time that exists must leave the field at 0.
    EXPECT_EQ(r.gapEnd, row.gapEnd != nullptr ? utc(row.gapEnd) : 0) << row.zone << " at " << row.wall;
  }

  const auto berlin = loadZone("Europe/Berlin", Zoneinfo);
  // The new offset applies from the very second of the change: one second earlier the old one
  // still holds. The pair for 2040 checks the same edge where the footer rule decides.
  EXPECT_EQ(berlin->offsetAt(utc("2025-03-30T00:59:59Z")), 3600);
  EXPECT_EQ(berlin->offsetAt(utc("2025-03-30T01:00:00Z")), 7200);
  EXPECT_EQ(berlin->offsetAt(utc("2040-10-28T00:59:59Z")), 7200);
  EXPECT_EQ(berlin->offsetAt(utc("2040-10-28T01:00:00Z")), 3600);
  EXPECT_EQ(loadZone("", Zoneinfo)->offsetAt(0), 0);
  EXPECT_EQ(loadZone("UTC", Zoneinfo)->name(), "UTC");
}

TEST(Zone, RefusesNamesThatAreNotZones) {
  // The names cover paths that climb out of the directory, an absolute path, a directory and a
  // file that is no zone. "Europe/../Europe/Berlin" would lead to a real zone file and is refused
  // all the same, so the name itself is judged and not only what it opens.
  for (const char* name : {"Mars/Olympus", "../../etc/passwd", "/etc/localtime", "Europe/../Europe/Berlin", "Europe",
                           "Europe/", "europe berlin", "zone.tab"}) {
    try {
      loadZone(name, Zoneinfo);
      ADD_FAILURE() << "accepted " << name;
    } catch (const std::invalid_argument& err) {
      EXPECT_EQ(err.what(), "unknown time zone \"" + std::string(name) + "\": use an IANA name such as Europe/Berlin");
    }
  }
  // This input has the right opening bytes and then stops, so a reader must check the length
  // before it reads the rest of the header. The next one fails on the opening bytes.
  EXPECT_THROW(lab::Zone::fromTzif("x", "TZif2"), std::invalid_argument);
  EXPECT_THROW(lab::Zone::fromTzif("x", "not a zone file at all"), std::invalid_argument);
}

TEST(PosixZoneRule, Parses) {
  struct Row {
    const char* text;
    std::int32_t stdOffset;
    bool dst;
    std::int32_t dstOffset;
    // Seconds from local midnight of the day of the change. They can be negative or go past 86400:
    // "/-2" gives -7200 and "/26" gives 93600.
    std::int32_t startTime, endTime;
  };
  // The sign in the text is the reverse of the usual one: "CET-1" lies east of Greenwich and
  // becomes +3600, while "EST5" becomes -18000. Without an offset of its own, daylight time is one
  // hour ahead of standard time, and a change without a time happens at 02:00, or 7200. "-3:30"
  // gives 3 * 3600 + 30 * 60 = 12600.
  const Row rows[] = {
      {"UTC0", 0, false, 0, 7200, 7200},
      {"<+0330>-3:30", 12600, false, 0, 7200, 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, true, 7200, 7200, 10800},
      {"EST5EDT,M3.2.0,M11.1.0", -18000, true, -14400, 7200, 7200},
      {"EST5EDT", -18000, true, -14400, 7200, 7200},
      {"IST-2IDT,M3.4.4/26,M10.5.0", 7200, true, 10800, 93600, 7200},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", -10800, true, -7200, -7200, -3600},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", 43200, true, 46800, 7200, 10800},
  };
  for (const auto& row : rows) {
    const auto rule = lab::PosixZoneRule::parse(row.text);
    EXPECT_EQ(rule.stdOffset, row.stdOffset) << row.text;
    EXPECT_EQ(rule.hasDst, row.dst) << row.text;
    // Without daylight time these fields decide nothing, so they are compared only for rules that
    // have it.
    if (row.dst) {
      EXPECT_EQ(rule.dstOffset, row.dstOffset) << row.text;
      EXPECT_EQ(rule.startTime, row.startTime) << row.text;
      EXPECT_EQ(rule.endTime, row.endTime) << row.text;
    }
  }
  // Each text breaks one thing, such as a name of one letter, a missing offset, month 13, a start
  // without an end, weekday 7 or day J0, which counts from 1. Text after a complete rule is
  // refused too.
  for (const char* bad : {"", "X5", "CET", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.5.0", "CET-1CEST,M3.5.7,M10.5.0",
                          "CET-1CEST,J0,J365", "CET-1CEST,M3.5.0,M10.5.0 trailing"}) {
    EXPECT_THROW(lab::PosixZoneRule::parse(bad), std::invalid_argument) << bad;
  }
}

TEST(PosixZoneRule, TransitionsOfAYear) {
  struct Row {
    const char* rule;
    int year;
    const char* start;
    const char* end;
  };
  // In the Israel row the fourth Thursday is March 22; 26 hours after its midnight is 02:00 on the
  // 23rd, and two hours less is 00:00 UTC. Day 59 counted from zero is February 29 in 2040 but
  // March 1 in 2041, while J60 is March 1 in both years.
  const Row rows[] = {
      // Week 5 is the last Sunday: the fourth in March 2040, the fifth in March 2041.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2040, "2040-03-25T01:00:00Z", "2040-10-28T01:00:00Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2041, "2041-03-31T01:00:00Z", "2041-10-27T01:00:00Z"},
      {"EST5EDT,M3.2.0,M11.1.0", 2040, "2040-03-11T07:00:00Z", "2040-11-04T06:00:00Z"},
      // Times before midnight and past the end of the day.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 2040, "2040-03-25T01:00:00Z", "2040-10-28T01:00:00Z"},
      {"IST-2IDT,M3.4.4/26,M10.5.0", 2040, "2040-03-23T00:00:00Z", "2040-10-27T23:00:00Z"},
      // Jn skips February 29; a zero-based day counts it.
      {"AAA0BBB,J60/0,59/0", 2040, "2040-03-01T00:00:00Z", "2040-02-28T23:00:00Z"},
      {"AAA0BBB,J60/0,59/0", 2041, "2041-03-01T00:00:00Z", "2041-02-28T23:00:00Z"},
  };
  for (const auto& row : rows) {
    // The start is converted with the standard offset and the end with the daylight one. Berlin
    // starts at 02:00 - 1 h and ends at 03:00 - 2 h, so both are 01:00 UTC. The pair is not sorted
    // by time: in the last two rows the end comes before the start.
    const auto [start, end] = lab::PosixZoneRule::parse(row.rule).transitionsOf(row.year);
    EXPECT_EQ(lab::rfc3339(start), row.start) << row.rule << " in " << row.year;
    EXPECT_EQ(lab::rfc3339(end), row.end) << row.rule << " in " << row.year;
  }
}

TEST(Rfc3339, FormatsOffsets) {
  EXPECT_EQ(lab::rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(lab::rfc3339(utc("2025-03-30T01:00:00Z"), 7200), "2025-03-30T03:00:00+02:00");
  // The offset is applied before the date is worked out: midnight less 3 h 30 min is 20:30 on the
  // day before, which here also changes the month and the year.
  EXPECT_EQ(lab::rfc3339(utc("2025-01-01T00:00:00Z"), -12600), "2024-12-31T20:30:00-03:30");
  // Times before 1970 must be rounded down to a day. Second -1 is the last second of the day
  // before the epoch; rounding towards zero would put it on January 1.
  EXPECT_EQ(lab::rfc3339(-1), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace labtest
