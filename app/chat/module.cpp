#include "app/chat/module.h"

#include <atomic>
#include <memory>

#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/conversation_commands.h"
#include "app/chat/conversations.h"
#include "app/chat/answer.h"
#include "app/chat/excerpts.h"
#include "app/chat/goal_check.h"
#include "app/chat/live_assist_turns.h"
#include "app/chat/note_tools.h"
#include "app/chat/ports.h"
#include "app/chat/run_guard.h"
#include "app/chat/shared_memory_turns.h"
#include "app/chat/shown_families.h"
#include "app/chat/summary_model.h"
#include "app/chat/system_text.h"
#include "app/chat/turn_engine.h"
#include "app/companions/commands.h"
#include "app/connectors/app_references.h"
#include "app/connectors/mcp_check.h"
#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/decision/engine.h"
#include "app/decision/features.h"
#include "app/decision/module.h"
#include "app/extension/connectors.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/extension/turn_observer.h"
#include "app/settings/settings.h"
#include "app/meetings/summary_model.h"
#include "app/settings/credentials.h"
#include "app/tools/tool_output_read.h"

namespace qv::chat {

namespace {

// A free coroutine, so its frame never points into the lambda that started it.
Task<std::optional<std::string>> busy_route(const decision::DecisionEngine* engine, std::string running,
                                            std::string message) {
  if (!decision::decision_route_available(*engine, "routing")) co_return std::nullopt;
  auto route = co_await decision::route_message_while_busy(*engine, std::move(running), std::move(message));
  co_return decision::busy_answer(route);
}

// The decision model's routing of a message that arrives while the companion works.
class DecisionBusyRouter final : public BusyRouter {
 public:
  explicit DecisionBusyRouter(const decision::DecisionEngine& engine) : engine_(&engine) {}
  Task<std::optional<std::string>> route(std::string running, std::string message) const override {
    return busy_route(engine_, std::move(running), std::move(message));
  }

 private:
  const decision::DecisionEngine* engine_;
};

// "@app:" references read the saved connections; the calls run on the blocking pool.
class SavedAppConnections final : public AppConnections {
 public:
  explicit SavedAppConnections(settings::Credentials store) : store_(std::move(store)) {}
  Result<std::vector<companions::AppConnection>> for_companion(const companions::Companion& companion) const override {
    return connectors::app_connections_for(store_, companion, now_unix_ms() / 1000);
  }

 private:
  settings::Credentials store_;
};

class Remembered final : public extension::TurnObserver {
 public:
  Remembered(Chat& chat, const settings::Shared& shared, AsyncRuntime* runtime, MessageEmbedder embed)
      : chat_(&chat), shared_(&shared), runtime_(runtime), embed_(std::move(embed)) {}
  std::string_view name() const override { return "memory"; }
  extension::CompanionPlace place() const override { return extension::CompanionPlace::memory; }

  Task<Result<extension::ContextBlock>> companion_block(const extension::TurnStart& turn) const override {
    if (turn.private_turn || turn.meetings_request || (turn.channel && !turn.channel_memory))
      co_return extension::ContextBlock{};
    std::string block = co_await companion_memory_facts(*chat_, runtime_, turn.companion_id, turn.text);
    // A channel chat with the companion's memory takes its facts; the excerpts of earlier
    // talks stay with the desktop.
    if (turn.channel) co_return extension::ContextBlock{std::move(block), std::nullopt};
    const std::string mode = shared_->settings().memory_learning;
    auto exist = [chat = chat_, companion_id = std::string(turn.companion_id), mode] {
      return mode != "off" && memory_excerpts_exist(*chat, companion_id);
    };
    if (!co_await run_blocking_on(runtime_, std::move(exist))) co_return extension::ContextBlock{std::move(block), {}};
    std::optional<std::vector<float>> vector;
    if (embed_) vector = co_await embed_(cut_chars(turn.text, 2'000));
    auto read_excerpts = [chat = chat_, companion_id = std::string(turn.companion_id), mode,
                          thread_key = std::string(turn.thread_key), text = std::string(turn.text),
                          vector = std::move(vector)]() mutable {
      return excerpts_block_now(*chat, thread_key, companion_id, text, mode, std::move(vector))
          .value_or(std::string());
    };
    block += co_await run_blocking_on(runtime_, std::move(read_excerpts));
    co_return extension::ContextBlock{std::move(block), std::nullopt};
  }

 private:
  Chat* chat_;
  const settings::Shared* shared_;
  AsyncRuntime* runtime_;
  MessageEmbedder embed_;
};

// The turns' message vectors come from the shared memory's port, through the windows'
// event sink once the IPC is up.
struct PortEmbedder {
  const ChatCommandsState* commands = nullptr;
  AsyncRuntime* runtime = nullptr;
  std::atomic<ipc::EventSink*> events{nullptr};
};

Task<std::optional<std::vector<float>>> embed_with_port(std::shared_ptr<PortEmbedder> embedder, std::string text) {
  ipc::EventSink* events = embedder->events.load();
  const SharedMemoryTurns* port = embedder->commands->shared_memory;
  if (events == nullptr || port == nullptr || embedder->runtime == nullptr) co_return std::nullopt;
  co_return co_await port->embed_query(*embedder->runtime, *events, std::move(text));
}

// How a voice call is answered: in the caller's language, the way people talk on the phone.
class VoiceCall final : public extension::TurnObserver {
 public:
  std::string_view name() const override { return "voice call"; }
  extension::CompanionPlace place() const override { return extension::CompanionPlace::voice_call; }
  Task<Result<extension::ContextBlock>> companion_block(const extension::TurnStart& turn) const override {
    std::optional<std::string> note = turn.voice_language ? voice_call_note(*turn.voice_language) : std::nullopt;
    co_return extension::ContextBlock{note ? "\n\n" + *note : std::string(), std::nullopt};
  }
};

// The conversation's active goal, which the check after the reply judges the turn against.
class GoalText final : public extension::TurnObserver {
 public:
  std::string_view name() const override { return "goal"; }
  extension::CompanionPlace place() const override { return extension::CompanionPlace::goal; }
  Task<Result<extension::ContextBlock>> companion_block(const extension::TurnStart& turn) const override {
    co_return extension::ContextBlock{turn.goal != nullptr ? goal_system_text(*turn.goal) : std::string(),
                                      std::nullopt};
  }
};

// Until a turn reads them anew, the history names saved MCP calls after the connections
// connectors.db holds at start.
Task<void> read_saved_mcp_connections(AsyncRuntime* runtime, Chat* chat) {
  auto read = co_await run_blocking_on(runtime, [] { return connectors::saved_mcp_connection_names(); });
  if (!read) {
    append_app_log(fmt::format("saved MCP connections unavailable to the history: {}", read.error().message));
    co_return;
  }
  chat->mcp_connections.start_with(std::move(*read));
}

// The chat's ports, from the modules that own them, once every module is installed.
void take_ports(extension::Modules& m, ChatCommandsState& commands) {
  m.need(commands.shared_memory);
  m.need(commands.busy_router);
  m.need(commands.app_connections);
  m.need(commands.skills);
  m.need(commands.task_ends);
  m.need(commands.person_acts);
  m.need(commands.background_acks);
  m.need(commands.hand_off);
  m.need(commands.speakers);
  m.need(commands.follow_ups);
  m.need(commands.channel_lines);
  m.need(commands.room_first_lines);
}

// The companion commands refuse a delete while a turn runs.
class AbortRunningTurns final : public companions::RunningTurns {
 public:
  explicit AbortRunningTurns(const ChatAbort& abort) : abort_(&abort) {}
  bool any_turn_running() const override { return qv::chat::any_turn_running(*abort_); }

 private:
  const ChatAbort* abort_;
};

}  // namespace

std::unique_ptr<extension::TurnObserver> memory_observer(Chat& chat, const settings::Shared& shared,
                                                         AsyncRuntime* runtime, MessageEmbedder embed) {
  return std::make_unique<Remembered>(chat, shared, runtime, std::move(embed));
}

std::unique_ptr<extension::TurnObserver> voice_call_observer() { return std::make_unique<VoiceCall>(); }
std::unique_ptr<extension::TurnObserver> goal_observer() { return std::make_unique<GoalText>(); }

void install(extension::Modules& m) {
  auto& chat = m.require<Chat>();
  auto& companions = m.require<companions::CompanionsState>();
  // The stored history, then the exchanges the last run did not copy into it; neither
  // without the chat store. On the companions connection the repairs opened: one of its own
  // would read the schema and the log's index again.
  if (chat.store.is_open()) {
    load_stored_histories(chat);
    if (auto restored = companions.store.use([&chat](Db& db) { return restore_exchanges_at_start(chat, &db); });
        !restored)
      append_app_log(fmt::format("exchange recovery unavailable: {}", restored.error().message));
  }
  m.manage<companions::RunningTurns>(std::make_shared<AbortRunningTurns>(m.require<ChatAbort>()));
  auto& commands = m.require<ChatCommandsState>();
  const auto& engine = m.require<decision::DecisionEngine>();
  m.check(commands.engines.add(provider_rounds_engine()));
  m.manage<BusyRouter>(std::make_shared<DecisionBusyRouter>(engine));
  m.manage<AppConnections>(std::make_shared<SavedAppConnections>(m.require<settings::Credentials>()));
  // A turn's outside tools, when the connector calls are installed.
  commands.connectors = m.find<extension::ConnectorSource>();
  // Earlier tool results are read back from the thread's stored provider messages.
  m.add_family(tools::tool_output_read_family([chat = &chat](std::string_view thread_key) {
    return provider_messages_for_thread(*chat, thread_key);
  }));
  install_shared_memory(m);
  install_shown_tools(m);
  install_note_tools(m);
  auto embedder = std::make_shared<PortEmbedder>();
  embedder->commands = &commands;
  embedder->runtime = m.runtime();
  m.add_observer(memory_observer(chat, m.require<settings::Shared>(), m.runtime(),
                                 [embedder](std::string text) { return embed_with_port(embedder, std::move(text)); }));
  m.add_observer(voice_call_observer());
  m.add_observer(goal_observer());
  m.manage(provider_summary_model(m.state()));
  m.manage(make_live_assist_turns(m.state()));
  take_ports(m, commands);
  // A conversation removal the last exit cut off is finished before its check-backs could be
  // picked back up.
  m.at_start([chat = &chat](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    if (start.events != nullptr && start.state != nullptr)
      finish_cut_off_conversation_removals(*chat, *start.events, start.state->find<ConversationHooks>());
    return std::shared_ptr<void>();
  }, extension::StartPhase::before_recovery);
  m.at_start([chat = &chat, embedder](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    embedder->events.store(start.events);
    if (start.runtime != nullptr)
      start.runtime->spawn(read_saved_mcp_connections(start.runtime, chat), "reading the saved MCP connections");
    return std::shared_ptr<void>();
  });
}

}  // namespace qv::chat
