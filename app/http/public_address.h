#pragma once
// The public-address check of outside reads: a public HTTPS address without embedded
// credentials whose host resolves only to public addresses, and a client that reaches that
// host at exactly those addresses, directly, without following redirects.
//
// Thread safety: the check and the client builder are pure apart from the resolver they are
// given; `PublicAddressRules` is filled before the first call and only read afterwards.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::http {

// A host name's addresses as IP literals.
using Resolver = std::function<Task<Result<std::vector<std::string>>>(std::string host, int port)>;
// The system resolver.
Resolver system_resolver();

struct PublicAddressRules {
  Resolver resolve;             // empty: the system resolver
  bool allow_loopback = false;  // tests only: loopback addresses pass
  HttpClientOptions client;     // base of every client made for a checked target
};

// IP literals only; false for anything that is not one.
bool is_public_ip(std::string_view address);

// A host and the public addresses it resolved to; a client made from it reaches only those.
struct PinnedTarget {
  Url url;
  std::vector<std::string> addresses;
};

// Refuses with "Only public HTTPS pages without embedded credentials can be read.", "Web URL
// has no host.", "Local and private web addresses cannot be read." or "Could not resolve web
// host: {}".
Task<Result<PinnedTarget>> check_public_https_url(const PublicAddressRules& rules, const Url& url);

// A client that resolves the target's host only to its checked addresses, connects without a
// proxy (which would resolve the name itself) and follows no redirect.
std::unique_ptr<HttpClient> pinned_client(const asio::any_io_executor& executor, const HttpClientOptions& base,
                                          const PinnedTarget& target);

}  // namespace qv::http
