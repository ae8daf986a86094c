// Prints one command result: the command's own text form, or with --json the message inside the
// versioned envelope {"schema", "contract_version", "data"}.
#pragma once

#include <functional>
#include <string>

namespace google::protobuf {
class Message;
}

namespace cmd {

inline constexpr const char* ContractVersion = "0.1";

// With jsonOut false calls human(); otherwise prints the envelope. Throws domain::Error code 5, having
// printed nothing, when the message cannot be serialised.
void emit(const std::string& schema, const google::protobuf::Message& message, const std::function<void()>& human);

// The envelope text itself, for callers that need the bytes.
std::string envelope(const std::string& schema, const google::protobuf::Message& message);

}  // namespace cmd
