// Creating, checking and demanding the admin token.
#include "kit/admin_token.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"

namespace lab {
namespace {

constexpr const char* FileName = "admin-token";
// 32 bytes become 43 characters of unpadded base64url, so a new token with its "adm_" prefix has
// 47.
constexpr std::size_t TokenBytes = 32;
// Far above the size of any token written here.
constexpr std::size_t MaxFileSize = 1024;

std::string newToken() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  unsigned char bytes[TokenBytes];
  randombytes_buf(bytes, sizeof bytes);
  return "adm_" + base::base64Encode(bytes, base::Base64::UrlUnpadded);
}

bool sameSecret(const std::string& a, const std::string& b) {
  // sodium_memcmp takes the same time wherever the strings differ, so timing does not tell how
  // much of a guess was right. It needs equal lengths, hence the size test first. Two empty
  // strings count as equal.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string loadOrCreateAdminToken(const std::string& dir) {
  const std::string path = dir + "/" + FileName;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    // Only a missing file leads to a new token; any other error, such as a folder that may not be
    // searched, throws and leaves things as they are.
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "stat " + path);
    const std::string token = newToken();
    base::writeFileAtomic(dir, FileName, token, 0600);
    return token;
  }
  // 077 picks the permission bits of group and others: 0640 leaves 040 and is refused, 0600 leaves
  // 0 and passes.
  if (S_ISREG(info.st_mode) && (info.st_uid != geteuid() || (info.st_mode & 077) != 0)) {
    throw std::runtime_error(path + " must belong to this user and be readable by nobody else (mode 0600)");
  }
  std::string token = base::readFile(path, MaxFileSize);
  // A token written by hand often ends in a newline.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  // Only line ends are stripped above, so a trailing space, or a second line, is refused here. An
  // empty token must not get through, as it would equal an empty bearer value in sameSecret.
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string::npos) {
    throw std::runtime_error(path + " holds no token; remove it to have a new one made");
  }
  return token;
}

ConnectServer::PlainHandler adminOnly(std::string token, ConnectServer::PlainHandler handler) {
  // The returned handler owns its copies of token and handler, so it may outlive the caller's. The
  // wrapped handler runs only after the token has matched.
  return [token = std::move(token), handler = std::move(handler)](const HttpRequest& request) {
    if (!sameSecret(bearerToken(request), token)) {
      HttpReply refused =
          HttpReply::text(401, "admin routes want the admin-token file of the lab's data folder as a bearer token\n");
      // HTTP requires a 401 to name the scheme that is wanted.
      refused.headers.emplace_back("WWW-Authenticate", "Bearer");
      return refused;
    }
    return handler(request);
  };
}

}  // namespace lab
