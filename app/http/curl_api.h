#pragma once
// Internal to app/http: libcurl, loaded the first time a request or an address needs it, so
// starting the program never pays for the library and the thirty-odd libraries it pulls in.
// The program does not link libcurl; every curl call goes through the table below.
//
// Thread safety: `curl()` loads the library once (the first caller waits for the others);
// the table never changes after that. `CurlUrl` is one handle, for one thread at a time.

#include <optional>
#include <string>

#include <curl/curl.h>

#include "app/core/result.h"

struct ssl_ctx_st;
struct x509_store_st;

namespace qv::http::detail {

// The library Debian's libcurl4 package ships (the OpenSSL flavour).
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
  // From the OpenSSL that libcurl itself uses; null when it uses another TLS library.
  x509_store_st* (*ssl_ctx_cert_store)(const ssl_ctx_st*) = nullptr;
};

// The loaded library with `curl_global_init` done, or the sentence saying it is missing.
// Loaded on the first call; every later call gives the same answer.
Result<const CurlApi*> curl();

// Loads `library` and resolves the table, without caching and without `curl_global_init`.
Result<CurlApi> load_curl(const char* library);

// One CURLU of the loaded library. Empty (false) when the library is missing or out of memory.
class CurlUrl {
 public:
  CurlUrl();
  ~CurlUrl();
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  bool set(CURLUPart part, const char* value, unsigned flags = 0);
  // The part as curl writes it, or nullopt when it is absent or unreadable.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const;

 private:
  const CurlApi* api_ = nullptr;
  CURLU* handle_ = nullptr;
};

}  // namespace qv::http::detail
