// The public-address check of the web tools: the rules of app/http with the web services'
// resolver, loopback allowance and client options.
#include "app/http/public_address.h"
#include "app/tools/web/web.h"

namespace qv::tools::web {
namespace {

http::PublicAddressRules rules_of(const WebServices& services) {
  return http::PublicAddressRules{services.resolve, services.allow_loopback, services.client};
}

}  // namespace

Resolver system_resolver() { return http::system_resolver(); }

bool is_public_ip(std::string_view address) { return http::is_public_ip(address); }

http::Url upgrade_to_https(const http::Url& url) {
  if (url.scheme != "http") return url;
  auto upgraded = http::with_scheme(url, "https");
  return upgraded ? *upgraded : url;
}

Task<Result<PinnedTarget>> check_public_https_url(const WebServices& services, const http::Url& url) {
  const http::PublicAddressRules rules = rules_of(services);
  co_return co_await http::check_public_https_url(rules, url);
}

std::unique_ptr<http::HttpClient> pinned_client(const asio::any_io_executor& executor, const WebServices& services,
                                                const PinnedTarget& target) {
  return http::pinned_client(executor, services.client, target);
}

}  // namespace qv::tools::web
