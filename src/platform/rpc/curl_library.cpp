// Opening libcurl and resolving the functions the HTTP client uses.
#include "platform/rpc/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/base/error.hpp"

namespace rpc {
namespace {

// The file is asked for by its versioned name, which runtime installations carry; a plain
// libcurl.so often comes only with the development files.
constexpr const char* LibraryName = "libcurl.so.4";

template <class Fn>
void resolve(void* handle, const char* name, Fn& slot) {
  // A null result counts as missing, so no slot is ever left holding a null function pointer.
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) throw base::Error(std::string("libcurl: missing symbol ") + name);
  slot = reinterpret_cast<Fn>(symbol);
}

CurlLibrary load() {
  // RTLD_NOW binds undefined functions while opening, so a broken dependency fails here instead of
  // at some later call; RTLD_LOCAL keeps curl's symbols out of the lookups of other libraries.
  void* handle = ::dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror also clears it, and it may return null, so it is called once and its result
    // kept.
    const char* why = ::dlerror();
    throw base::Error(std::string("load ") + LibraryName + ": " + (why ? why : "unknown error"));
  }
  CurlLibrary lib{};
  resolve(handle, "curl_global_init", lib.global_init);
  resolve(handle, "curl_easy_init", lib.easy_init);
  resolve(handle, "curl_easy_cleanup", lib.easy_cleanup);
  resolve(handle, "curl_easy_reset", lib.easy_reset);
  resolve(handle, "curl_easy_setopt", lib.easy_setopt);
  resolve(handle, "curl_easy_perform", lib.easy_perform);
  resolve(handle, "curl_easy_getinfo", lib.easy_getinfo);
  resolve(handle, "curl_easy_strerror", lib.easy_strerror);
  resolve(handle, "curl_slist_append", lib.slist_append);
  resolve(handle, "curl_slist_free_all", lib.slist_free_all);
  resolve(handle, "curl_url", lib.url);
  resolve(handle, "curl_url_cleanup", lib.url_cleanup);
  resolve(handle, "curl_url_set", lib.url_set);
  resolve(handle, "curl_url_get", lib.url_get);
  resolve(handle, "curl_free", lib.free);
  // Global initialisation has to come before the first easy handle, and comes after the lookups
  // because its error text needs easy_strerror.
  if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    throw base::Error(std::string("libcurl initialisation: ") + lib.easy_strerror(rc));
  }
  // The handle is not closed: the returned pointers lead into the library, which must stay mapped
  // as long as they can be called.
  return lib;
}

}  // namespace

const CurlLibrary& curlLibrary() {
  // A failed load is retried by the next caller: call_once does not count a throwing attempt.
  static std::once_flag once;
  static CurlLibrary lib;
  // The assignment happens only once load has returned, so an attempt that throws leaves lib
  // untouched.
  std::call_once(once, [] { lib = load(); });
  return lib;
}

}  // namespace rpc
