#pragma once
// Microsoft Graph for a `msgraph-webhook` connection: the watched resource, the app's token
// (client credentials, fetched fresh for every caller) and one Graph call with the sentences
// a person reads when it fails.
//
// Thread safety: nothing is shared.

#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::msgraph {

inline constexpr std::string_view kGraphBase = "https://graph.microsoft.com/v1.0";
inline constexpr std::string_view kGraphScope = "https://graph.microsoft.com/.default";

// A Graph path trimmed and without its leading "/"; none when empty or when it holds "://",
// "..", "#", "\", white space, or "?" where no query is allowed.
std::optional<std::string> graph_resource_path(std::string_view text, bool query_allowed);
// The `resource` setting as "/" and its checked path.
Result<std::string> graph_resource(const ChannelSettings& settings);

Task<Result<std::string>> graph_app_token(ChannelSettings settings, http::HttpClientOptions options);
// The answer's JSON (null when it is not JSON) on a 2xx status.
Task<Result<Json>> graph_request(std::string method, std::string url, std::string token, std::optional<Json> body,
                                 http::HttpClientOptions options);
// The same with the body as JSON text, so an ordered body keeps its key order on the wire.
Task<Result<Json>> graph_request_text(std::string method, std::string url, std::string token,
                                      std::optional<std::string> body, http::HttpClientOptions options);

}  // namespace qv::channels::msgraph
