// The JSON envelope around a result message.
#include "tarnwick/cmd/emit.hpp"

#include <cstdio>

#include "platform/rpc/protojson.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"

namespace cmd {
namespace {

// Prefixes every line but the first with two blanks, so the message nests under "data".
std::string indent(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("  ");
  }
  return out;
}

}  // namespace

std::string envelope(const std::string& schema, const google::protobuf::Message& message) {
  std::string data;
  try {
    data = rpc::toJson(message);
  } catch (const std::exception& e) {
    throw domain::New(domain::CodePlatform, e.what());
  }
  return "{\n  \"schema\": " + quote(schema) + ",\n  \"contract_version\": " + quote(ContractVersion) +
         ",\n  \"data\": " + indent(data) + "\n}\n";
}

void emit(const std::string& schema, const google::protobuf::Message& message, const std::function<void()>& human) {
  if (!jsonOut) {
    human();
    return;
  }
  writeOut(envelope(schema, message));
}

}  // namespace cmd
