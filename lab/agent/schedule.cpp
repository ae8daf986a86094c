// Parsing cron expressions and finding their next run.
#include "agent/schedule.hpp"

#include <array>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace lab {
namespace {

constexpr std::int64_t HorizonDays = 366 * 10;

struct FieldRule {
  const char* name;
  int min, max;
  const char* const* names;  // names for min.., or null
};

constexpr const char* MonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* DayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr std::array<FieldRule, 5> Fields{{
    {"minute", 0, 59, nullptr},
    {"hour", 0, 23, nullptr},
    {"day-of-month", 1, 31, nullptr},
    {"month", 1, 12, MonthNames},
    {"day-of-week", 0, 7, DayNames},  // 7 is Sunday again
}};

class FieldError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

int value(std::string_view text, const FieldRule& field) {
  if (field.names != nullptr && text.size() == 3) {
    const int count = field.max - field.min + (field.max == 7 ? 0 : 1);
    for (int i = 0; i < count; ++i) {
      std::string lower(text);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower == field.names[i]) return field.min + i;
    }
  }
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    throw FieldError(std::string(field.name) + ": \"" + std::string(text) + "\" is not a " +
                     (field.names ? "number or name" : "number"));
  }
  const int n = std::stoi(std::string(text));
  if (n < field.min || n > field.max) {
    throw FieldError(std::string(field.name) + ": " + std::to_string(n) + " is out of range " +
                     std::to_string(field.min) + "-" + std::to_string(field.max));
  }
  return n;
}

// Sets the bits of one field; element i stands for value i.
std::vector<bool> parseField(std::string_view text, const FieldRule& field) {
  std::vector<bool> bits(static_cast<std::size_t>(field.max + 1), false);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string_view item = text.substr(start, comma - start);
    if (item.empty()) throw FieldError(std::string(field.name) + ": empty list item");
    int step = 1;
    bool stepped = false;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      const std::string_view stepText = item.substr(slash + 1);
      if (stepText.empty() || stepText.size() > 4 ||
          stepText.find_first_not_of("0123456789") != std::string_view::npos) {
        throw FieldError(std::string(field.name) + ": step \"" + std::string(stepText) + "\" is not a number");
      }
      step = std::stoi(std::string(stepText));
      if (step < 1) throw FieldError(std::string(field.name) + ": step must be at least 1");
      item = item.substr(0, slash);
      stepped = true;
    }
    int low = field.min, high = field.max;
    if (item == "*") {
      if (field.max == 7) high = 6;
    } else if (const auto dash = item.find('-'); dash != std::string_view::npos) {
      low = value(item.substr(0, dash), field);
      high = value(item.substr(dash + 1), field);
      if (low > high) {
        throw FieldError(std::string(field.name) + ": range " + std::string(item) + " runs backwards");
      }
    } else {
      low = value(item, field);
      // "5/10" counts from 5 to the end of the field's range.
      high = stepped ? (field.max == 7 ? 6 : field.max) : low;
    }
    for (int v = low; v <= high; v += step) bits[static_cast<std::size_t>(v)] = true;
    if (comma == text.size()) break;
    start = comma + 1;
  }
  return bits;
}

std::string expand(const std::string& text) {
  static const std::pair<const char*, const char*> macros[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
  };
  for (const auto& [name, fields] : macros) {
    if (text == name) return fields;
  }
  return text;
}

}  // namespace

CronSchedule CronSchedule::parse(const std::string& text) {
  const auto invalid = [&text](const std::string& why) {
    return std::invalid_argument("invalid schedule \"" + text + "\": " + why);
  };
  std::istringstream words(expand(text));
  std::vector<std::string> fields;
  for (std::string w; words >> w;) fields.push_back(w);
  if (fields.size() != 5) {
    throw invalid("expected 5 fields (minute hour day-of-month month day-of-week), got " +
                  std::to_string(fields.size()));
  }
  CronSchedule s;
  std::array<std::vector<bool>, 5> bits;
  try {
    for (std::size_t i = 0; i < 5; ++i) bits[i] = parseField(fields[i], Fields[i]);
  } catch (const FieldError& err) {
    throw invalid(err.what());
  }
  for (std::size_t v = 0; v < 60; ++v) s.minutes_[v] = bits[0][v];
  for (std::size_t v = 0; v < 24; ++v) s.hours_[v] = bits[1][v];
  for (std::size_t v = 1; v <= 31; ++v) s.monthDays_[v] = bits[2][v];
  for (std::size_t v = 1; v <= 12; ++v) s.months_[v] = bits[3][v];
  for (std::size_t v = 0; v <= 7; ++v) {
    if (bits[4][v]) s.weekdays_[v % 7] = true;
  }
  // As in the traditional daemon, a field that starts with '*' counts as unrestricted.
  s.hourWildcard_ = fields[1][0] == '*';
  s.monthDayWildcard_ = fields[2][0] == '*';
  s.weekdayWildcard_ = fields[4][0] == '*';
  // Every date pattern recurs within 400 years of the calendar, but only leap days need more than a
  // year, and they come at least every eight years: ten years of search settle it.
  if (!s.nextMatch(0, HorizonDays)) throw invalid("it matches no date");
  return s;
}

bool CronSchedule::dayMatches(std::chrono::sys_days day) const {
  const std::chrono::year_month_day date{day};
  if (!months_[static_cast<unsigned>(date.month())]) return false;
  const bool monthDay = monthDays_[static_cast<unsigned>(date.day())];
  const bool weekday = weekdays_[std::chrono::weekday{day}.c_encoding()];
  // Both day fields restricted: either may match. Otherwise the restricted one decides.
  if (monthDayWildcard_ || weekdayWildcard_) return monthDay && weekday;
  return monthDay || weekday;
}

std::optional<std::int64_t> CronSchedule::nextMatch(std::int64_t wall, std::int64_t horizonDays) const {
  using namespace std::chrono;
  const sys_time<minutes> from = ceil<minutes>(sys_seconds{seconds{wall}});
  sys_days day = floor<days>(from);
  int minuteOfDay = static_cast<int>((from - day).count());
  for (const sys_days last = day + days{horizonDays}; day <= last; day += days{1}, minuteOfDay = 0) {
    if (!dayMatches(day)) continue;
    for (int hour = minuteOfDay / 60; hour < 24; ++hour) {
      if (!hours_[static_cast<std::size_t>(hour)]) continue;
      const int firstMinute = hour == minuteOfDay / 60 ? minuteOfDay % 60 : 0;
      for (int minute = firstMinute; minute < 60; ++minute) {
        if (minutes_[static_cast<std::size_t>(minute)]) {
          return sys_seconds{day + hours{hour} + minutes{minute}}.time_since_epoch().count();
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> CronSchedule::nextAfter(std::int64_t after, const Zone& zone) const {
  // Wall-clock times and instants are in the same order except where the clock is set back, so
  // the search starts as far before the wall-clock time of `after` as the clock can go back there,
  // and ends once no later wall-clock time can come back to an instant before the best one.
  std::optional<std::int64_t> best;
  std::int32_t bestMaxOffset = 0;
  std::int64_t wall = after + zone.offsetsNear(after).first;
  for (;;) {
    const auto match = nextMatch(wall, HorizonDays);
    if (!match || (best && *match - bestMaxOffset > *best)) break;
    const Zone::Resolution r = zone.resolve(*match);
    std::vector<std::int64_t> runs = r.instants;
    if (runs.empty() && !hourWildcard_) runs.push_back(r.gapEnd);
    if (runs.size() == 2 && !hourWildcard_) runs.pop_back();
    for (const std::int64_t at : runs) {
      if (at > after && (!best || at < *best)) {
        best = at;
        bestMaxOffset = zone.offsetsNear(at).second;
      }
    }
    wall = *match + 60;
  }
  return best;
}

}  // namespace lab
