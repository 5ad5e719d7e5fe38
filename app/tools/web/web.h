#pragma once
// The web tools: `web_search` (the provider's hosted search, the companion browser, then
// the DuckDuckGo HTML endpoint), the public read of `web_fetch` (public HTTPS only, checked
// before and after every redirect, with the browser and provider fallbacks) and its
// authenticated form over a vault credential. Every answer is compact JSON marked
// untrusted; every failure is a sentence the tool stage turns into {"error": text}.
//
// Thread safety: the operations may run at once from many turns. `WebServices` is filled
// before the first call and only read afterwards; `HostedFailures` has its own lock, each
// port its own.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/runtime.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/core/shared_json.h"
#include "app/http/http.h"
#include "app/http/public_address.h"
#include "app/http/url.h"
#include "app/tools/web/ports.h"

namespace qv::providers {
struct ResolvedEngine;
}

namespace qv::tools::web {

// A host name's addresses as IP literals.
using Resolver = http::Resolver;
// The system resolver.
Resolver system_resolver();

// Hosts of the outside services; tests point them at loopback peers.
struct WebEndpoints {
  std::string duckduckgo = "https://duckduckgo.com";            // the start page "/"
  std::string duckduckgo_html = "https://html.duckduckgo.com";  // "/html/"
  std::string deepseek = "https://api.deepseek.com";           // "/v1/tools/search"
  std::string kimi = "https://api.kimi.com";                   // "/coding/v1/search"
  std::string openai_account = "https://api.openai.com/v1";
  std::string xai_account = "https://api.x.ai/v1";
  std::string meta_account = "https://api.llama.com/v1";
};

// Per-engine failure counts of the hosted road, keyed "{provider}|{base URL}|{model}".
// Kept for the life of the process, never written to disk.
class HostedFailures {
 public:
  std::uint8_t count(const providers::ResolvedEngine& engine) const;
  // Saturates at 255.
  void add(const providers::ResolvedEngine& engine, std::uint8_t penalty);
  void clear(const providers::ResolvedEngine& engine);

 private:
  mutable qv::Mutex mutex_;
  std::map<std::string, std::uint8_t, std::less<>> counts_ GUARDED_BY(mutex_);
};

struct WebServices {
  Resolver resolve;                    // empty: the system resolver
  http::HttpClientOptions client;      // base of every client (proxy, test seam)
  bool allow_loopback = false;         // tests only: loopback addresses pass the public check
  WebEndpoints endpoints;
  std::shared_ptr<const EngineKeys> keys;          // null: no engine has a key
  std::shared_ptr<const AccountTokens> accounts;   // null: no sign-in is kept
  std::shared_ptr<const BrowserReader> browser;    // null: no companion browser
  std::shared_ptr<const VaultAccess> vault;        // null: no vault
  // Runs the vault's `find_item` (the vault file waits on the disk) on its blocking pool;
  // null: in place.
  AsyncRuntime* runtime = nullptr;
  const LogSink* log = &app_log();
  const TimeSource* time = &system_time();  // the search answer's local "today"
  std::shared_ptr<HostedFailures> failures = std::make_shared<HostedFailures>();
  std::chrono::milliseconds browser_read_pause{1'500};
  std::chrono::milliseconds search_retry_pause{500};
};

// `web_search` and `web_fetch`, in that order.
std::vector<SharedJson> web_tool_definitions();

// One `web_search` call: the answer text, or the sentence that ends the call.
Task<Result<std::string>> run_web_search(const WebServices& services, const OrderedJson& arguments,
                                         const providers::ResolvedEngine* engine);

// The public read of one `web_fetch` call with the method already parsed.
Task<Result<std::string>> fetch_public_page(const WebServices& services, const OrderedJson& arguments,
                                            const providers::ResolvedEngine* engine, std::string method);

// One `web_fetch` call with a vault credential. The answer text, or the sentence.
Task<Result<std::string>> run_authenticated_request(const WebServices& services, const OrderedJson& arguments,
                                                    std::string method);

// ---- The public-address check ----

// IP literals only; false for anything that is not one.
bool is_public_ip(std::string_view address);

// A host and the public addresses it resolved to; a client made from it reaches only those.
using PinnedTarget = http::PinnedTarget;
Task<Result<PinnedTarget>> check_public_https_url(const WebServices& services, const http::Url& url);
// A client that resolves the target's host only to its checked addresses, connects without
// a proxy and follows no redirect.
std::unique_ptr<http::HttpClient> pinned_client(const asio::any_io_executor& executor, const WebServices& services,
                                                const PinnedTarget& target);

// The same address over https when it was http.
http::Url upgrade_to_https(const http::Url& url);

}  // namespace qv::tools::web
