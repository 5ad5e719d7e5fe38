// libcurl's multi interface on an Asio strand: curl tells us which sockets to watch and when
// its next timeout is due; Asio waits for those and hands the events back. Every curl call and
// every per-transfer field is touched only on the strand.

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "app/core/text.h"
#include "app/http/curl_api.h"
#include "app/http/http.h"
#include "app/http/messages.h"
#include "app/http/transfer.h"

namespace qv::http {

namespace {

using detail::Clock;
using detail::Completion;
using detail::CompletionFor;
using detail::parse_url;
using detail::Transfer;

// Asked for as each transfer's receive buffer, 262144 bytes; curl treats the size as a wish, not a
// promise.
constexpr long kReceiveBufferBytes = 256 * 1024;

// Asio's view of one descriptor that curl has asked to have watched. Pending waits share
// ownership, so it can outlive its entry in sockets.
struct Socket {
  explicit Socket(const asio::strand<asio::any_io_executor>& ex) : sd(ex) {}
  ~Socket() {
    // curl owns the descriptor; Asio only watches it.
    if (sd.is_open()) sd.release();
  }
  asio::posix::stream_descriptor sd;
  // The latest CURL_POLL_ bits from curl: 1 for reading, 2 for writing, 3 for both.
  int want = 0;
  // True while a read wait is outstanding, as writing is for write waits. arm uses the two to keep
  // at most one wait per direction.
  bool reading = false;
  bool writing = false;
  // Set by forget, so that a handler already queued knows the descriptor is no longer its own.
  bool gone = false;
};

}  // namespace

// Shared by the HttpClient, by work posted to the strand and, for a moment, by running handlers.
// Waits on timers and sockets hold only weak references, so an idle wait does not keep it alive. A
// transfer goes from start through begin_hop, perhaps several times by way of redirect, and ends
// in finish.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::any_io_executor ex, HttpClientOptions opts);
  ~Impl();

  // Loads libcurl and sets up the multi handle, once, on the strand; the first request pays.
  Result<void> ready();
  void start(const std::shared_ptr<Transfer>& t);
  // Creates the curl handle for the address in t.request and adds it to the multi handle. It does
  // not touch transfers; the caller must enter the new t.easy there.
  Result<void> begin_hop(Transfer& t);
  // Ends a transfer, whether it succeeded, failed or was cancelled, and hands over the result.
  // Calls after the first do nothing.
  void finish(const std::shared_ptr<Transfer>& t, HttpResult result);
  void reject(const std::shared_ptr<Transfer>& t, HttpFailure kind, std::string sentence) {
    finish(t, HttpResult(kind, qv::fail(std::move(sentence))));
  }
  void shutdown();

  void on_done(const std::shared_ptr<Transfer>& t, CURLcode code);
  void redirect(const std::shared_ptr<Transfer>& t);
  void arm_deadline(const std::shared_ptr<Transfer>& t);
  void check_deadline(const std::shared_ptr<Transfer>& t);

  void act(curl_socket_t fd, int mask);
  void drain_messages();
  void watch(curl_socket_t fd, int what);
  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& sock);
  void forget(curl_socket_t fd);
  void set_timer(long timeout_ms);

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int timer_callback(CURLM*, long timeout_ms, void* userp);
  static CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* userp);

  asio::strand<asio::any_io_executor> strand;
  HttpClientOptions options;
  struct Proxy {
    std::string url;    // as curl gets it, credentials included
    std::string shown;  // as the user wrote it, without user name and password
  };
  std::optional<Proxy> https_proxy;
  std::optional<Proxy> http_proxy;
  std::string bypass;
  const detail::CurlApi* api = nullptr;  // set by `ready`
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  curl_slist* connect_to = nullptr;
  curl_slist* resolve = nullptr;
  // One reference each, released in the destructor.
  std::vector<X509*> anchors;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  // Keeps each running transfer alive while curl holds plain pointers into it. The key changes on
  // a redirect, because every hop has a new handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  // Once set, start refuses new requests.
  bool shut = false;
};

namespace {

// Empty text means no extra anchors. Text without a readable certificate throws, so a mistake in
// the setting shows when the client is built and not as a failed handshake later.
std::vector<X509*> parse_anchors(const std::string& pem) {
  std::vector<X509*> out;
  if (pem.empty()) return out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
  BIO_free(bio);
  // The loop ends on a failed read, which leaves an entry in OpenSSL's error queue for this
  // thread.
  ERR_clear_error();
  if (out.empty()) throw std::invalid_argument("HttpTestSeam::extra_trust_pem holds no PEM certificate");
  return out;
}

}  // namespace

HttpClient::Impl::Impl(asio::any_io_executor ex, HttpClientOptions opts)
    : strand(asio::make_strand(ex)), options(std::move(opts)), timer(strand) {
  // Reads the member, since opts has been moved from by now.
  anchors = parse_anchors(options.test.extra_trust_pem);
}

// multi is the mark of a finished set-up. Any failure returns with it still null, so the next
// request tries again from the top.
Result<void> HttpClient::Impl::ready() {
  if (multi) return ok();
  auto loaded = detail::curl();
  if (!loaded) return std::move(loaded).error();
  api = *loaded;
  // A set-up that failed half-way left lists behind: start over.
  api->slist_free_all(connect_to);
  api->slist_free_all(resolve);
  connect_to = resolve = nullptr;
  const std::optional<platform::SystemProxy>& proxy = options.proxy ? options.proxy : platform::system_proxy();
  // With pins in place no proxy is used: a proxy would look up the host by itself and the pinned
  // address would not count.
  if (proxy && options.pins.empty()) {
    // An address curl cannot use is left out: those requests go direct.
    auto choose = [](const std::optional<std::string>& address) -> std::optional<Proxy> {
      if (!address) return std::nullopt;
      auto url = detail::usable_proxy_url(*address);
      if (!url) return std::nullopt;
      return Proxy{*url, platform::redact_proxy_url(*address)};
    };
    https_proxy = choose(proxy->https_proxy_url);
    http_proxy = choose(proxy->http_proxy_url);
    bypass = proxy->bypass;
  }
  // Colons separate the fields of an entry, so an IPv6 address needs brackets. Host example.com,
  // port 443, address ::1 and to_port 8443 give "example.com:443:[::1]:8443"; a to_port of 0 would
  // repeat 443.
  auto bracketed = [](const std::string& a) { return a.find(':') != std::string::npos ? "[" + a + "]" : a; };
  for (const auto& c : options.test.connect_to) {
    std::string entry =
        fmt::format("{}:{}:{}:{}", bracketed(c.host), c.port, bracketed(c.address), c.to_port ? c.to_port : c.port);
    connect_to = api->slist_append(connect_to, entry.c_str());
  }
  for (const auto& pin : options.pins) {
    auto entry = detail::pin_entry(pin);
    if (!entry) continue;
    // A reference, because appending to an empty list returns a new head that must be stored back
    // in the member.
    curl_slist*& list = entry->connect_to ? connect_to : resolve;
    list = api->slist_append(list, entry->text.c_str());
  }
  multi = api->multi_init();
  if (!multi) return qv::fail("Web requests could not be set up (curl_multi_init failed).");
  api->multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
  // A plain pointer to this object, which holds because the destructor cleans up the multi handle
  // before the object is gone.
  api->multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  api->multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
  api->multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  return ok();
}

HttpClient::Impl::~Impl() {
  // Certificate stores hold references of their own, so this may come before the connections are
  // closed.
  for (X509* c : anchors) X509_free(c);
  // Without api no curl object was ever created.
  if (!api) return;
  for (auto& [easy, t] : transfers) {
    // A handle must leave the multi handle before it is freed, and its header list may go only
    // after the handle that points to it.
    api->multi_remove_handle(multi, easy);
    api->easy_cleanup(easy);
    t->easy = nullptr;
    api->slist_free_all(t->header_list);
    t->header_list = nullptr;
  }
  transfers.clear();
  // Closing the cached connections may still call the socket callback, which needs `sockets`.
  api->multi_cleanup(multi);
  sockets.clear();
  api->slist_free_all(connect_to);
  api->slist_free_all(resolve);
}

// Runs on the strand. On return the transfer is either done, with its result delivered, or has an
// easy handle that send enters in transfers. All checks on the request come before a handle is
// made, so refusing it has little to undo.
void HttpClient::Impl::start(const std::shared_ptr<Transfer>& t) {
  if (shut) return reject(t, HttpFailure::cancelled, detail::cancelled_sentence("the server"));
  if (auto r = ready(); !r) return reject(t, HttpFailure::unavailable, r.error().message);
  auto url = parse_url(t->request.url);
  if (!url) return reject(t, HttpFailure::invalid_request, std::string(detail::kInvalidUrlSentence));
  if (!detail::valid_method(t->request.method))
    return reject(t, HttpFailure::invalid_request, std::string(detail::kInvalidMethodSentence));
  for (const auto& h : t->request.headers)
    if (!detail::valid_header(h)) return reject(t, HttpFailure::invalid_request, std::string(detail::kInvalidHeaderSentence));
  t->url = *url;
  // Worked out once from the request as the caller gave it; redirect changes the request but does
  // not come back here.
  t->credentials = carries_credentials(t->request, t->url);
  t->clock = options.test.clock;
  // The base for total_timeout. It is not reset on a redirect, so the limit covers the whole
  // chain.
  t->started = t->now();
  if (auto r = begin_hop(*t); !r) return reject(t, HttpFailure::other, r.error().message);
  // Called once per transfer; from then on check_deadline keeps it going, across redirects too.
  arm_deadline(t);
}

Result<void> HttpClient::Impl::begin_hop(Transfer& t) {
  const HttpRequest& req = t.request;
  // Everything that belongs to a single hop is reset, so nothing of a redirect's answer shows in
  // the next one. started, redirects and credentials belong to the whole transfer and stay.
  t.response = HttpResponse{};
  t.response.url = req.url;
  t.head_complete = false;
  t.will_follow = false;
  t.redirect_to.clear();
  t.last_up = t.last_down = 0;
  t.body_bytes = 0;
  t.last_activity = t.now();
  t.error_buffer[0] = '\0';

  CURL* e = api->easy_init();
  if (!e) return qv::fail(fmt::format("The request to {} could not be prepared.", t.url.host));
  t.easy = e;
  // curl gets the address of the transfer here and for the callbacks below, so the Transfer must
  // outlive the handle.
  api->easy_setopt(e, CURLOPT_PRIVATE, &t);
  api->easy_setopt(e, CURLOPT_URL, req.url.c_str());
  api->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  api->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer ended while its host name still resolves leaves the look-up's thread to finish
  // on its own rather than waiting for it: a cancel or a stop never waits out a name server.
  api->easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  // libcurl's default since 7.50.2, stated so an older library sends requests at once too.
  api->easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  // accept_any_certificate covers the server's certificate only; an HTTPS proxy's certificate is
  // checked in either case. The value 2 asks for the host name to match as well.
  api->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options.accept_any_certificate ? 0L : 1L);
  api->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options.accept_any_certificate ? 0L : 2L);
  api->easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  api->easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  api->easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  api->easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  api->easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  api->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  api->easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::header_callback);
  api->easy_setopt(e, CURLOPT_HEADERDATA, &t);
  api->easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::write_callback);
  api->easy_setopt(e, CURLOPT_WRITEDATA, &t);
  api->easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &detail::progress_callback);
  api->easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Progress reports are off by default, and progress_callback would not be called without this.
  api->easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (req.http1_only) api->easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Always set both, so curl never falls back to its own reading of the environment.
  const std::optional<Proxy>& proxy = t.url.scheme == "https" ? https_proxy : http_proxy;
  api->easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
  api->easy_setopt(e, CURLOPT_NOPROXY, bypass.c_str());
  api->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Kept for failure sentences, so they name the proxy without its user name and password.
  t.proxy_shown = proxy ? std::optional<std::string>(proxy->shown) : std::nullopt;

  // Both lists are shared by all transfers and not copied by curl. They stay valid because ready
  // rebuilds them only while there is no multi handle, and the destructor frees them last.
  if (connect_to) api->easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  if (resolve) api->easy_setopt(e, CURLOPT_RESOLVE, resolve);
  if (!anchors.empty()) {
    // With caching off, curl builds a certificate store for each connection, so the anchors are
    // not added to one that other connections share.
    api->easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    api->easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::ssl_ctx_callback);
    api->easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }

  const std::string& method = req.method;
  // curl reads the body from here while the transfer runs; the request holds it till then.
  const std::string& body = req.shared_body ? *req.shared_body : req.body;
  // POST, PUT and PATCH count as having a body even when it is empty, so the server is told a
  // length of 0.
  bool has_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    api->easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // Any method with a body is sent by curl's POST path, and CUSTOMREQUEST then changes only the
    // word in the request line. A DELETE with a body takes this branch; one without takes the
    // last.
    api->easy_setopt(e, CURLOPT_POST, 1L);
    api->easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    // Without a size curl would measure the body as a C string and stop at the first zero byte.
    api->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") api->easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    api->easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // On a redirect this is the previous hop's list, whose handle redirect has already freed.
  api->slist_free_all(t.header_list);
  t.header_list = nullptr;
  bool has_type = false, has_expect = false;
  for (const auto& h : req.headers) {
    has_type = has_type || ascii_iequals(h.name, "Content-Type");
    has_expect = has_expect || ascii_iequals(h.name, "Expect");
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = api->slist_append(t.header_list, line.c_str());
  }
  // Keep curl's own defaults out of what the caller asked for.
  if (has_body && !has_type) t.header_list = api->slist_append(t.header_list, "Content-Type:");
  // A name with a colon and nothing after it removes the header. Otherwise curl may add "Expect:
  // 100-continue" to a larger body and wait for the server's go-ahead.
  if (!has_expect) t.header_list = api->slist_append(t.header_list, "Expect:");
  api->easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  // Adding the handle does not wait for the network. curl asks for a timeout through
  // timer_callback, and its expiry runs act, which gets the transfer moving.
  if (api->multi_add_handle(multi, e) != CURLM_OK) {
    api->easy_cleanup(e);
    // Cleared so that finish, which the caller reaches through reject, does not free the handle
    // again.
    t.easy = nullptr;
    return qv::fail(fmt::format("The request to {} could not be started.", t.url.host));
  }
  return ok();
}

void HttpClient::Impl::finish(const std::shared_ptr<Transfer>& t, HttpResult result) {
  // A cancel, a deadline and curl's own completion can each arrive here; the first one wins.
  if (t->done) return;
  t->done = true;
  if (t->easy) {
    // t must not be a reference to the entry erased here, or it would dangle for the rest of the
    // function. Callers pass a shared pointer of their own.
    transfers.erase(t->easy);
    api->multi_remove_handle(multi, t->easy);
    api->easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  // A request refused before libcurl was loaded has nothing of curl's to free.
  if (api != nullptr) api->slist_free_all(t->header_list);
  t->header_list = nullptr;
  t->deadline.cancel();
  // Moved out first, so the transfer no longer holds the caller's handler when it is completed.
  if (auto completion = std::move(t->completion)) completion->complete(t->callback_exception, std::move(result));
}

void HttpClient::Impl::shutdown() {
  // Set first, so requests whose start is still queued on the strand are refused when their turn
  // comes.
  shut = true;
  // A copy, because each reject erases from transfers and would upset a loop over the map.
  std::vector<std::shared_ptr<Transfer>> running;
  for (auto& [easy, t] : transfers) running.push_back(t);
  for (auto& t : running) reject(t, HttpFailure::cancelled, detail::cancelled_sentence(t->url.host));
  timer.cancel();
}

void HttpClient::Impl::on_done(const std::shared_ptr<Transfer>& t, CURLcode code) {
  // A failure noted on our side comes first: curl's code would only say that a callback ended the
  // transfer.
  if (t->local_failure) return reject(t, t->local_failure->kind, std::move(t->local_failure->sentence));
  if (code != CURLE_OK) {
    long connect_code = 0;
    // Must be read before reject, which frees the handle.
    api->easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    auto text = detail::describe_curl_failure(code, t->url.host, t->proxy_shown, connect_code, t->error_buffer,
                                              t->request.connect_timeout);
    return reject(t, text.kind, std::move(text.sentence));
  }
  // A transfer can end well before its head was handed on, so that is done now. When deliver_head
  // returns false it must have set local_failure, which is read at once.
  if (!t->head_complete && !deliver_head(*t))
    return reject(t, t->local_failure->kind, std::move(t->local_failure->sentence));
  if (t->will_follow) return redirect(t);
  finish(t, HttpResult(std::move(t->response)));
}

void HttpClient::Impl::redirect(const std::shared_ptr<Transfer>& t) {
  std::string next = std::move(t->redirect_to);
  auto parsed = parse_url(next);
  // Copied out now, because begin_hop replaces the response.
  int status = t->response.status;

  // The old handle goes completely before the next one is made, as both would point into the same
  // Transfer.
  transfers.erase(t->easy);
  api->multi_remove_handle(multi, t->easy);
  api->easy_cleanup(t->easy);
  t->easy = nullptr;

  HttpRequest& req = t->request;
  // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. So a PUT
  // answered with 303 becomes a GET, but with 302 it is sent again as a PUT with its body, as it
  // is after 307 or 308.
  bool to_get = status == 303 ? req.method != "HEAD" : (status == 301 || status == 302) && req.method == "POST";
  if (to_get) {
    req.method = "GET";
    req.body.clear();
    // begin_hop prefers shared_body to body, so clearing only body would still send the old one.
    req.shared_body.reset();
    // These headers describe the body that was just dropped.
    std::erase_if(req.headers, [](const HttpHeader& h) {
      return ascii_iequals(h.name, "Content-Type") || ascii_iequals(h.name, "Content-Length");
    });
  }
  req.url = std::move(next);
  t->url = *parsed;
  ++t->redirects;
  if (auto r = begin_hop(*t); !r) return reject(t, HttpFailure::other, r.error().message);
  // The new handle needs its own entry, or drain_messages would not find the transfer when it
  // completes.
  transfers.emplace(t->easy, t);
}

// Waits for whichever limit falls due first; a limit of 0 is off, and with both off there is no
// wait. With a start at 0 s, a total of 60 s, an idle limit of 10 s and the last activity at 5 s,
// it wakes at 15 s.
void HttpClient::Impl::arm_deadline(const std::shared_ptr<Transfer>& t) {
  const HttpRequest& req = t->request;
  auto next = Clock::time_point::max();
  if (req.total_timeout.count() > 0) next = std::min(next, t->started + req.total_timeout);
  if (req.idle_timeout.count() > 0) next = std::min(next, t->last_activity + req.idle_timeout);
  if (next == Clock::time_point::max()) return;
  if (t->clock != nullptr) {
    // A clock's sleep cannot be cancelled: a request that ended meanwhile is let go by the check.
    auto wait = [](const TimeSource* clock, std::chrono::nanoseconds d, std::weak_ptr<Impl> self,
                   std::weak_ptr<Transfer> weak) -> Task<void> {
      co_await clock->sleep(d);
      auto impl = self.lock();
      if (!impl) co_return;
      asio::post(impl->strand, [self, weak] {
        auto i = self.lock();
        auto transfer = weak.lock();
        if (i && transfer) i->check_deadline(transfer);
      });
    };
    // A limit that has already passed gives a wait of zero, not a negative one.
    auto d = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(next - t->now()));
    // The coroutine gets its values as parameters, which it keeps in its own frame; captures would
    // be gone with the lambda when this block ends. The client and the transfer are passed as weak
    // references, so a long sleep holds neither.
    asio::co_spawn(strand, wait(t->clock, d, weak_from_this(), t), asio::detached);
    return;
  }
  t->deadline.expires_at(next);
  t->deadline.async_wait([self = weak_from_this(), weak = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
    // Set when finish cancelled the wait.
    if (ec) return;
    auto impl = self.lock();
    auto transfer = weak.lock();
    if (impl && transfer) impl->check_deadline(transfer);
  });
}

// Activity does not move the timer, so waking up is no proof that a limit has passed. If the wait
// was for 15 s but bytes came at 12 s, an idle limit of 10 s is not due and the next wait runs to
// 22 s. The total is tested first, so it names the failure when both have passed.
void HttpClient::Impl::check_deadline(const std::shared_ptr<Transfer>& t) {
  if (t->done) return;
  const HttpRequest& req = t->request;
  auto now = t->now();
  if (req.total_timeout.count() > 0 && now >= t->started + req.total_timeout)
    return reject(t, HttpFailure::timeout, detail::timeout_sentence(t->url.host, req.total_timeout));
  if (req.idle_timeout.count() > 0 && now >= t->last_activity + req.idle_timeout)
    return reject(t, HttpFailure::idle_timeout, detail::idle_sentence(t->url.host, req.idle_timeout));
  arm_deadline(t);
}

// The one way events reach curl: a ready descriptor with its direction, or CURL_SOCKET_TIMEOUT
// with no mask when the timer fires. Transfers may complete during the call, so the messages are
// collected straight after.
void HttpClient::Impl::act(curl_socket_t fd, int mask) {
  int running = 0;
  api->multi_socket_action(multi, fd, mask, &running);
  drain_messages();
}

void HttpClient::Impl::drain_messages() {
  // Copied out before anything is handled, because a message is no longer valid once its handle is
  // removed, and on_done removes handles.
  std::vector<std::pair<CURL*, CURLcode>> finished;
  int left = 0;
  while (CURLMsg* msg = api->multi_info_read(multi, &left))
    if (msg->msg == CURLMSG_DONE) finished.emplace_back(msg->easy_handle, msg->data.result);
  for (auto [easy, code] : finished) {
    auto it = transfers.find(easy);
    // The transfer may have ended in some other way since its message was read.
    if (it == transfers.end()) continue;
    // A copy of the pointer, not a reference: finish and redirect erase this map entry while still
    // using the transfer.
    auto t = it->second;
    on_done(t, code);
  }
}

// curl's request to watch a descriptor, change what it is watched for, or drop it. The first
// request for a descriptor creates its Socket on the strand, so its handlers run there too.
void HttpClient::Impl::watch(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) return forget(fd);
  auto& sock = sockets[fd];
  if (!sock) {
    sock = std::make_shared<Socket>(strand);
    boost::system::error_code ec;
    sock->sd.assign(fd, ec);
    if (ec) {
      sockets.erase(fd);
      return;
    }
  }
  // A wait already outstanding is left alone; its handler reads want when it wakes.
  sock->want = what;
  arm(fd, sock);
}

// Asio's waits fire once, so each handler arms the next. A direction is waited on only if curl
// wants it and no wait is pending, which makes repeated calls harmless. If want drops from 3 to 1
// while a write wait is pending, that wait wakes, finds its bit unset and does not tell curl.
void HttpClient::Impl::arm(curl_socket_t fd, const std::shared_ptr<Socket>& sock) {
  auto wait = [this, fd, sock](asio::posix::descriptor_base::wait_type type, int flag, bool Socket::*pending) {
    if (!(sock->want & flag) || (*sock).*pending) return;
    (*sock).*pending = true;
    sock->sd.async_wait(type, [self = weak_from_this(), fd, sock, flag, pending](boost::system::error_code ec) {
      (*sock).*pending = false;
      if (ec || sock->gone || !(sock->want & flag)) return;
      auto impl = self.lock();
      if (!impl) return;
      impl->act(fd, flag == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      // act can lead curl back into watch or forget, so the descriptor may have been given up in
      // the meantime, or already armed again.
      if (!sock->gone) impl->arm(fd, sock);
    });
  };
  wait(asio::posix::descriptor_base::wait_read, CURL_POLL_IN, &Socket::reading);
  wait(asio::posix::descriptor_base::wait_write, CURL_POLL_OUT, &Socket::writing);
}

// Gives the descriptor back without closing it, since curl does that. The system may then reuse
// its number: a new Socket takes the map entry, while late handlers of the old one see gone and
// stop.
void HttpClient::Impl::forget(curl_socket_t fd) {
  auto it = sockets.find(fd);
  if (it == sockets.end()) return;
  it->second->gone = true;
  if (it->second->sd.is_open()) it->second->sd.release();
  sockets.erase(it);
}

void HttpClient::Impl::set_timer(long timeout_ms) {
  // A negative value is curl's way of saying that it needs no timeout now.
  if (timeout_ms < 0) {
    timer.cancel();
    return;
  }
  // Never call back into curl from inside its own callback: the wait always goes through Asio.
  timer.expires_after(std::chrono::milliseconds(timeout_ms));
  // Setting a new expiry cancelled the earlier wait, whose handler returns on its error code. So
  // at most one timeout is live, the latest curl asked for.
  timer.async_wait([self = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto impl = self.lock()) impl->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

int HttpClient::Impl::socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  static_cast<Impl*>(userp)->watch(fd, what);
  // Zero means success; -1 would make curl fail the multi handle's transfers.
  return 0;
}

int HttpClient::Impl::timer_callback(CURLM*, long timeout_ms, void* userp) {
  static_cast<Impl*>(userp)->set_timer(timeout_ms);
  return 0;
}

CURLcode HttpClient::Impl::ssl_ctx_callback(CURL*, void* ssl_ctx, void* userp) {
  auto* impl = static_cast<Impl*>(userp);
  // Failing here ends the connection attempt; going on would leave out the extra anchors without a
  // word.
  if (!impl->api->ssl_ctx_cert_store) return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = impl->api->ssl_ctx_cert_store(static_cast<const SSL_CTX*>(ssl_ctx));
  // The store takes its own reference to each certificate, so the ones in anchors stay ours to
  // free.
  for (X509* cert : impl->anchors) X509_STORE_add_cert(store, cert);
  ERR_clear_error();
  return CURLE_OK;
}

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() {
  // Copied first, because impl_ is moved into the posted work. The destructor may run on any
  // thread and does not wait: running requests are cancelled later, on the strand, and the
  // executor has to keep running for that to happen.
  auto strand = impl_->strand;
  asio::post(strand, [impl = std::move(impl_)] { impl->shutdown(); });
}

Task<HttpResult> HttpClient::send(HttpRequest request) {
  // Named, not a temporary inside the co_await: g++ 12 mishandles the lifetime of the latter.
  // The strand gets the only lasting reference, so the client's last owner lets go there.
  auto initiation = [impl = impl_](auto handler, HttpRequest req) mutable {
    auto t = std::make_shared<Transfer>(impl->strand, std::move(req));
    // Must be read before the handler is moved into the completion below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The slot holds weak references only, so it keeps neither client nor request alive. A
      // cancel may come from another thread, so it is posted to the strand; if the request has
      // ended by then, finish ignores it.
      slot.assign([weak_impl = std::weak_ptr<Impl>(impl), weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        auto i = weak_impl.lock();
        if (!i) return;
        asio::post(i->strand, [i, weak] {
          auto transfer = weak.lock();
          if (!transfer) return;
          // The host is empty until start has parsed the address.
          std::string host = transfer->url.host.empty() ? "the server" : transfer->url.host;
          i->reject(transfer, HttpFailure::cancelled, detail::cancelled_sentence(host));
        });
      });
    }
    t->completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler), impl->strand.get_inner_executor());
    // Taken before impl is moved into the posted work.
    auto strand = impl->strand;
    asio::post(strand, [impl = std::move(impl), t] {
      impl->start(t);
      // start refuses a bad request by finishing it, which leaves no handle to enter. Otherwise
      // the entry is made in the same turn on the strand, before a timer or socket handler can run
      // and look for it.
      if (!t->done) impl->transfers.emplace(t->easy, t);
    });
  };
  HttpResult result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpResult)>(
      std::move(initiation), asio::use_awaitable, std::move(request));
  co_return result;
}
}  // namespace qv::http
