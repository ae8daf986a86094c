// Feeds the routing profile reader whatever "route-profile.json" might hold. Besides the sanitizers'
// watch: only base::Error may escape for a file that is refused, and an accepted profile, written
// out the way saveProfile writes it, reads back as the same message.
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base/error.hpp"
#include "tarnwick/routing/profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  routing::pb::RoutingProfile profile;
  try {
    profile = routing::parseProfileJson(text);
  } catch (const base::Error&) {
    return 0;  // a damaged file is refused with the documented error
  }
  const auto again = routing::parseProfileJson(routing::profileJson(profile));
  if (!google::protobuf::util::MessageDifferencer::Equals(profile, again)) std::abort();
  return 0;
}
