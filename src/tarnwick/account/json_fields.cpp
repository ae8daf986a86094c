// JSON helpers of the state files.
#include "tarnwick/account/json_fields.hpp"

#include <limits>

#include "platform/base/error.hpp"

namespace account::jsonfile {
namespace {

// nlohmann's texts begin with "[json.exception.parse_error.101] "; the rest is the readable part.
std::string parserText(const std::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

std::string syntaxErrorText(const nlohmann::json::exception& e) {
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr) {
    // "parse error at line 1, column 11: syntax error while parsing value - invalid literal; last
    // read: '<the text>'": everything from the quote of what was read on goes.
    std::string text = parserText(e);
    if (auto quoted = text.find("; last read: "); quoted != std::string::npos) text.erase(quoted);
    return text;
  }
  // The parser's other complaint, a number too large for any type, quotes the number.
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr) return "a number is out of range";
  return "not valid JSON";
}

nlohmann::json parseObject(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw base::Error(syntaxErrorText(e));
  }
  if (!doc.is_object()) throw base::Error(std::string("expected a JSON object, found ") + doc.type_name());
  return doc;
}

std::string stringField(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "";
  if (!it->is_string()) throw base::Error(std::string("\"") + key + "\" must be a string, found " + it->type_name());
  return it->get<std::string>();
}

std::int64_t integerField(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(value);
  } else if (it->is_number_integer()) {
    return it->get<std::int64_t>();
  }
  const char* found = it->is_number_float() ? "a number with a fraction"
                      : it->is_number()       ? "a number out of range"
                                              : it->type_name();
  throw base::Error(std::string("\"") + key + "\" must be a 64-bit integer, found " + found);
}

std::string dump(const nlohmann::ordered_json& doc) {
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace account::jsonfile
