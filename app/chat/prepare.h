#pragma once
// Turn preparation: the one entry of every companion turn. It stores the person's message
// with its markers, builds the tools and the system text, and runs the turn through the
// turn loop, or, for a private turn on a provider engine, as one direct streamed reply.
//
// Thread safety: one call per running turn; shared state is reached through `Chat` and the
// registries, each with its own lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/extension/ability.h"
#include "app/extension/turn_decisions.h"
#include "app/async/task.h"
#include "app/chat/system_text.h"
#include "app/chat/turn_loop.h"
#include "app/chat/turn_tools.h"
#include "app/core/json.h"
#include "app/providers/dialect.h"
#include "app/providers/providers.h"
#include "app/tools/tool_list.h"

namespace qv::chat {

struct Chat;
struct ChatApp;

// The inputs of `prepare_turn` (the turn loop's own input is `TurnRequest`).
struct PrepareRequest {
  std::optional<Json> context;  // `ChatContext` with its "kind": "file", "window" or "gif"
  std::string text;
  // What the turn's observers read as the person's message: `text` when unset. A turn whose
  // `text` frames the message for the model names the person's own words here, or "" when
  // no message of the person started it: the observers then add no block.
  std::optional<std::string> observed_text;
  std::optional<LiveAssistEvidence> live_evidence;  // a live-assist turn
  std::optional<OrderedJson> reply_to;
  Chat* chat = nullptr;
  std::string thread_key;
  providers::ResolvedEngine engine;
  std::string companion_prompt;
  std::string companion_id;
  std::shared_ptr<StopSignal> stop_flag = std::make_shared<StopSignal>();
  bool computer_use = false;
  bool coding_tools = false;
  bool connectors = false;
  // The companion as the turn opened names no connection: gathering would find none.
  bool connectors_none = false;
  bool vault_credentials = false;
  bool private_turn = false;
  TurnSurface surface = TurnSurface::desktop_chat;
  bool goal_internal = false;  // a goal drives this turn
  // A goal step: no message of the person is stored; the loop sends this instruction. `text`
  // then only says what shared-memory recall is asked about ("" for none).
  std::optional<std::string> goal_prompt;
  std::optional<std::string> background_task_id;  // set when a background task runs the turn
  bool channel_thread = false;  // the turn answers a messaging-channel message
  std::string system_addition;                     // appended to the system text as it stands
  // `companion_prompt` holds the companion part the chat path gathered from the turn's
  // observers: their context blocks add nothing of it again.
  bool companion_part = false;
  std::vector<extension::ToolAbility> withheld_abilities;  // their tools are not offered to this turn
  // A delegated run's reduction of the turn's tools; unset for a turn the person watches.
  std::function<void(qv::tools::ToolList&)> delegated_tools;
  // Handed to the turn (`TurnRequest::after_end`) when it runs on an installed engine; a
  // private direct reply never calls it.
  std::function<void(const TurnOutcome&)> after_end;
  // The record of the turn's decision-model consultations, which the chat path keeps: they
  // are stored with the person's message and shown as the turn's step. Null: none is kept.
  std::shared_ptr<extension::TurnDecisions> decisions;
};

bool turn_is_private(const PrepareRequest& request);
bool shared_memory_allowed(const PrepareRequest& request);

// The user message of the turn with its internal markers, in the dialect of the engine.
OrderedJson turn_user_message(const PrepareRequest& request);

Task<TurnOutcome> prepare_turn(ChatApp& app, PrepareRequest request);

// The program's builders of a companion turn's tools (`build_turn_tools`); none without the
// tool sources.
TurnToolBuilders turn_tool_builders(ChatApp& app);

// One request without tools for a private turn, streamed to the windows on the desktop and
// voice surfaces; the reply is stored marked private.
Task<TurnOutcome> private_direct_reply(ChatApp& app, const PrepareRequest& request, std::string api_key,
                                       std::optional<std::string> session, std::string system_text);

inline constexpr std::string_view kGifRefused = "This GIF address is not from GIPHY.";
inline constexpr std::string_view kConversationStopped = "Conversation stopped by the user.";
using providers::kUnexpectedApiResponse;

}  // namespace qv::chat
