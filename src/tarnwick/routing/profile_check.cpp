// A walk over the profile's JSON text that knows where each value stands, driven by the message
// descriptors: it accepts what the canonical mapping accepts and refuses, by position, what it would
// refuse (or quietly read as something else: a lone value for a list, a string for a boolean).
#include "tarnwick/routing/profile_check.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "tarnwick/v1/network.pb.h"

namespace routing {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// A recursive descent over the text with one cursor, pos_. document() enters the top message;
// message() looks up each key's field and hands the value to list() or value(), which come back to
// message() for nested objects. Each reader starts with the cursor on the first character of its
// token and leaves it just past the last one. Syntax is taken as proven, so only kinds, names and
// ranges are tested here. The path grows on the way down, as in "user_rules[0].match", and fail()
// puts it in the error.
class ProfileWalker {
 public:
  explicit ProfileWalker(std::string_view text) : text_(text) {
    // The JSON parser that already accepted the text skips a byte-order mark.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  void document() {
    // After the message returns nothing more is read: the JSON parser has already refused anything
    // but white space behind it.
    skipSpace();
    message(tarnwick::v1::RoutingProfile::descriptor(), "");
  }

 private:
  [[noreturn]] void fail(size_t at, const std::string& path, const std::string& what) const {
    // The column counts characters, not bytes.
    const size_t end = std::min(at, text_.size());
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    const size_t column = base::runeCount(text_.substr(lineStart, end - lineStart)) + 1;
    throw base::Error("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                      (path.empty() ? "" : path + ": ") + what);
  }

  // The NUL stands for the end of the text and matches no token start, so callers can test it
  // without a bounds check.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // The first character is enough to tell the kind, because in valid JSON whatever is not listed
  // here begins with a digit or a minus sign.
  const char* kindHere() const {
    switch (peek()) {
      case '{': return "an object";
      case '[': return "a list";
      case '"': return "a string";
      case 't':
      case 'f': return "a boolean";
      case 'n': return "null";
      default: return "a number";
    }
  }

  // The string token here, decoded.
  std::string string() {
    // Steps past the opening quote. The loop then takes a backslash together with the character
    // after it, so an escaped quote does not end the token.
    const size_t start = pos_++;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    return nlohmann::json::parse(text_.substr(start, pos_ - start)).get<std::string>();
  }

  // A number or literal token here.
  std::string_view bareToken() {
    const size_t start = pos_;
    while (pos_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // The comma-separated items up to `close`, the opening bracket already taken; `item` reads the
  // item with the given index.
  template <typename Item>
  void items(char close, const Item& item) {
    skipSpace();
    // An empty object or list has its closing bracket here already, so `item` is not called at
    // all.
    for (size_t i = 0; peek() != close; ++i) {
      skipSpace();
      item(i);
      skipSpace();
      // In valid JSON, no comma after an item means that the closing bracket is next.
      if (peek() != ',') break;
      ++pos_;
    }
    ++pos_;  // the closing bracket
  }

  void message(const Descriptor* d, const std::string& path) {
    if (peek() != '{') fail(pos_, path, std::string("want an object, got ") + kindHere());
    ++pos_;
    items('}', [&](size_t) {
      // Kept so that an unknown key is reported where the key starts. The message names only the
      // enclosing path, not the key, which is file content.
      const size_t keyAt = pos_;
      const std::string key = string();
      skipSpace();
      ++pos_;  // ':'
      skipSpace();
      // Two spellings are accepted, the declared name and the JSON name, such as user_rules and
      // userRules. The path uses the declared one either way.
      const FieldDescriptor* f = d->FindFieldByName(key);
      for (int i = 0; f == nullptr && i < d->field_count(); ++i) {
        if (d->field(i)->json_name() == key) f = d->field(i);
      }
      if (f == nullptr) fail(keyAt, path, "unknown field");
      const std::string at = path.empty() ? f->name() : path + "." + f->name();
      // Null passes for a field of any type, lists included. A null inside a list goes through
      // value() instead and is refused there.
      if (peek() == 'n') {
        bareToken();
      } else if (f->is_repeated()) {
        list(f, at);
      } else {
        value(f, at);
      }
    });
  }

  void list(const FieldDescriptor* f, const std::string& path) {
    if (peek() != '[') fail(pos_, path, std::string("want a list, got ") + kindHere());
    ++pos_;
    // The index becomes part of the path, so a number as the second pack is reported at
    // enabled_packs[1].
    items(']', [&](size_t i) { value(f, path + "[" + std::to_string(i) + "]"); });
  }

  void value(const FieldDescriptor* f, const std::string& path) {
    // Taken before the token is read, because the cursor has moved on by the time some errors are
    // found.
    const size_t at = pos_;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        message(f->message_type(), path);
        return;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (peek() != 't' && peek() != 'f') fail(at, path, std::string("want true or false, got ") + kindHere());
        bareToken();
        return;
      case FieldDescriptor::CPPTYPE_STRING:
        if (peek() != '"') fail(at, path, std::string("want a string, got ") + kindHere());
        string();
        return;
      case FieldDescriptor::CPPTYPE_ENUM:
        enumValue(f, path);
        return;
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT:
        // The mapping also takes "NaN" and "Infinity" as strings.
        if (peek() == '"') {
          string();
        } else if (std::string_view("{[tfn").find(peek()) == std::string_view::npos) {
          bareToken();
        } else {
          fail(at, path, std::string("want a number, got ") + kindHere());
        }
        return;
      // What remains are the four integer types, signed and unsigned, of 32 and 64 bits.
      default:
        integer(f, path);
    }
  }

  void enumValue(const FieldDescriptor* f, const std::string& path) {
    const size_t at = pos_;
    if (peek() == '"') {
      const std::string name = string();
      // The match is exact, case included. On a miss the error lists the names from the schema and
      // leaves out the one in the file.
      if (f->enum_type()->FindValueByName(name) != nullptr) return;
      std::string names;
      for (int i = 0; i < f->enum_type()->value_count(); ++i) {
        names += (i > 0 ? ", " : "") + f->enum_type()->value(i)->name();
      }
      fail(at, path, "want one of " + names);
    }
    if (std::string_view("{[tfn").find(peek()) != std::string_view::npos) {
      fail(at, path, std::string("want a value name or number, got ") + kindHere());
    }
    std::int64_t number = 0;
    // A number needs to fit 32 bits but need not belong to a known value; validateRule later
    // refuses an unknown action. 3000000000 parses as 64 bits and fails the upper bound.
    if (!wholeNumber(bareToken(), number) || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
      fail(at, path, "want a value name or a whole number");
    }
  }

  void integer(const FieldDescriptor* f, const std::string& path) {
    const size_t at = pos_;
    // The lower bound is signed and the upper one unsigned, since no single 64-bit type holds both
    // the smallest int64 and the largest uint64. The unsigned types keep 0 as their lower bound.
    std::int64_t low = 0;
    std::uint64_t high = 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        low = std::numeric_limits<std::int32_t>::min();
        high = std::numeric_limits<std::int32_t>::max();
        break;
      case FieldDescriptor::CPPTYPE_UINT32: high = std::numeric_limits<std::uint32_t>::max(); break;
      case FieldDescriptor::CPPTYPE_INT64:
        low = std::numeric_limits<std::int64_t>::min();
        high = std::numeric_limits<std::int64_t>::max();
        break;
      default: high = std::numeric_limits<std::uint64_t>::max();
    }
    const std::string want = "want a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (std::string_view("{[tfn").find(peek()) != std::string_view::npos) fail(at, path, want + ", got " + kindHere());
    // The mapping takes numbers written as strings too.
    const std::string token = peek() == '"' ? string() : std::string(bareToken());
    bool fits = false;
    // The sign picks the type to parse into: without a minus the value may need all 64 unsigned
    // bits, with one it needs a signed type. For a uint32 field, "-1" parses as -1 and fails
    // against the lower bound 0, while 4294967296 parses and fails against the upper.
    if (!token.starts_with('-')) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
      fits = ec == std::errc() && end == token.data() + token.size() && n <= high;
    } else {
      std::int64_t n = 0;
      fits = wholeNumber(token, n) && n >= low;
    }
    if (!fits) fail(at, path, want);
  }

  static bool wholeNumber(std::string_view token, std::int64_t& out) {
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    // The whole token has to be used up: from_chars stops at the point in 1.5 and at the e in 1e3,
    // so both are refused. A value too large for 64 bits is reported through ec. Callers look at
    // `out` only after a true result.
    return ec == std::errc() && end == token.data() + token.size();
  }

  // A view of the caller's text, not a copy, so the text has to outlive the walker.
  std::string_view text_;
  // A byte offset into text_; fail() turns such offsets into a line and column.
  size_t pos_ = 0;
};

}  // namespace

// The walker is a temporary that lives for this one call, so no cursor state carries over from one
// text to the next.
void checkProfileText(std::string_view text) { ProfileWalker(text).document(); }

}  // namespace routing
