#pragma once
// Synology Chat: a bot of the NAS's chat service posts each message to the connection's route
// of the inbound server (its outgoing URL); the route answers 204 at once and the turn runs
// afterwards, outbox first. Replies go to the bot's incoming URL on the NAS as form posts, in
// pieces of 2000 characters. With no public address the route is open to the local network and
// the address shown carries this computer's LAN address. With "Accept the NAS certificate" on,
// a NAS's own certificate is taken whatever it is; the start never contacts the NAS.
//
// Thread safety: the seen posts are one list per connection in the channel state behind one lock, held
// for one lookup and append; each turn is a task of its own that owns copies of what it uses.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::synology {

inline constexpr std::size_t kSynologySeenPosts = 256;
inline constexpr std::size_t kSynologyPieceChars = 2000;
inline constexpr std::chrono::milliseconds kSynologyPieceGap{600};

// The post keys each connection took, newest last, at most `kSynologySeenPosts` each.
class SynologySeenPosts {
 public:
  // True the first time a connection offers the key.
  bool admit(std::string_view connection_id, std::string_view key) EXCLUDES(mu_);

 private:
  qv::Mutex mu_;
  std::map<std::string, std::deque<std::string>, std::less<>> posts_ GUARDED_BY(mu_);
};

// The connection's seen posts, kept in the channel state.
SynologySeenPosts& synology_seen_posts(ChannelsState& state);

// A field of the post: from a JSON object body (a string, or an integer as decimal text),
// else from the form body.
std::optional<std::string> synology_post_field(const OrderedJson* json_body, std::string_view body,
                                               std::string_view name);

// The `token` field of a body that is a JSON object (as `synology_post_field` reads it),
// read without building the body; the outer none when the body is not a JSON object.
std::optional<std::optional<std::string>> synology_json_token(std::string_view body);

// The host of an http(s) address: no user part, port or IPv6 brackets; none without one.
std::optional<std::string> url_host(std::string_view url);

// The endpoint with "://127.0.0.1:" replaced by "://{ip}:".
std::string synology_webhook_address(std::string_view endpoint, std::string_view ip);

// This computer's IPv4 address on the route towards the host; nothing is sent.
Task<std::optional<std::string>> local_lan_address(std::string host, std::uint16_t port);

// Posts the text to the bot's incoming URL in pieces; the target, when a decimal number, is
// the user the NAS delivers to. A refusal carries the NAS's HTTP status.
Task<SendResult> synology_send(ChannelsState& state, ChannelSettings settings, std::string target,
                               std::string text);

RunnerFrame synology_frame();
Task<Result<void>> run_synology(TransportPass& pass);

// Enters the runner and the sender.
Result<void> add_synology_channel(ChannelsState& state);

}  // namespace qv::channels::synology
