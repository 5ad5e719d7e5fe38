#pragma once
// The per-message turn of the callback platforms (WeChat Official Accounts, WeCom self-built
// apps): the gate runs, its reply (or the apology for its failure) is stored in the outbox
// before any send, sent with the adapter's own send, and settled. A reply that could not reach
// the platform at all stays in the outbox; it is sent again when the connection next starts
// (`redeliver_pending_replies`). One the platform refused for a passing reason (busy, a quota,
// a call rate) waits with the chat's waiting replies and is tried again soon. A reply the
// platform refused for good is dropped, so such a refusal is never repeated. Pieces of a long
// reply that went are not sent again.
//
// Thread safety: each turn is a task of its own that owns copies of what it uses; turns of one
// connection may run at once. Store calls run on the blocking pool.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/secrets.h"

namespace qv::channels {

// The adapter's name, its log lines ("{}" the error) and its unreachable text.
struct AdapterTurnTexts {
  std::string_view platform;       // "WeChat"
  std::string_view failed_gate;    // "WeChat channel turn failed: {}"
  std::string_view not_queued;     // "WeChat reply not queued: {}"
  std::string_view send_failed;    // "WeChat reply failed: {}"
  std::string_view unreachable;    // "Could not reach WeChat."
};

// Sends one text to a target with the connection's settings.
using AdapterSend = std::function<Task<SendResult>(ChannelSettings settings, std::string target, std::string text)>;

Task<void> adapter_turn(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                        InboundMessage message, std::string message_key, AdapterTurnTexts texts, AdapterSend send);

// A signed-callback platform's message: taken once by its key (the seen list, read and written
// on the blocking pool), then its own adapter turn. `platform` names it in the log line of a
// seen list that cannot be read.
Task<void> take_callback_message(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                                 std::string key, InboundMessage message, std::string_view platform,
                                 AdapterTurnTexts texts, AdapterSend send);

// Sends and settles one stored reply.
Task<void> deliver_adapter_reply(ChannelsState& state, std::string connection_id, ChannelSettings settings,
                                 std::string message_key, std::string target, std::string text, AdapterTurnTexts texts,
                                 AdapterSend send);

// One delivery task per stored reply of the connection; a failed listing sends nothing.
Task<void> redeliver_pending_replies(ChannelsState& state, std::string connection_id, ChannelSettings settings,
                                     AdapterTurnTexts texts, AdapterSend send);

// What a signed-callback platform reads from one request: its answer to the platform, and the
// message to take (its key, then the message) when there is one.
struct CallbackRead {
  IngressResponse answer;
  std::optional<std::pair<std::string, InboundMessage>> message;
};

struct CallbackPlatform {
  std::string_view platform;       // "WeChat": names it in the log lines
  std::string_view listening_log;  // logged once the token probe passed
  std::string_view rejected;       // the probe's failure that ends the run
  std::string_view turn_name;      // the turn tasks' name
  AdapterTurnTexts texts;
  AdapterSend send;
  std::function<CallbackRead(const IngressRequest&)> read;
};

// A signed-callback platform's run once its route is open and its token probed: a probe that
// failed otherwise shows beside "Listening", the stored replies go again, then each request is
// answered at once and its message taken in a turn of its own, until the route closes.
Task<Result<void>> serve_callback_requests(TransportPass& pass, IngressQueue& queue, Result<std::string> probe,
                                           CallbackPlatform platform);

}  // namespace qv::channels
