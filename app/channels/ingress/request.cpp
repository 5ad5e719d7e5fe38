/*
 * Opens a connection's route in two steps, registration and then address, undoing the first when
 * the second fails. The other functions keep no state of their own: they read or build one
 * request's parts, and absent or malformed input comes back as an empty optional or a cleared
 * flag.
 */
#include "app/channels/ingress/request.h"

#include "app/async/runtime.h"
#include "app/channels/lifecycle.h"
#include "app/channels/registries.h"
#include "app/core/json_requests.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels {

Task<Result<OpenRoute>> open_ingress_route(ChannelsState& state, std::string_view connection_id, bool lan,
                                           const ChannelSettings& endpoint_settings, std::size_t max_body) {
  std::string id(connection_id);
  // On failure `open_route` leaves no route of its own behind, so only the address step below
  // needs a removal.
  auto queue = co_await state.ingress.open_route(id, lan, max_body);
  if (!queue) co_return std::move(queue).error();
  AsyncRuntime* runtime = state.runtime();
  // Capturing locals by reference is sound because this coroutine stays suspended until the pool
  // has run the lambda.
  auto read_endpoint = [&state, &id, &endpoint_settings] {
    return connection_endpoint(state.ingress, id, endpoint_settings);
  };
  auto endpoint = co_await runtime->run_blocking(std::move(read_endpoint));
  // For instance, a `public_url` of "example.org" has no http scheme and fails here, with the
  // route already entered.
  if (!endpoint) {
    co_await state.ingress.remove_route_async(std::move(id));
    co_return std::move(endpoint).error();
  }
  co_return OpenRoute{.queue = std::move(*queue), .endpoint = std::move(*endpoint)};
}

void announce_listening(ChannelsState& state, std::string_view connection_id, std::string shown_address,
                        std::string_view status, std::string_view listening_log) {
  // Replaces the address that opening the route put on display.
  state.display.set_endpoint(connection_id, std::move(shown_address));
  set_channel_status(state, connection_id, status);
  append_app_log(listening_log);
}

BodyJson parse_body_json(std::string_view bytes) {
  OrderedRequest read = read_ordered_request(bytes);
  // Any outcome besides these two leaves both flags false.
  return BodyJson{.value = std::move(read.value),
                  .json = read.outcome == RequestOutcome::parsed,
                  .too_deep = read.outcome == RequestOutcome::too_deep};
}

IngressResponse json_response(std::uint16_t status, const OrderedJson& body) {
  return ingress_response(status, "application/json", dump_json(body));
}

std::optional<std::string> request_header(const IngressRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers)
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}

// The result views the caller's characters: "/a//" gives "/a", and "/" gives an empty view.
std::string_view path_without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::optional<std::string> request_bearer_token(const IngressRequest& request) {
  auto header = request_header(request, "authorization");
  if (!header) return std::nullopt;
  // Trimming first keeps a leading space from being taken for the separator: " Bearer  abc "
  // yields "abc", while "Bearer" alone yields none.
  const std::string value = trim(*header);
  const auto space = value.find(' ');
  if (space == std::string::npos || !ascii_iequals(std::string_view(value).substr(0, space), "bearer"))
    return std::nullopt;
  std::string token = trim(std::string_view(value).substr(space + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace qv::channels
