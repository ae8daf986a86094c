// A reader for the first record of a CSV text with standard quoting rules and line/column error
// positions, and the matching writer.
#include "platform/cli/csv_record.hpp"

namespace cli {
namespace {

constexpr const char* BareQuote = "bare \" in non-quoted-field";
constexpr const char* BadQuote = "extraneous or missing \" in quoted-field";

// Splits off one line (with "\r\n" normalised to "\n"); `rest` moves past it.
std::string_view nextLine(std::string_view& rest, std::string& storage) {
  const size_t nl = rest.find('\n');
  std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
  rest.remove_prefix(line.size());
  if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
    storage.assign(line.substr(0, line.size() - 2));
    storage += '\n';
    return storage;
  }
  if (nl == std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

size_t newlineLength(std::string_view line) { return !line.empty() && line.back() == '\n' ? 1 : 0; }

}  // namespace

std::optional<std::vector<std::string>> readCsvRecord(std::string_view text, std::string& error) {
  std::string_view rest = text;
  std::string storage;
  std::string_view line;
  int lineNo = 0;
  // Empty lines are not records.
  for (;;) {
    if (rest.empty()) {
      error = "EOF";
      return std::nullopt;
    }
    line = nextLine(rest, storage);
    ++lineNo;
    if (line.size() != newlineLength(line)) break;
  }
  const int recordLine = lineNo;
  auto fail = [&](int atLine, size_t column, const char* why) -> std::optional<std::vector<std::string>> {
    error = atLine == recordLine ? "" : "record on line " + std::to_string(recordLine) + "; ";
    error += "parse error on line " + std::to_string(atLine) + ", column " + std::to_string(column) + ": " + why;
    return std::nullopt;
  };

  std::vector<std::string> fields;
  size_t column = 1;
  for (;;) {
    if (line.empty() || line[0] != '"') {
      const size_t comma = line.find(',');
      std::string_view field = comma == std::string_view::npos
                                   ? line.substr(0, line.size() - newlineLength(line))
                                   : line.substr(0, comma);
      if (const size_t quote = field.find('"'); quote != std::string_view::npos) {
        return fail(lineNo, column + quote, BareQuote);
      }
      fields.emplace_back(field);
      if (comma == std::string_view::npos) return fields;
      line.remove_prefix(comma + 1);
      column += comma + 1;
      continue;
    }
    // Quoted field: runs to the closing quote, possibly across lines; "" is a literal quote.
    std::string field;
    line.remove_prefix(1);
    column += 1;
    for (;;) {
      const size_t quote = line.find('"');
      if (quote != std::string_view::npos) {
        field.append(line.substr(0, quote));
        line.remove_prefix(quote + 1);
        column += quote + 1;
        if (!line.empty() && line[0] == '"') {
          field += '"';
          line.remove_prefix(1);
          column += 1;
        } else if (!line.empty() && line[0] == ',') {
          line.remove_prefix(1);
          column += 1;
          break;
        } else if (line.size() == newlineLength(line)) {
          fields.push_back(std::move(field));
          return fields;
        } else {
          return fail(lineNo, column - 1, BadQuote);
        }
      } else if (!line.empty()) {
        field.append(line);
        column += line.size();
        line = nextLine(rest, storage);
        if (!line.empty()) {
          ++lineNo;
          column = 1;
        }
      } else {
        return fail(lineNo, column, BadQuote);
      }
    }
    fields.push_back(std::move(field));
  }
}

std::string writeCsvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    bool quote = f == "\\.";
    for (const char c : f) quote = quote || c == '\n' || c == '\r' || c == '"' || c == ',';
    // A leading blank (space, tab, line breaks) would be lost by readers that trim.
    if (!f.empty() && (f[0] == ' ' || f[0] == '\t' || f[0] == '\v' || f[0] == '\f')) quote = true;
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (const char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace cli
