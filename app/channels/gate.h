#pragma once
// The message gate: every inbound chat message of every adapter passes
// `handle_channel_message` before anything else sees it. In a fixed order it drops empty
// and blocked messages, pairs senders nobody approved yet with an 8-symbol code, answers
// chat commands, answers while everything is paused, hands messages of the follow-up
// platforms to the follow-up router, and otherwise runs the companion's reply turn.
// Request-style channels (webhooks, the API server) use `run_request_turn` instead: no
// pairing and no chat commands.
//
// Also the bookkeeping of accepted messages (the chat's senders, the last inbound time,
// the opt-out words) and the two settings-window commands on pending pairings.
//
// Thread safety: every function may be called from any thread and for any number of
// messages at once; each step opens its own store connection and takes no lock of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/channels/reply_turn.h"
#include "app/channels/roles.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::channels {

inline constexpr std::string_view PAIRING_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::int64_t kPairingLifetimeSeconds = 3600;
inline constexpr std::int64_t kMaxPendingPairings = 3;
inline constexpr std::size_t kPairingNameChars = 80;

inline constexpr std::string_view kGateApology = "The companion could not complete that request. Please try again.";
inline constexpr std::string_view kPairingHandled = "Pairing request expired or was already handled.";
inline constexpr std::string_view kPairingExpired = "Pairing request expired.";

// One inbound chat message as an adapter hands it to the gate.
struct InboundMessage {
  std::string sender_id;
  std::string sender_name;
  std::string chat_key;
  std::string text;
  // Nothing proves the sender: an owner's message is then a guest's, in a chat of its own
  // (roles.h), answered at `chat_key`.
  bool owner_claim_unproven = false;
  // Raising it ends the message's turn early (null: only the program stops it).
  std::shared_ptr<StopSignal> stop;
  // How a turn that ran and failed ends: as the text for the person (a chat), or as the gate's
  // failure (a caller that reports failures in its own protocol, like A2A's failed task).
  TurnFailure on_failure = TurnFailure::reply_text;
};

struct PendingPairing {
  std::string code;
  std::string connection_id;
  std::string sender_id;
  std::string sender_name;
  std::int64_t expires_at = 0;  // Unix seconds
};

// What the gate decided to send: always to the message's chat key.
struct GateReply {
  std::string target;
  std::string text;
};

// A reply, no reply (none), or the failure's sentence.
using GateOutcome = Result<std::optional<GateReply>>;

// The platforms whose ordinary messages go through the follow-up router: their catalogue rows
// say so.
bool busy_routing_provider(std::string_view provider);

// The chat command answer of a message, when it is one; the chat-command area fills it.
// Empty: no message is a command.
using ChatCommandHandler = std::function<std::optional<Task<std::string>>(
    ChannelsState&, const ChannelConnection&, const InboundMessage&, SenderRole, const ChatAbilities&)>;

Task<GateOutcome> handle_channel_message(ChannelsState& state, ChannelConnection connection, InboundMessage message);

// `role` is owner or guest, as the adapter decided from the connection's trust setting. A
// turn that ran and failed is a failure here (the caller answers it with its error status);
// `stop` ends the turn early (null: nothing stops it but the program).
Task<GateOutcome> run_request_turn(ChannelsState& state, ChannelConnection connection, std::string chat_key,
                                   std::string text, SenderRole role, std::shared_ptr<StopSignal> stop = nullptr);

// Notes the time of an inbound message and applies the opt-out words; errors are ignored.
void record_inbound(const ChannelsState& state, std::string_view connection_id, std::string_view chat_key,
                    std::string_view text);
// True when the text, trimmed, without trailing "." and "!" and lower-cased, is an opt-out word.
bool is_opt_out(std::string_view text);

Result<void> prune_expired_pairings(Db& db, std::int64_t now_s);

// A code of 8 symbols of the alphabet from the system's random source.
std::string new_pairing_code();

// The `channel_pairings` command: the pending pairings, oldest expiry first.
Result<OrderedJson> channel_pairings(std::string_view window, const ChannelsState& state);
// The `channel_pairing_decide` command.
Result<void> channel_pairing_decide(std::string_view window, const ChannelsState& state, std::string_view code,
                                    bool approve, const std::optional<std::string>& role);

}  // namespace qv::channels
