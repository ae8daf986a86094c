// The encoders are libsodium's, which run in constant time: key material passes through them.
#include "platform/base/base64.hpp"

#include <sodium.h>

#include "platform/base/error.hpp"

namespace base {
namespace {

int sodiumVariant(Base64 variant) {
  return variant == Base64::Standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

}  // namespace

std::string base64Encode(std::span<const unsigned char> bytes, Base64 variant) {
  const int v = sodiumVariant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  ::sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string base64Encode(std::string_view bytes, Base64 variant) {
  return base64Encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), variant);
}

std::vector<unsigned char> base64Decode(std::string_view text, Base64 variant) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  const int rc = ::sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                                     sodiumVariant(variant));
  if (rc != 0 || end != text.data() + text.size()) {
    const size_t at = end ? static_cast<size_t>(end - text.data()) : 0;
    throw Error("invalid base64 at byte " + std::to_string(at));
  }
  out.resize(length);
  return out;
}

}  // namespace base
