// Reading and writing the small JSON objects of the state directory (session, identity): fixed keys
// of strings and integers, written with two-space indentation and no final newline.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace account::jsonfile {

// The parsed object. Throws base::Error with the parser's text when `text` is not JSON or not an object.
nlohmann::json parseObject(std::string_view text);

// A member read the way the files are read: absent or null reads as empty or 0. A member of another
// type throws base::Error naming the key.
std::string stringField(const nlohmann::json& doc, const char* key);
std::int64_t integerField(const nlohmann::json& doc, const char* key);

// The document in our file layout; invalid UTF-8 in a text is replaced rather than refused, so that a
// strange byte typed at a prompt cannot make a state file unwritable.
std::string dump(const nlohmann::ordered_json& doc);

}  // namespace account::jsonfile
