#pragma once
// The request paths the request code takes from the sign-in side of this area: a sign-in
// account's own chat request and live model list, and the opencode gateway's Responses
// wire. `commands/` implements them over the program's accounts and transport; a test
// passes its own. A null port gives the answer stated where it is held.
//
// Thread safety: many turns call a port at once; an implementation guards its own state.

#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::providers {

struct ModelEntry;
struct ResolvedEngine;

// The sign-in accounts' own request paths.
class AccountRequests {
 public:
  virtual ~AccountRequests() = default;
  // One chat request (an OpenAI-style body) through the account `account_id` (the key name
  // without its "account:" prefix); the reply in the same form.
  virtual Task<Result<OrderedJson>> request(std::string account_id, OrderedJson body) const = 0;
  // The account's live model list; none: the built-in list.
  virtual Task<std::optional<std::vector<ModelEntry>>> models(std::string provider) const = 0;
};

// The opencode gateway, which answers API-key engines through the Responses wire.
class GatewayRequests {
 public:
  virtual ~GatewayRequests() = default;
  virtual Task<Result<OrderedJson>> request(const ResolvedEngine& engine, std::string key, OrderedJson body) const = 0;
};

}  // namespace qv::providers
