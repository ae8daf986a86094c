// Reading and writing the small JSON objects of the state directory (session, identity): fixed keys
// of strings and integers, written with two-space indentation and no final newline. No error text
// quotes a file's content (it holds tokens and keys): a damaged file is described by where it is
// damaged.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace account::jsonfile {

// The parser's complaint in words that never quote the text: "parse error at line 1, column 11:
// syntax error while parsing value - invalid literal" (also for the route profile).
std::string syntaxErrorText(const nlohmann::json::exception& e);

// The parsed object. Throws base::Error with syntaxErrorText when `text` is not JSON, or saying what
// was found when it is not an object.
nlohmann::json parseObject(std::string_view text);

// A member read the way the files are read: absent or null reads as empty or 0. A member of another
// type throws base::Error naming the key and the kind of value found, never the value.
std::string stringField(const nlohmann::json& doc, const char* key);
std::int64_t integerField(const nlohmann::json& doc, const char* key);

// The document in our file layout; invalid UTF-8 in a text is replaced rather than refused, so that a
// strange byte typed at a prompt cannot make a state file unwritable.
std::string dump(const nlohmann::ordered_json& doc);

}  // namespace account::jsonfile
