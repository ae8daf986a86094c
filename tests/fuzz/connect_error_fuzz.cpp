// Feeds the decoding of failed Connect answers whatever a server might send. An input is
// "<status line>\n<content type>\n<body>", e.g. "409 Conflict\napplication/json\n{...}": seeds stay
// readable and the body can be any bytes.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/rpc/connect_error.hpp"

namespace {

// The next line of `rest` (without its newline); `rest` moves past it.
std::string_view takeLine(std::string_view& rest) {
  std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view statusLine = takeLine(rest);
  long status = 0;
  std::from_chars(statusLine.data(), statusLine.data() + statusLine.size(), status);
  std::string_view contentType = takeLine(rest);

  // Any answer decodes to an error without crashing or throwing; the sanitizers watch the rest.
  rpc::errorFromAnswer(status, statusLine, contentType, rest);
  return 0;
}
