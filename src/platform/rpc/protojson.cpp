// Prints protobuf messages as canonical JSON by walking their descriptors, so the layout (indentation,
// field order, number notation, string escaping, null for absent sub-messages) is ours to fix rather
// than whatever the protobuf library's own printer happens to produce.
#include "platform/rpc/protojson.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

namespace rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Errors carry the "proto: " prefix that callers of a protobuf serialiser expect in its messages.
[[noreturn]] void fail(const std::string& text) { throw base::Error("proto: " + text); }

// Appends `s` as a JSON string. Only the quote, the backslash and control characters are escaped;
// everything else, HTML-sensitive characters and line separators included, stays as it is.
// Returns false (leaving `out` partly written) when `s` is not valid UTF-8.
bool appendQuoted(std::string& out, std::string_view s) {
  static constexpr char Hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const base::Rune rune = base::decodeRune(s, i);
      if (!rune.valid) return false;
      out.append(s.substr(i, rune.width));
      i += rune.width;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += Hex[c >> 4];
          out += Hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return true;
}

// A finite number in JSON: the shortest digits that read back to the same value at its own width,
// written plainly unless it is very small or very large, where the exponent form takes over
// ("1e+21", "1e-7": the sign is always written, a negative exponent without leading zero).
template <class T>
std::string formatFinite(T value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const std::string_view exponentText = sci.substr(e + 1);

  const T magnitude = std::fabs(value);
  const bool exponentForm = magnitude != 0 && (magnitude < static_cast<T>(1e-6) || magnitude >= static_cast<T>(1e21));
  if (exponentForm) {
    std::string out(mantissa);
    out += 'e';
    out += exponentText[0];
    std::string_view digits = exponentText.substr(1);
    if (exponentText[0] == '-' && digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);
    out += digits;
    return out;
  }

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(exponentText.data() + (exponentText[0] == '+' ? 1 : 0), exponentText.data() + exponentText.size(),
                  exponent);
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto integerDigits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) {
    out += digits;
    out.append(integerDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, integerDigits);
    out += '.';
    out.append(digits, integerDigits);
  }
  return out;
}

template <class T>
std::string formatReal(T value) {
  if (std::isnan(value)) return "\"NaN\"";
  if (std::isinf(value)) return value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  return formatFinite(value);
}

// Builds the text in one string; containers track whether they have entries so that empty ones stay
// "{}" and "[]" on a single line.
class Printer {
 public:
  explicit Printer(const JsonOptions& options) : options_(options) {}
  std::string take() { return std::move(out_); }

  // The message's own fields in declaration order.
  void message(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    Scope s;
    open('{');
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      const bool set = f->is_repeated() || r->HasField(m, f);
      // Oneof members (proto3 `optional` fields included) appear only when chosen.
      if (f->containing_oneof() != nullptr && !set) continue;
      if (!options_.emitUnpopulated && (f->is_repeated() ? r->FieldSize(m, f) == 0 : !set)) continue;
      key(s, f->json_name());
      if (f->is_map()) {
        mapValue(m, f);
      } else if (f->is_repeated()) {
        listValue(m, f);
      } else if (f->has_presence() && !set) {
        out_ += "null";
      } else {
        value(m, f, -1);
      }
    }
    close(s, '}');
  }

 private:
  struct Scope {
    bool empty = true;
  };

  void open(char c) {
    out_ += c;
    ++depth_;
  }
  void item(Scope& s) {
    if (!s.empty) out_ += ',';
    s.empty = false;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
  void key(Scope& s, std::string_view k) {
    item(s);
    appendQuoted(out_, k);
    out_ += ": ";
  }
  void close(const Scope& s, char c) {
    --depth_;
    if (!s.empty) {
      out_ += '\n';
      out_.append(2 * depth_, ' ');
    }
    out_ += c;
  }

  void quoted(std::string_view s, const FieldDescriptor* f) {
    if (!appendQuoted(out_, s)) fail("field " + f->full_name() + " contains invalid UTF-8");
  }

  void listValue(const Message& m, const FieldDescriptor* f) {
    const int n = m.GetReflection()->FieldSize(m, f);
    Scope s;
    open('[');
    for (int i = 0; i < n; ++i) {
      item(s);
      value(m, f, i);
    }
    close(s, ']');
  }

  void mapValue(const Message& m, const FieldDescriptor* f) {
    const Reflection* r = m.GetReflection();
    const FieldDescriptor* keyField = f->message_type()->map_key();
    const FieldDescriptor* valueField = f->message_type()->map_value();
    std::vector<const Message*> entries;
    entries.reserve(static_cast<size_t>(r->FieldSize(m, f)));
    for (int i = 0; i < r->FieldSize(m, f); ++i) entries.push_back(&r->GetRepeatedMessage(m, f, i));

    std::sort(entries.begin(), entries.end(), [keyField](const Message* a, const Message* b) {
      const Reflection* ra = a->GetReflection();
      const Reflection* rb = b->GetReflection();
      switch (keyField->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          return ra->GetString(*a, keyField) < rb->GetString(*b, keyField);
        case FieldDescriptor::CPPTYPE_BOOL:
          return ra->GetBool(*a, keyField) < rb->GetBool(*b, keyField);
        case FieldDescriptor::CPPTYPE_INT32:
          return ra->GetInt32(*a, keyField) < rb->GetInt32(*b, keyField);
        case FieldDescriptor::CPPTYPE_INT64:
          return ra->GetInt64(*a, keyField) < rb->GetInt64(*b, keyField);
        case FieldDescriptor::CPPTYPE_UINT32:
          return ra->GetUInt32(*a, keyField) < rb->GetUInt32(*b, keyField);
        default:
          return ra->GetUInt64(*a, keyField) < rb->GetUInt64(*b, keyField);
      }
    });

    Scope s;
    open('{');
    for (const Message* entry : entries) {
      item(s);
      const Reflection* er = entry->GetReflection();
      switch (keyField->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: quoted(er->GetString(*entry, keyField), f); break;
        case FieldDescriptor::CPPTYPE_BOOL: out_ += er->GetBool(*entry, keyField) ? "\"true\"" : "\"false\""; break;
        case FieldDescriptor::CPPTYPE_INT32: out_ += '"' + std::to_string(er->GetInt32(*entry, keyField)) + '"'; break;
        case FieldDescriptor::CPPTYPE_INT64: out_ += '"' + std::to_string(er->GetInt64(*entry, keyField)) + '"'; break;
        case FieldDescriptor::CPPTYPE_UINT32:
          out_ += '"' + std::to_string(er->GetUInt32(*entry, keyField)) + '"';
          break;
        default: out_ += '"' + std::to_string(er->GetUInt64(*entry, keyField)) + '"'; break;
      }
      out_ += ": ";
      value(*entry, valueField, -1);
    }
    close(s, '}');
  }

  // One value of field `f`: the singular value when `index` is -1, else element `index`.
  void value(const Message& m, const FieldDescriptor* f, int index) {
    const Reflection* r = m.GetReflection();
    const bool one = index < 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out_ += std::to_string(one ? r->GetInt32(m, f) : r->GetRepeatedInt32(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out_ += std::to_string(one ? r->GetUInt32(m, f) : r->GetRepeatedUInt32(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out_ += '"' + std::to_string(one ? r->GetInt64(m, f) : r->GetRepeatedInt64(m, f, index)) + '"';
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ += '"' + std::to_string(one ? r->GetUInt64(m, f) : r->GetRepeatedUInt64(m, f, index)) + '"';
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        out_ += formatReal(one ? r->GetDouble(m, f) : r->GetRepeatedDouble(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        out_ += formatReal(one ? r->GetFloat(m, f) : r->GetRepeatedFloat(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (one ? r->GetBool(m, f) : r->GetRepeatedBool(m, f, index)) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int number = one ? r->GetEnumValue(m, f) : r->GetRepeatedEnumValue(m, f, index);
        const auto* known = f->enum_type()->FindValueByNumber(number);
        if (known != nullptr) {
          appendQuoted(out_, known->name());
        } else {
          out_ += std::to_string(number);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s =
            one ? r->GetStringReference(m, f, &scratch) : r->GetRepeatedStringReference(m, f, index, &scratch);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          out_ += '"' + base::base64Encode(s) + '"';
        } else {
          quoted(s, f);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        message(one ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, index));
        break;
    }
  }

  const JsonOptions& options_;
  std::string out_;
  size_t depth_ = 0;
};

}  // namespace

std::string toJson(const Message& message, const JsonOptions& options) {
  Printer printer(options);
  printer.message(message);
  return printer.take();
}

}  // namespace rpc
