#pragma once
// What the channels served on the inbound server share around one request: opening the
// connection's route with its address, reading requests (headers, bearer tokens, paths,
// JSON bodies) and answering with JSON.
//
// Thread safety: plain functions; the route registration goes through the ingress
// server, which keeps its own locks.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/channels/ingress/routes.h"
#include "app/channels/runner/frame.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/text.h"

namespace qv::channels {

// A registered route and the connection's address ("{base}/hooks/{id}/{secret}").
struct OpenRoute {
  std::unique_ptr<IngressQueue> queue;
  std::string endpoint;
};

// Registers the connection's route, its bodies bounded by `max_body`, then computes its
// address from `endpoint_settings`; a failed address takes the route off again. The store
// and the secrets are read on the blocking pool; the arguments must outlive the wait.
Task<Result<OpenRoute>> open_ingress_route(ChannelsState& state, std::string_view connection_id, bool lan,
                                           const ChannelSettings& endpoint_settings,
                                           std::size_t max_body = INGRESS_MAX_BODY_BYTES);

// Shows "Listening" (or `status`), records the shown address and logs `listening_log`.
void announce_listening(ChannelsState& state, std::string_view connection_id, std::string shown_address,
                        std::string_view status, std::string_view listening_log);

// A request body read as JSON under the program's depth limit, in time linear in its size
// and ended by the program's stop: `json` false when it is not JSON (or the stop ended its
// reading), `too_deep` when it nests past `kJsonMaxDepth` (the value is then null).
struct BodyJson {
  OrderedJson value;
  bool json = false;
  bool too_deep = false;
};
BodyJson parse_body_json(std::string_view bytes);

// The body as "application/json".
IngressResponse json_response(std::uint16_t status, const OrderedJson& body);

// The first header of that name, ignoring ASCII case.
std::optional<std::string> request_header(const IngressRequest& request, std::string_view name);

// The path with every trailing "/" removed.
std::string_view path_without_trailing_slashes(std::string_view path);

// The bearer token of the authorization header: scheme "bearer" in any case, the rest
// trimmed and non-empty.
std::optional<std::string> request_bearer_token(const IngressRequest& request);

}  // namespace qv::channels
