/*
 * Opens libcurl at run time, fills a table with its function pointers and lends that one table to
 * the whole process. The first call to curl() runs load_curl and then curl's global setup, and the
 * outcome, table or error sentence, is kept in a static. CurlUrl borrows the table from there and
 * makes, uses and frees its handle through it.
 */
#include "app/http/curl_api.h"

#include <mutex>

#include <fmt/format.h>

#include "app/platform/shared_library.h"

namespace qv::http::detail {

namespace {

std::string missing_sentence(const char* library, std::string_view why) {
  return fmt::format("Web requests need libcurl ({}), which could not be loaded: {}. Install the libcurl4 package.",
                     library, why);
}

}  // namespace

Result<CurlApi> load_curl(const char* library) {
  auto handle = platform::SharedLibrary::open(library);
  if (!handle) return fail(missing_sentence(library, handle.error().message));
  CurlApi api;
  platform::Symbols need(*handle);
  need("curl_global_init", api.global_init);
  need("curl_easy_strerror", api.easy_strerror);
  need("curl_easy_init", api.easy_init);
  need("curl_easy_setopt", api.easy_setopt);
  need("curl_easy_getinfo", api.easy_getinfo);
  need("curl_easy_perform", api.easy_perform);
  need("curl_easy_cleanup", api.easy_cleanup);
  need("curl_multi_init", api.multi_init);
  need("curl_multi_setopt", api.multi_setopt);
  need("curl_multi_cleanup", api.multi_cleanup);
  need("curl_multi_add_handle", api.multi_add_handle);
  need("curl_multi_remove_handle", api.multi_remove_handle);
  need("curl_multi_socket_action", api.multi_socket_action);
  need("curl_multi_info_read", api.multi_info_read);
  need("curl_slist_append", api.slist_append);
  need("curl_slist_free_all", api.slist_free_all);
  need("curl_url", api.url);
  need("curl_url_cleanup", api.url_cleanup);
  need("curl_url_set", api.url_set);
  need("curl_url_get", api.url_get);
  need("curl_free", api.free);
  // Asked once, after the whole list, so a table missing one of the names above is never handed
  // out.
  if (need.absent() != nullptr) return fail(missing_sentence(library, fmt::format("it has no {}", need.absent())));
  // A lookup through the handle searches libcurl's own dependencies, so this is its OpenSSL.
  handle->resolve("SSL_CTX_get_cert_store", api.ssl_ctx_cert_store);
  // The cert store lookup goes unchecked: its pointer may stay null, so test it before calling.
  return api;
}

Result<const CurlApi*> curl() {
  static std::once_flag once;
  static Result<CurlApi> loaded;
  // A failed load also uses up the flag, so it is not tried again in this process.
  std::call_once(once, [] {
    loaded = load_curl(kCurlLibrary);
    if (!loaded) return;
    // The new sentence is built while the table still exists; the assignment then drops the table,
    // so nobody gets a libcurl whose setup failed.
    if (CURLcode rc = loaded->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      loaded = fail(missing_sentence(kCurlLibrary, loaded->easy_strerror(rc)));
  });
  if (!loaded) return loaded.error();
  return &*loaded;
}

// When loading fails both pointers stay null, so testing handle_ alone also guards api_ in the
// other methods.
CurlUrl::CurlUrl() {
  if (auto api = curl()) {
    api_ = *api;
    handle_ = api_->url();
  }
}

CurlUrl::~CurlUrl() {
  if (handle_ != nullptr) api_->url_cleanup(handle_);
}

bool CurlUrl::set(CURLUPart part, const char* value, unsigned flags) {
  return handle_ != nullptr && api_->url_set(handle_, part, value, flags) == CURLUE_OK;
}

std::optional<std::string> CurlUrl::get(CURLUPart part, unsigned flags) const {
  if (handle_ == nullptr) return std::nullopt;
  char* p = nullptr;
  if (api_->url_get(handle_, part, &p, flags) != CURLUE_OK || p == nullptr) return std::nullopt;
  std::string out(p);
  // The string was allocated by curl, so it is copied first and then released with curl's own
  // free.
  api_->free(p);
  return out;
}

}  // namespace qv::http::detail
