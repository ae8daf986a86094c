// One CSV record in and out: string-list flag values are read as a single comma-separated record
// (double quotes protect commas) and their defaults are shown in the same form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The first record of `text`. On malformed quoting returns nothing and sets `error` to
// "parse error on line L, column C: ..." (or "EOF" when the text holds no record).
std::optional<std::vector<std::string>> readCsvRecord(std::string_view text, std::string& error);

// The fields joined with commas, quoting those that need it; no line ending.
std::string writeCsvRecord(const std::vector<std::string>& fields);

}  // namespace cli
