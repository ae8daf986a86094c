// Prints protobuf messages as canonical JSON by walking their descriptors, so the layout (indentation,
// field order, number notation, string escaping, null for absent sub-messages) is ours to fix rather
// than whatever the protobuf library's own printer happens to produce.
#include "platform/rpc/protojson.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Errors carry the "proto: " prefix that callers of a protobuf serialiser expect in its messages.
[[noreturn]] void fail(const std::string& text) { throw base::Error("proto: " + text); }

constexpr int64_t kMaxDurationSeconds = 315576000000;
constexpr int32_t kMaxNanos = 999999999;
constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is malformed (overlong forms,
// surrogates and code points above U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t len = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// Appends `s` as a JSON string. Only the quote, the backslash and control characters are escaped;
// everything else, HTML-sensitive characters and line separators included, stays as it is.
// Returns false (leaving `out` partly written) when `s` is not valid UTF-8.
bool appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t len = utf8SequenceLength(s, i);
      if (len == 0) return false;
      out.append(s.substr(i, len));
      i += len;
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
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return true;
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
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

// Nanoseconds as a fraction of a second in groups of three digits (".5" is never written, ".500" is),
// or nothing for a whole second.
std::string fraction(int32_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
  std::string_view f(buf);
  while (f.ends_with("000")) f.remove_suffix(3);
  return std::string(f);
}

bool isIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A field-mask path such as "a.b_c" in its JSON form "a.bC". A path that the reverse conversion would
// not give back exactly (say "a_1" or "aB") is refused, since a reader could not recover it.
std::string fieldMaskPath(const std::string& path) {
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    if (!isIdentifier(std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start))) {
      fail("google.protobuf.FieldMask.paths contains invalid path: \"" + path + "\"");
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string camel;
  bool afterUnderscore = false;
  for (char c : path) {
    if (c != '_') camel += afterUnderscore && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    afterUnderscore = c == '_';
  }
  std::string back;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      back += '_';
      back += static_cast<char>(c - 'A' + 'a');
    } else {
      back += c;
    }
  }
  if (back != path) fail("google.protobuf.FieldMask.paths contains irreversible value \"" + path + "\"");
  return camel;
}

// Builds the text in one string; containers track whether they have entries so that empty ones stay
// "{}" and "[]" on a single line.
class Printer {
 public:
  explicit Printer(const JsonOptions& options) : options_(options) {}
  std::string take() { return std::move(out_); }

  void message(const Message& m) {
    if (const Form form = jsonForm(m.GetDescriptor()->full_name())) {
      (this->*form)(m);
    } else {
      fields(m, "");
    }
  }

 private:
  // Prints a well-known type in its own JSON form.
  using Form = void (Printer::*)(const Message&);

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

  // The message's own fields in declaration order, after an "@type" entry when it sits inside an Any.
  void fields(const Message& m, const std::string& typeUrl) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    Scope s;
    open('{');
    if (!typeUrl.empty()) {
      key(s, "@type");
      appendQuoted(out_, typeUrl);
    }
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
        if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
          out_ += "null";
          break;
        }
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
          out_ += '"' + base64(s) + '"';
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

  // The printer of a google.protobuf type whose JSON form is not an object of its fields, or null.
  static Form jsonForm(const std::string& fullName) {
    static const std::pair<std::string_view, Form> kForms[] = {
        {"google.protobuf.Any", &Printer::any},
        {"google.protobuf.Timestamp", &Printer::timestamp},
        {"google.protobuf.Duration", &Printer::duration},
        {"google.protobuf.BoolValue", &Printer::wrapper},
        {"google.protobuf.Int32Value", &Printer::wrapper},
        {"google.protobuf.Int64Value", &Printer::wrapper},
        {"google.protobuf.UInt32Value", &Printer::wrapper},
        {"google.protobuf.UInt64Value", &Printer::wrapper},
        {"google.protobuf.FloatValue", &Printer::wrapper},
        {"google.protobuf.DoubleValue", &Printer::wrapper},
        {"google.protobuf.StringValue", &Printer::wrapper},
        {"google.protobuf.BytesValue", &Printer::wrapper},
        {"google.protobuf.Empty", &Printer::empty},
        {"google.protobuf.Struct", &Printer::structValue},
        {"google.protobuf.ListValue", &Printer::listOfValues},
        {"google.protobuf.Value", &Printer::knownValue},
        {"google.protobuf.FieldMask", &Printer::fieldMask},
    };
    for (const auto& [name, form] : kForms) {
      if (name == fullName) return form;
    }
    return nullptr;
  }

  void wrapper(const Message& m) { value(m, m.GetDescriptor()->FindFieldByNumber(1), -1); }
  void empty(const Message&) { out_ += "{}"; }
  void structValue(const Message& m) { mapValue(m, m.GetDescriptor()->FindFieldByNumber(1)); }
  void listOfValues(const Message& m) { listValue(m, m.GetDescriptor()->FindFieldByNumber(1)); }

  // Reads the int64 field 1 and int32 field 2 shared by Timestamp and Duration.
  static std::pair<int64_t, int32_t> secondsAndNanos(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    return {r->GetInt64(m, d->FindFieldByNumber(1)), r->GetInt32(m, d->FindFieldByNumber(2))};
  }

  void timestamp(const Message& m) {
    const auto [seconds, nanos] = secondsAndNanos(m);
    if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds) {
      fail("google.protobuf.Timestamp: seconds out of range " + std::to_string(seconds));
    }
    if (nanos < 0 || nanos > kMaxNanos) fail("google.protobuf.Timestamp: nanos out of range " + std::to_string(nanos));
    // Floor division: seconds before 1970 still belong to the day that contains them.
    const int64_t dayNumber = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const auto secondOfDay = static_cast<unsigned>(seconds - dayNumber * 86400);
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{dayNumber}}};
    char text[32];
    std::snprintf(text, sizeof text, "\"%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), secondOfDay / 3600,
                  secondOfDay / 60 % 60, secondOfDay % 60);
    out_ += text;
    out_ += fraction(nanos);
    out_ += "Z\"";
  }

  void duration(const Message& m) {
    const auto [seconds, nanos] = secondsAndNanos(m);
    if (seconds < -kMaxDurationSeconds || seconds > kMaxDurationSeconds) {
      fail("google.protobuf.Duration: seconds out of range " + std::to_string(seconds));
    }
    if (nanos < -kMaxNanos || nanos > kMaxNanos) {
      fail("google.protobuf.Duration: nanos out of range " + std::to_string(nanos));
    }
    if ((seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) {
      fail("google.protobuf.Duration: signs of seconds and nanos do not match");
    }
    out_ += '"';
    if (seconds < 0 || nanos < 0) out_ += '-';
    out_ += std::to_string(seconds < 0 ? -seconds : seconds);
    out_ += fraction(nanos < 0 ? -nanos : nanos);
    out_ += "s\"";
  }

  void knownValue(const Message& m) {
    const Reflection* r = m.GetReflection();
    const FieldDescriptor* kind = r->GetOneofFieldDescriptor(m, m.GetDescriptor()->FindOneofByName("kind"));
    if (kind == nullptr) fail("google.protobuf.Value: none of the oneof fields is set");
    if (kind->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
      const double number = r->GetDouble(m, kind);
      if (std::isnan(number)) fail("google.protobuf.Value.number_value: invalid NaN value");
      if (std::isinf(number)) {
        fail(std::string("google.protobuf.Value.number_value: invalid ") + (number > 0 ? "+Inf" : "-Inf") + " value");
      }
    }
    value(m, kind, -1);
  }

  void fieldMask(const Message& m) {
    const FieldDescriptor* paths = m.GetDescriptor()->FindFieldByNumber(1);
    const Reflection* r = m.GetReflection();
    std::string joined;
    for (int i = 0; i < r->FieldSize(m, paths); ++i) {
      if (i > 0) joined += ',';
      joined += fieldMaskPath(r->GetRepeatedString(m, paths, i));
    }
    quoted(joined, paths);
  }

  // The packed message's fields beside "@type", or, for a type with a JSON form of its own, that form
  // under "value".
  void any(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    const FieldDescriptor* typeUrlField = d->FindFieldByNumber(1);
    const std::string typeUrl = r->GetString(m, typeUrlField);
    const std::string payload = r->GetString(m, d->FindFieldByNumber(2));
    if (typeUrl.empty()) {
      if (!payload.empty()) fail("google.protobuf.Any: type_url is not set");
      out_ += "{}";
      return;
    }
    const Descriptor* packed = d->file()->pool()->FindMessageTypeByName(typeUrl.substr(typeUrl.rfind('/') + 1));
    if (packed == nullptr) fail("google.protobuf.Any: unable to resolve \"" + typeUrl + "\": not found");
    google::protobuf::DynamicMessageFactory dynamicFactory;
    const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(packed);
    if (prototype == nullptr) prototype = dynamicFactory.GetPrototype(packed);
    const std::unique_ptr<Message> unpacked(prototype->New());
    if (!unpacked->ParsePartialFromString(payload)) fail("google.protobuf.Any: unable to unmarshal \"" + typeUrl + "\"");

    const Form form = jsonForm(packed->full_name());
    if (form == nullptr) {
      fields(*unpacked, typeUrl);
      return;
    }
    Scope s;
    open('{');
    key(s, "@type");
    quoted(typeUrl, typeUrlField);
    key(s, "value");
    (this->*form)(*unpacked);
    close(s, '}');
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
