// libcurl, loaded on first use. Linking it outright costs every run of the program several
// milliseconds of loading (curl and its TLS, LDAP and Kerberos libraries) even when the command
// makes no HTTP call at all, so the library is opened only when the first HTTP client is made.
#pragma once

#include <curl/curl.h>

namespace rpc {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// The loaded and globally initialised library. Throws base::Error when it cannot be loaded.
const CurlLibrary& curlLibrary();

}  // namespace rpc
