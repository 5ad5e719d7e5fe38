// curl's easy interface on the caller's thread. Redirects are followed here, hop by hop, so a
// caller's rule sees every address before it is visited.

#include "app/http/blocking.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "app/http/curl_api.h"
#include "app/http/messages.h"
#include "app/http/transfer.h"

namespace qv::http {

namespace {

using detail::trim_view;

// State of one request to one address. get makes a fresh Hop for each address it visits, and curl
// hands it back to on_header and on_write as their user pointer. Those callbacks can only tell
// curl to go on or to fail, so the real reason for an early end is kept here for get to read after
// the transfer.
struct Hop {
  const BlockingGet* request = nullptr;
  HttpResponse response;
  bool head_done = false;
  bool follow = false;  // a redirect: its body is dropped
  // Set when the caller's on_head or on_body returned false or threw. get tests it before curl's
  // code, which then reports only a failed write.
  bool stopped = false;
  // Holds what a caller's function threw, since an exception must not unwind through curl's C
  // frames. get rethrows it once the handle is freed.
  std::exception_ptr exception;
};

// Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404. A line with no
// space, or with no digit after it, gives 0.
int status_of(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) status = status * 10 + (line[i] - '0');
  return status;
}

// Decides what a complete head means. A redirect status counts as a redirect only with a Location
// header; without one it is an answer like any other and goes to on_head. The caller's on_head is
// not called for redirects that will be followed.
void end_head(Hop& h) {
  h.head_done = true;
  const bool redirect = detail::is_redirect_status(h.response.status) && h.response.header("Location");
  if (redirect) {
    h.follow = true;
    return;
  }
  if (!h.request->on_head) return;
  try {
    if (!h.request->on_head(h.response)) h.stopped = true;
  } catch (...) {
    h.exception = std::current_exception();
    h.stopped = true;
  }
}

// curl calls this once per header line, line ending included. The return value must be the full n
// even though the line is trimmed, because any other count makes curl end the transfer.
size_t on_header(char* data, size_t, size_t n, void* userp) {
  auto& h = *static_cast<Hop*>(userp);
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new head, so whatever an earlier one left is dropped. After "HTTP/1.1
  // 100 Continue" the real answer's status and headers begin from nothing.
  if (line.rfind("HTTP/", 0) == 0) {
    h.response.status = status_of(line);
    h.response.headers.clear();
    h.head_done = false;
    return n;
  }
  // Lines that come after the head, such as the trailers of a chunked body, are not added to the
  // headers.
  if (h.head_done) return n;
  if (line.empty()) {
    // The blank line after a 1xx head does not end the answer's head; the next status line will
    // start over.
    if (h.response.status >= 100 && h.response.status < 200) return n;
    end_head(h);
    // A redirect's body is never needed: ending here also spares waiting for a peer that
    // keeps the connection open when the body is read to the close.
    return h.stopped || h.follow ? 0 : n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  h.response.headers.push_back(
      HttpHeader{std::string(trim_view(line.substr(0, colon))), std::string(trim_view(line.substr(colon + 1)))});
  return n;
}

// Passes body bytes to on_body, or gathers them in the response if there is none. Returning n
// accepts the piece; CURL_WRITEFUNC_ERROR ends the transfer, and stopped records that the caller
// wanted it so.
size_t on_write(char* data, size_t, size_t n, void* userp) {
  auto& h = *static_cast<Hop*>(userp);
  if (!h.head_done) end_head(h);
  if (h.stopped) return CURL_WRITEFUNC_ERROR;
  if (h.follow) return n;
  if (!h.request->on_body) {
    h.response.body.append(data, n);
    return n;
  }
  try {
    if (h.request->on_body(std::string_view(data, n))) return n;
  } catch (...) {
    h.exception = std::current_exception();
  }
  h.stopped = true;
  return CURL_WRITEFUNC_ERROR;
}

}  // namespace

struct BlockingHttpClient::Impl {
  HttpClientOptions options;
  // The first two go to curl as they are. The shown pair is the redacted form, used only in
  // failure sentences.
  std::optional<std::string> https_proxy, http_proxy, https_shown, http_shown;
  std::string bypass;
  // Owned here, one reference each, and released in the destructor.
  std::vector<X509*> anchors;

  static CURLcode ssl_ctx(CURL*, void* ctx, void* userp) {
    auto* impl = static_cast<Impl*>(userp);
    auto api = detail::curl();
    if (!api.ok() || !(*api)->ssl_ctx_cert_store) return CURLE_SSL_CERTPROBLEM;
    X509_STORE* store = (*api)->ssl_ctx_cert_store(static_cast<const SSL_CTX*>(ctx));
    // The store takes a reference of its own, so a certificate stays valid for a connection's
    // context whatever happens to anchors.
    for (X509* cert : impl->anchors) X509_STORE_add_cert(store, cert);
    // OpenSSL keeps its errors in a per-thread queue; one left here could be taken for the failure
    // of a later TLS call.
    ERR_clear_error();
    return CURLE_OK;
  }

  ~Impl() {
    for (X509* c : anchors) X509_free(c);
  }
};

BlockingHttpClient::BlockingHttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const auto& pem = impl_->options.test.extra_trust_pem;
  if (!pem.empty()) {
    // The BIO reads the string in place without copying, so it is given the text held in options.
    // Reading stops at the first failure, normally the end of the text, and that failure is
    // cleared from the error queue below.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) impl_->anchors.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();
  }
  const std::optional<platform::SystemProxy>& proxy =
      impl_->options.proxy ? impl_->options.proxy : platform::system_proxy();
  if (proxy && impl_->options.pins.empty()) {
    auto usable = [](const std::optional<std::string>& a) -> std::optional<std::string> {
      return a ? detail::usable_proxy_url(*a) : std::nullopt;
    };
    impl_->https_proxy = usable(proxy->https_proxy_url);
    impl_->http_proxy = usable(proxy->http_proxy_url);
    if (impl_->https_proxy) impl_->https_shown = platform::redact_proxy_url(*proxy->https_proxy_url);
    if (impl_->http_proxy) impl_->http_shown = platform::redact_proxy_url(*proxy->http_proxy_url);
    impl_->bypass = proxy->bypass;
  }
}

BlockingHttpClient::~BlockingHttpClient() = default;
BlockingHttpClient::BlockingHttpClient(BlockingHttpClient&&) noexcept = default;
BlockingHttpClient& BlockingHttpClient::operator=(BlockingHttpClient&&) noexcept = default;

HttpResult BlockingHttpClient::get(const BlockingGet& request) const {
  auto loaded = detail::curl();
  if (!loaded) return HttpResult(HttpFailure::unavailable, std::move(loaded).error());
  const detail::CurlApi* api = *loaded;
  // Taken once, before the loop, so total_timeout covers the whole chain of redirects and not each
  // hop.
  const auto started = std::chrono::steady_clock::now();
  std::string url = request.url;
  std::size_t visited = 1;
  curl_slist* connect_to = nullptr;
  for (const auto& c : impl_->options.test.connect_to)
    connect_to = api->slist_append(
        connect_to, fmt::format("{}:{}:{}:{}", c.host, c.port, c.address, c.to_port ? c.to_port : c.port).c_str());
  curl_slist* headers = nullptr;
  if (request.read_until_close) headers = api->slist_append(headers, "Connection: close");
  // Frees both lists on every way out of get, a rethrown exception included. curl does not copy
  // them, so they are declared outside the loop and outlive each hop's handle.
  struct Lists {
    const detail::CurlApi* api;
    curl_slist* a;
    curl_slist* b;
    ~Lists() {
      api->slist_free_all(a);
      api->slist_free_all(b);
    }
  } lists{api, connect_to, headers};

  for (;;) {
    auto parsed = detail::parse_url(url);
    if (!parsed) return HttpResult(HttpFailure::invalid_request, qv::fail(std::string(detail::kInvalidUrlSentence)));
    Hop hop;
    hop.request = &request;
    hop.response.url = url;
    // curl writes here while the handle lives, so the buffer belongs to the hop. It starts empty
    // in case curl fails without adding any detail.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    CURL* e = api->easy_init();
    if (!e) return HttpResult(HttpFailure::other, qv::fail(fmt::format("The request to {} could not be prepared.", parsed->host)));
    api->easy_setopt(e, CURLOPT_URL, url.c_str());
    api->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which does not work in a program with
    // several threads.
    api->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    api->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    api->easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    api->easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request.piece_bytes));
    if (!impl_->options.user_agent.empty()) api->easy_setopt(e, CURLOPT_USERAGENT, impl_->options.user_agent.c_str());
    api->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout.count() > 0) {
      const auto left = request.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - started);
      // curl reads 0 as no limit, so a spent budget becomes 1 ms. With a total of 5000 ms and 5200
      // ms gone, left is -200 and the hop gets 1.
      api->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    }
    if (request.read_until_close) {
      // HTTP/1.1 is forced because a body that ends when the connection closes does not exist in
      // HTTP/2.
      api->easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
      api->easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      api->easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    api->easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    api->easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    api->easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    api->easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    api->easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    const bool https = parsed->scheme == "https";
    // Chosen anew for each hop, so a redirect from http to https can change the proxy.
    const auto& proxy = https ? impl_->https_proxy : impl_->http_proxy;
    api->easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    api->easy_setopt(e, CURLOPT_NOPROXY, impl_->bypass.c_str());
    // The proxy's own "200 Connection established" head is not the answer.
    api->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (connect_to) api->easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
    if (!impl_->anchors.empty()) {
      api->easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      api->easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::ssl_ctx);
      api->easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl_.get());
    }
    const CURLcode code = api->easy_perform(e);
    long connect_code = 0;
    // Has to be read before the handle is freed.
    api->easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    api->easy_cleanup(e);
    // The order of these checks matters: a thrown exception also sets stopped, and both leave curl
    // with an error code that says nothing of the cause. A redirect is ended on purpose by
    // on_header, so its error code is ignored.
    if (hop.exception) std::rethrow_exception(hop.exception);
    if (hop.stopped) return HttpResult(HttpFailure::cancelled, qv::fail(detail::cancelled_sentence(parsed->host)));
    if (code != CURLE_OK && !hop.follow) {
      const auto& shown = https ? impl_->https_shown : impl_->http_shown;
      auto text = detail::describe_curl_failure(code, parsed->host, proxy ? shown : std::nullopt, connect_code,
                                                error_buffer, request.connect_timeout);
      return HttpResult(text.kind, qv::fail(std::move(text.sentence)));
    }
    if (!hop.head_done) end_head(hop);
    if (!hop.follow) return HttpResult(std::move(hop.response));
    // Location may be relative, so it is resolved against the address just visited.
    auto next = detail::resolve_location(url, *hop.response.header("Location"));
    if (!next) return HttpResult(HttpFailure::invalid_request, qv::fail(std::string(detail::kInvalidUrlSentence)));
    if (request.redirect_rule) {
      // A rule takes the place of the built-in limit, which is tested only when no rule is set. On
      // the nth redirect visited is n, so with a limit of ten the tenth is followed and the
      // eleventh fails.
      if (auto refusal = request.redirect_rule(visited, *next)) return HttpResult(HttpFailure::other, qv::fail(*refusal));
    } else if (visited > static_cast<std::size_t>(detail::kMaxRedirects)) {
      return HttpResult(HttpFailure::other, qv::fail(fmt::format("{} redirected too many times.", parsed->host)));
    }
    ++visited;
    url = std::move(*next);
  }
}

}  // namespace qv::http
