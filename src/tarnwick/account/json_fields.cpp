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

nlohmann::json parseObject(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw base::Error(parserText(e));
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
  throw base::Error(std::string("\"") + key + "\" must be a 64-bit integer, found " + (it->is_number() ? it->dump() : std::string(it->type_name())));
}

std::string dump(const nlohmann::ordered_json& doc) {
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace account::jsonfile
