#pragma once
// Finding an HTTP MCP server's OAuth settings by itself: its 401 challenge, its protected-
// resource metadata and its authorization server's metadata give a proposed `Config` for
// the user to review. Nothing is stored and no credential is sent; every request goes
// through the public-address check, one at a time.
//
// Thread safety: no shared state.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/connectors/connector_oauth.h"
#include "app/connectors/oauth_tokens.h"
#include "app/core/result.h"
#include "app/http/url.h"

namespace qv::connectors::oauth {

// The parameters of every Bearer challenge in the `WWW-Authenticate` values of one answer,
// names lower-cased; the sentence of the first fault otherwise.
Result<std::map<std::string, std::string>> bearer_parameters(const std::vector<std::string>& challenges);

// Where the protected-resource metadata of `endpoint` may be, in the order to try.
std::vector<std::string> resource_metadata_candidates(const http::Url& endpoint);
// Where an issuer's authorization server metadata may be, in the order to try.
std::vector<std::string> authorization_metadata_candidates(const http::Url& issuer);
// Same origin, and the endpoint's path is the resource's or below it at a "/".
bool resource_covers(const http::Url& resource, const http::Url& endpoint);
// "none", "basic" or "body" from `token_endpoint_auth_methods_supported`.
Result<std::string> choose_token_auth(const OrderedJson& metadata);

// The proposed settings of the MCP server at `endpoint`; `issuer` picks one of several
// authorization servers (empty or none: there must be exactly one).
Task<Result<Config>> discover_mcp_oauth(std::string endpoint, std::optional<std::string> issuer,
                                        OAuthNetwork network);

}  // namespace qv::connectors::oauth
