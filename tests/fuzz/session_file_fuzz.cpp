// Feeds the session file reader whatever "session.json" might hold. Besides the sanitizers' watch:
// only base::Error may escape the strict reader and nothing the lenient one; where the strict reader
// accepts a file the lenient one reads the same session; and an accepted session, written out the
// way save() writes it, reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "platform/base/error.hpp"
#include "tarnwick/account/session.hpp"

namespace {

auto fields(const account::Session& s) {
  return std::tie(s.ControlURL, s.Email, s.AccountID, s.AccessToken, s.RefreshToken, s.AccessExpiresUnix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const account::Session lenient = account::parseSessionLenient(text);
  account::Session strict;
  try {
    strict = account::parseSession(text);
  } catch (const base::Error&) {
    return 0;  // a damaged file is refused with the documented error
  }
  if (fields(lenient) != fields(strict)) std::abort();
  if (fields(account::parseSession(account::sessionJSON(strict))) != fields(strict)) std::abort();
  return 0;
}
