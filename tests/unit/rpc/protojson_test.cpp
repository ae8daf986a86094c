// The JSON printer against hand-written expected text: layout, names, number and string forms, presence
// rules, map ordering and the failures it must report.
#include "platform/rpc/protojson.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "every_kind.pb.h"
#include "platform/base/error.hpp"
#include "tarnwick/agent/v1/local.pb.h"

namespace {

// The error text of printing `message`, or "no error".
std::string errorOf(const google::protobuf::Message& message) {
  // Just base::Error is turned into text. Another type of exception escapes from here and fails
  // the calling test.
  try {
    rpc::toJson(message);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "no error";
}

// Unset fields take their form from their kind: 64-bit integers are quoted, because many JSON
// readers hold numbers as doubles and lose exactness above 2^53; an unset message is null, a list
// [] and a map {}. The oneof members and the optional fields are absent, since for them unset
// differs from zero. "alias" is the JSON name of the field called `renamed` in C++.
TEST(ProtoJson, EmptyMessagePrintsEveryUnpopulatedField) {
  const std::string expected = R"({
  "note": "",
  "doubleValue": 0,
  "floatValue": 0,
  "int32Value": 0,
  "int64Value": "0",
  "uint32Value": 0,
  "uint64Value": "0",
  "sint32Value": 0,
  "sint64Value": "0",
  "fixed32Value": 0,
  "fixed64Value": "0",
  "sfixed32Value": 0,
  "sfixed64Value": "0",
  "boolValue": false,
  "stringValue": "",
  "bytesValue": "",
  "colour": "COLOUR_UNSPECIFIED",
  "inner": null,
  "otherInner": null,
  "bigNumbers": [],
  "words": [],
  "blobs": [],
  "inners": [],
  "colours": [],
  "byName": {},
  "byNumber": {},
  "byFlag": {},
  "nothing": null,
  "alias": 0
})";
  EXPECT_EQ(rpc::toJson(rpctest::EveryKind()), expected);
}

TEST(ProtoJson, PopulatedMessage) {
  rpctest::EveryKind m;
  m.set_note("first");
  m.set_double_value(1.5);
  // Must print as 0.1, the shortest digits that identify the float. Widened to double first, it
  // would come out as 0.10000000149011612.
  m.set_float_value(0.1F);
  m.set_int32_value(-1);
  m.set_int64_value(-9000000000);
  m.set_uint32_value(std::numeric_limits<uint32_t>::max());
  m.set_uint64_value(std::numeric_limits<uint64_t>::max());
  m.set_sint32_value(-5);
  m.set_sint64_value(-6);
  m.set_fixed32_value(7);
  m.set_fixed64_value(8);
  m.set_sfixed32_value(std::numeric_limits<int32_t>::min());
  m.set_sfixed64_value(std::numeric_limits<int64_t>::min());
  m.set_bool_value(true);
  // Covers what is escaped and what is not: the tab, byte 0x01, the quote and the backslash are,
  // while <, >, &, /, U+2028, é and 0x7f go out as they are.
  m.set_string_value("a<b>&c\u2028\t\x01\"\\\u00e9/\x7f");
  // The length is given because the second byte is a NUL, at which a plain C string would end. FF
  // 00 encodes to "/wA=", which shows the standard base64 alphabet with padding.
  m.set_bytes_value(std::string("\xFF\x00", 2));
  // 7 has no name in the enum, so the number itself is printed; the 5 added to the colours list
  // below takes the same path.
  m.set_colour(static_cast<rpctest::Colour>(7));
  m.mutable_inner()->set_name("in");
  m.mutable_choice_inner()->set_name("pick");
  // Setting an optional field to 0 still marks it as present, so "maybeCount" is printed here
  // though it is missing from the empty message.
  m.set_maybe_count(0);
  m.add_big_numbers(1);
  m.add_big_numbers(-2);
  m.add_words(std::string("x"));
  m.add_words("");
  m.add_blobs("");
  m.add_blobs(std::string("\x01"));
  m.add_blobs("abcd");
  auto* firstInner = m.add_inners();
  firstInner->set_name("a");
  firstInner->set_count(1);
  // An element with nothing set still prints as a full object, because list elements have no unset
  // state.
  m.add_inners();
  m.add_colours(rpctest::COLOUR_BLUE);
  m.add_colours(static_cast<rpctest::Colour>(5));
  (*m.mutable_by_name())["b"] = 2;
  (*m.mutable_by_name())["a"] = 1;
  (*m.mutable_by_name())["B"] = 3;
  (*m.mutable_by_name())["aa"] = 4;
  (*m.mutable_by_number())[10] = "ten";
  (*m.mutable_by_number())[-1] = "minus one";
  (*m.mutable_by_number())[2] = "two";
  (*m.mutable_by_flag())[true].set_name("t");
  (*m.mutable_by_flag())[false];
  // Merely touching the field makes it present: it prints as {} where the unset one prints null.
  m.mutable_nothing();
  m.set_renamed(9);

  const std::string expected = R"({
  "note": "first",
  "doubleValue": 1.5,
  "floatValue": 0.1,
  "int32Value": -1,
  "int64Value": "-9000000000",
  "uint32Value": 4294967295,
  "uint64Value": "18446744073709551615",
  "sint32Value": -5,
  "sint64Value": "-6",
  "fixed32Value": 7,
  "fixed64Value": "8",
  "sfixed32Value": -2147483648,
  "sfixed64Value": "-9223372036854775808",
  "boolValue": true,
  "stringValue": "a<b>&c)" "\u2028" R"(\t\u0001\"\\)" "\u00e9/\x7f" R"(",
  "bytesValue": "/wA=",
  "colour": 7,
  "inner": {
    "name": "in",
    "count": 0
  },
  "otherInner": null,
  "choiceInner": {
    "name": "pick",
    "count": 0
  },
  "maybeCount": 0,
  "bigNumbers": [
    "1",
    "-2"
  ],
  "words": [
    "x",
    ""
  ],
  "blobs": [
    "",
    "AQ==",
    "YWJjZA=="
  ],
  "inners": [
    {
      "name": "a",
      "count": 1
    },
    {
      "name": "",
      "count": 0
    }
  ],
  "colours": [
    "COLOUR_BLUE",
    5
  ],
  "byName": {
    "B": 3,
    "a": 1,
    "aa": 4,
    "b": 2
  },
  "byNumber": {
    "-1": "minus one",
    "2": "two",
    "10": "ten"
  },
  "byFlag": {
    "false": {
      "name": "",
      "count": 0
    },
    "true": {
      "name": "t",
      "count": 0
    }
  },
  "nothing": {},
  "alias": 9
})";
  EXPECT_EQ(rpc::toJson(m), expected);
}

TEST(ProtoJson, OneofTextAndOptionalTextAppearInDeclarationOrder) {
  rpctest::EveryKind m;
  m.set_choice_text("c");
  m.set_maybe_text("t");
  const std::string out = rpc::toJson(m);
  // One search text spans the neighbours on both sides, so it proves the order and also that no
  // other field was printed in between.
  EXPECT_NE(out.find("\"otherInner\": null,\n  \"choiceText\": \"c\",\n  \"maybeText\": \"t\",\n  \"bigNumbers\""),
            std::string::npos)
      << out;
  // The other member of the oneof and the unset optional field must leave no trace, not even a
  // null.
  EXPECT_EQ(out.find("choiceInner"), std::string::npos);
  EXPECT_EQ(out.find("maybeCount"), std::string::npos);
}

TEST(ProtoJson, RealNumbers) {
  struct Row {
    bool isFloat;
    double value;
    std::string expected;
  };
  // JSON has no number for infinity or NaN, hence the quoted names expected in the table. The
  // other rows pin where the notation changes: 1e-6 and 1e20 are written out in full, while 1e-7
  // and 1e21 get an exponent, with a plus sign when positive and without leading zeros.
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {false, 0.0, "0"},
      {false, -0.0, "-0"},
      {false, 1e-7, "1e-7"},
      {false, 1e-6, "0.000001"},
      {false, -1.5e-10, "-1.5e-10"},
      {false, 1e15, "1000000000000000"},
      {false, 1e20, "100000000000000000000"},
      {false, 1e21, "1e+21"},
      {false, 1e300, "1e+300"},
      {false, 1.0 / 3, "0.3333333333333333"},
      // 2^66: the shortest digits padded with zeros, not the exact integer 73786976294838206464.
      {false, 73786976294838206464.0, "73786976294838210000"},
      {false, std::nan(""), "\"NaN\""},
      {false, inf, "\"Infinity\""},
      {false, -inf, "\"-Infinity\""},
      {true, 0.1, "0.1"},
      {true, 123456.7, "123456.7"},
      {true, 1e10, "10000000000"},
      {true, 1e-7, "1e-7"},
      {true, static_cast<double>(std::numeric_limits<float>::max()), "3.4028235e+38"},
      {true, -inf, "\"-Infinity\""},
  };
  for (const Row& row : rows) {
    rpctest::Reals m;
    if (row.isFloat) {
      // The cast rounds to the nearest float, so the row's expected text has the shortest digits
      // for the float and not for the double in the table.
      m.set_f(static_cast<float>(row.value));
    } else {
      m.set_d(row.value);
    }
    // Each row sets one of the two fields; the other keeps its default and prints as 0, which lets
    // the whole output be compared.
    const std::string d = row.isFloat ? "0" : row.expected;
    const std::string f = row.isFloat ? row.expected : "0";
    EXPECT_EQ(rpc::toJson(m), "{\n  \"d\": " + d + ",\n  \"f\": " + f + "\n}")
        << (row.isFloat ? "float " : "double ") << row.value;
  }
}

TEST(ProtoJson, RefusesWhatJsonCannotCarry) {
  struct Row {
    std::string name;
    std::function<void(rpctest::EveryKind&)> set;
    std::string error;
  };
  // The error names the field by its full proto name, string_value, and not by the JSON name
  // stringValue.
  const std::string badString = "proto: field rpctest.EveryKind.string_value contains invalid UTF-8";
  // Every row is well-formed C++ but invalid UTF-8 for its own reason. C0 AF decodes to 0x2F, a
  // slash that fits in one byte; ED A0 80 gives U+D800, a surrogate; F4 90 80 80 gives U+110000,
  // one past the last code point. A bad map key is reported under the map field itself.
  const Row rows[] = {
      {"lone continuation byte", [](auto& e) { e.set_string_value("ok\x80"); }, badString},
      {"truncated sequence", [](auto& e) { e.set_string_value("\xE2\x80"); }, badString},
      {"overlong slash", [](auto& e) { e.set_string_value("\xC0\xAF"); }, badString},
      {"encoded surrogate", [](auto& e) { e.set_string_value("\xED\xA0\x80"); }, badString},
      {"beyond U+10FFFF", [](auto& e) { e.set_string_value("\xF4\x90\x80\x80"); }, badString},
      {"repeated string", [](auto& e) { e.add_words(std::string("\xFF")); },
       "proto: field rpctest.EveryKind.words contains invalid UTF-8"},
      {"map key", [](auto& e) { (*e.mutable_by_name())["\xFF"] = 1; },
       "proto: field rpctest.EveryKind.by_name contains invalid UTF-8"},
  };
  for (const Row& row : rows) {
    rpctest::EveryKind m;
    row.set(m);
    EXPECT_EQ(errorOf(m), row.error) << row.name;
  }
}

// The same rules on a message of the agent's own API: the two 64-bit fields are quoted while
// "peers" is a bare number, and the unset resources message is null.
TEST(ProtoJson, AgentStatusWithDefaults) {
  const std::string expected = R"({
  "workerId": "",
  "workspaceId": "",
  "overlayIp": "",
  "agentVersion": "",
  "state": "",
  "configVersion": "0",
  "peers": 0,
  "lastHandshakeAgeSeconds": "0",
  "networkUp": false,
  "resources": null
})";
  EXPECT_EQ(rpc::toJson(tarnwick::agent::v1::GetStatusResponse()), expected);
}

}  // namespace
