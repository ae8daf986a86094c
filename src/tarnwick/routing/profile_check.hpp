// The route profile file's text checked against the RoutingProfile schema before the protobuf reader
// sees it, so that every complaint says where the file is damaged and none quotes what it holds.
#pragma once

#include <string_view>

namespace routing {

// Throws base::Error "line L, column C: <field path>: <what is wrong>" for the first value of the
// wrong kind, an unknown key or an unknown enumeration name; `text` must already be valid JSON.
// Null values are accepted anywhere a field may be, as the canonical JSON mapping reads them.
void checkProfileText(std::string_view text);

}  // namespace routing
