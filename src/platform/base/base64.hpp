// Base64 through libsodium: the standard alphabet with padding (keys in state files and WireGuard
// settings, bytes in JSON) and the URL-safe one without padding (tokens that travel in URLs).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class Base64 { Standard, UrlUnpadded };

std::string base64Encode(std::span<const unsigned char> bytes, Base64 variant = Base64::Standard);
std::string base64Encode(std::string_view bytes, Base64 variant = Base64::Standard);

// Throws base::Error "invalid base64 at byte N" where the text stops being base64 of `variant`.
std::vector<unsigned char> base64Decode(std::string_view text, Base64 variant = Base64::Standard);

}  // namespace base
