#pragma once
// A Slack app over Socket Mode: the bot token proves the bot (auth.test) and posts replies
// (chat.postMessage, pieces of 3,500 characters), the app token opens the socket
// (apps.connections.open), and every envelope on it is acknowledged before its event is
// handled. Direct messages from people become companion turns.
//
// Thread safety: the Web API calls keep nothing between calls; one run per connection owns
// its socket.

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/gate.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/runner/websocket.h"
#include "app/channels/senders.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::slack {

// One Web API method at slack.com/api/ with the token as Bearer and the fields form-encoded;
// the answer's JSON whatever its "ok" says. `options` only differ in tests.
Task<Result<Json>> slack_api_call(std::chrono::milliseconds limit, std::string token, std::string method,
                                  std::vector<std::pair<std::string, std::string>> fields,
                                  http::HttpClientOptions options);
// The answer's "error", "unknown_error" without one.
std::string slack_error_code(const Json& answer);
// Posts the text in pieces. By Slack's own answers, a refusal stands unless Slack was in
// trouble or busy, or rejected the token (the connection's trouble, never this text's).
Task<SendResult> slack_send(std::string token, std::string channel, std::string text,
                            http::HttpClientOptions options);
// {"envelope_id","payload":{}} for an envelope that has an id; nothing otherwise.
Task<Result<void>> slack_ack_envelope(ChannelSocket& socket, const Json& envelope);
// A direct message to the app from a person other than the bot.
std::optional<InboundMessage> slack_parse_event(const Json& event, std::string_view bot_user);
bool is_slack_token_rejection(std::string_view text);

// The envelope ids a run has handled lately: Slack delivers an envelope again when its
// acknowledgement came late, and a second turn would answer twice.
class RecentEnvelopes {
 public:
  // True the first time an id is seen.
  bool first_time(const std::string& id);

 private:
  static constexpr std::size_t kKept = 512;
  std::set<std::string> ids_;
  std::deque<std::string> order_;
};

Task<Result<void>> run_slack(TransportPass& pass, http::HttpClientOptions options);

RunnerFrame slack_frame();

// The check before the program writes into a Slack chat on its own: the bot token.
std::shared_ptr<const ChannelTraits> slack_traits();

// Enters Slack's runner and its sender.
Result<void> add_slack_channel(ChannelsState& state, http::HttpClientOptions options = {});

}  // namespace qv::channels::slack
