#pragma once
// A `msgraph-webhook` connection: a Graph change-notification subscription created for the
// connection's https address and renewed before it runs out, Graph's validation and
// notification calls answered, and each new item read and handed to the companion, whose
// answer stays in its own thread (Graph cannot answer as this app).
//
// Thread safety: one pass per connection; its request loop and its subscription keeper run
// on one strand and share the current subscription through the pass alone. Item tasks run
// beside it and only read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::msgraph {

inline constexpr std::string_view kGraphCredentialsRejected =
    "Microsoft rejected this Tenant ID, Client ID or Client secret.";
inline constexpr std::uint64_t kGraphChatLifetime = 3300;
inline constexpr std::uint64_t kGraphOtherLifetime = 172800;

struct GraphSubscription {
  std::string id;
  std::uint64_t expires = 0;
  std::string url;
  std::string resource;
  bool operator==(const GraphSubscription&) const = default;
};

// How a connection reaches Graph and its sign-in, and the wall clock it reads (tests move it).
struct GraphAccess {
  http::HttpClientOptions options;
  const TimeSource* time = &system_time();
  std::int64_t now() const;
};

std::optional<GraphSubscription> graph_subscription_state(const OrderedJson& state);
Result<void> graph_save_subscription(const ChannelsStore& store, std::string_view connection_id,
                                     const GraphSubscription& subscription);
// 3300 s for a chat or team resource, 172,800 s otherwise.
std::uint64_t graph_lifetime(std::string_view resource);
// "2026-12-29T14:00:00Z".
std::string rfc3339_utc(std::int64_t unix_seconds);
// Seconds until renewal: three quarters of what is left, never less than 60.
std::uint64_t graph_renewal_delay(std::uint64_t expires, std::int64_t now);

// Renews the stored subscription when it was made for this address and resource, else
// (or when the renewal fails for another reason than the credentials) creates a new one.
Task<Result<GraphSubscription>> graph_subscribe(GraphAccess access, ChannelSettings settings, std::string url,
                                                std::string client_state, std::optional<GraphSubscription> stored);

std::string shorten_chars(std::string_view text, std::size_t max_chars);
std::string graph_body_text(const Json& item);
// The companion's text for an item; none when the item is not passed on.
std::optional<std::string> graph_item_text(const Json& item, std::string_view path);

// One call on the route: Graph's validation echo, or a batch of notifications.
Task<IngressResponse> graph_notification(ChannelsState& state, GraphAccess access, ChannelConnection connection,
                                         ChannelSettings settings, IngressRequest request, std::string client_state,
                                         std::optional<std::string> subscription_id, std::string resource);

RunnerFrame msgraph_frame();
TransportRun msgraph_run(GraphAccess access);
// Graph notifications answer inside their request: nothing is posted later, and no chat
// command is taken.
std::shared_ptr<const ChannelTraits> msgraph_traits();

Result<void> add_msgraph_channel(ChannelsState& state, GraphAccess access);
Result<void> add_msgraph_channel(ChannelsState& state);

}  // namespace qv::channels::msgraph
