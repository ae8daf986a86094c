// Canonical protobuf JSON output in the layout our --json output promises: two-space indentation,
// lowerCamelCase names, enum names, 64-bit integers as strings, every unpopulated field present and
// absent sub-messages as null.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}

namespace rpc {

struct JsonOptions {
  // Every field is printed, zero values and absent sub-messages (null) included. Off: fields that
  // hold their zero value, empty lists and absent sub-messages are left out.
  bool emitUnpopulated = true;
};

// Multi-line JSON of `message`, without a trailing newline. Throws base::Error when the message
// cannot be represented (for example a string field holding invalid UTF-8).
std::string toJson(const google::protobuf::Message& message, const JsonOptions& options = {});

}  // namespace rpc
