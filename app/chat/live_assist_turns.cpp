/*
 * Runs a companion's live assist turns for a meeting through the chat's own services. `acquire`
 * finds those services in the registry, takes the chat's busy guard and hands it to a run object,
 * which keeps it until it is destroyed. On that run `load` must succeed first, since it sets the
 * companion, engine and thread key that the later calls read without checking. `start_run` then
 * opens the conversation and registers the session and the run. Every run uses the chat's one stop
 * signal, which `acquire` clears and `answer` passes on to the turn.
 */
#include "app/chat/live_assist_turns.h"

#include <optional>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/conversations.h"
#include "app/chat/prepare.h"
#include "app/chat/run_guard.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/ipc/state.h"
#include "app/meetings/meeting_summary.h"
#include "app/providers/chat.h"
#include "app/providers/commands/commands.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/settings/settings.h"

namespace qv::chat {

namespace {

class ChatLiveAssistRun final : public meetings::LiveAssistRun {
 public:
  ChatLiveAssistRun(chat::ChatApp& app, chat::ChatBusyGuard busy) : app_(app), busy_(std::move(busy)) {}
  ~ChatLiveAssistRun() override {
    // The run ends before the slot is free again.
    run_.reset();
    // Members are destroyed only after this body, so without the two explicit resets the release
    // below would come first.
    session_.reset();
    busy_.release();
  }

  Result<void> load(std::string_view companion_id, const settings::Settings& settings) override {
    auto companion = companions::load_companion(*app_.companion_store, companion_id,
                                                companions::companion_settings(settings));
    if (!companion) return std::move(companion).error();
    auto engine = providers::resolve_companion_engine(
        providers::CompanionEngineChoice{companion->provider, companion->model, companion->effort},
        providers::commands::provider_settings(settings));
    if (!engine) return std::move(engine).error();
    // The members are set only once both lookups have succeeded, so a failed `load` leaves them as
    // they were.
    companion_ = std::move(*companion);
    engine_ = std::move(*engine);
    // The key depends on the companion's id alone: id "ada" gives "ada:conversation" in each
    // meeting, so its runs ask for the same thread.
    thread_key_ = companion_->id + ":conversation";
    return ok();
  }

  Task<Result<void>> start_run() override {
    chat::Chat& chat = *app_.chat;
    // The closure owns a copy of the key but holds the chat by reference, so the chat must outlive
    // the blocking call.
    auto open = [&chat, key = thread_key_]() { return chat::ensure_thread_conversation(chat, key); };
    Result<std::string> conversation = co_await app_.runtime->run_blocking(std::move(open));
    if (!conversation) co_return std::move(conversation).error();
    // Both guards need the conversation id, so they are made only after it is known. The
    // destructor takes them down in the opposite order.
    session_.emplace(chat::register_turn_session(chat, thread_key_, *conversation));
    run_.emplace(chat::start_chat_run(*app_.abort, *app_.events, companion_->id, companion_->provider, *conversation));
    co_return ok();
  }

  bool stop_requested() const override { return app_.abort->stop.requested(); }

  Task<Result<std::string>> classify(std::string system, std::string user) override {
    // The model gets only the two texts given here. The thread key, the companion's prompt and the
    // meeting's evidence play no part in a classification.
    auto reply = co_await providers::model_generate(*app_.io, std::chrono::seconds(180), *engine_, std::move(system),
                                                    std::move(user), "summary", 4096);
    if (!reply) co_return std::move(reply).error();
    co_return std::move(reply->reply_text);
  }

  Task<Result<meetings::LiveTurnReply>> answer(meetings::LiveTurnAsk ask, const settings::Settings& settings) override {
    chat::PrepareRequest request;
    request.chat = app_.chat;
    request.thread_key = thread_key_;
    request.engine = *engine_;
    request.companion_id = companion_->id;
    // The prompt is built from `ask.message`, while the turn's own text is `ask.display`, so the
    // two can differ.
    const std::string persona = co_await chat::companion_prompt_with_memory(app_, *companion_, ask.message);
    request.companion_prompt =
        fmt::format("{}\n\n{}", persona, meetings::meeting_language_instruction(settings.app_language));
    request.text = std::move(ask.display);
    // The meeting's evidence makes the turn private: a provider engine answers it directly,
    // without tools, and the reply is read out in the island. A coding-agent program's turn
    // still runs through its own loop, with the companion's tools.
    request.surface = chat::TurnSurface::messaging;
    request.computer_use = companion_->computer_use;
    request.coding_tools = companion_->coding_tools;
    request.connectors = companion_->mcp_tools;
    request.vault_credentials = true;
    // The turn stops with the person's stop of the companions.
    request.stop_flag = std::shared_ptr<StopSignal>(std::shared_ptr<void>(), &app_.abort->stop);
    chat::LiveAssistEvidence evidence;
    evidence.evidence = std::move(ask.evidence);
    if (ask.capture) evidence.capture = chat::LiveAssistEvidence::Capture{ask.capture->label, ask.capture->png};
    evidence.live_request_id = std::move(ask.request_id);
    request.live_evidence = std::move(evidence);
    chat::TurnOutcome outcome = co_await chat::prepare_turn(app_, std::move(request));
    if (!outcome) co_return std::move(outcome).error();
    chat::ChatReply reply = chat::chat_reply_of(std::move(*outcome));
    co_return meetings::LiveTurnReply{std::move(reply.text), std::move(reply.progress)};
  }

 private:
  chat::ChatApp& app_;
  chat::ChatBusyGuard busy_;
  // Empty until `load` succeeds; `start_run` and `answer` dereference it unchecked.
  std::optional<companions::Companion> companion_;
  std::optional<providers::ResolvedEngine> engine_;
  std::string thread_key_;
  std::optional<chat::TurnSessionGuard> session_;
  std::optional<chat::ChatRunGuard> run_;
};

class ChatLiveAssistTurns final : public meetings::LiveAssistTurns {
 public:
  explicit ChatLiveAssistTurns(ipc::StateRegistry& state) : state_(state) {}
  Result<std::unique_ptr<meetings::LiveAssistRun>> acquire(ipc::EventSink& events, AsyncRuntime& runtime) override {
    auto* shared = state_.find<settings::Shared>();
    auto* chat = state_.find<chat::Chat>();
    auto* abort = state_.find<chat::ChatAbort>();
    auto* commands = state_.find<chat::ChatCommandsState>();
    auto* providers = state_.find<providers::commands::ProvidersCommandsState>();
    if (!shared || !chat || !abort || !commands || !providers) return fail("The companions are not available yet.");
    chat::ChatApp& app = commands->app(state_, events, runtime, *shared, *chat, *abort, *providers);
    auto busy = chat::acquire_chat_run(*abort);
    if (!busy) return std::move(busy).error();
    // Cleared only once the guard is held. Done earlier, a refused acquire would wipe out a stop
    // meant for the run that is still going.
    abort->stop.reset();
    // The guard moves into the run, so the chat stays busy for as long as the caller keeps the
    // returned object.
    return std::unique_ptr<meetings::LiveAssistRun>(std::make_unique<ChatLiveAssistRun>(app, std::move(*busy)));
  }

 private:
  // Held by reference, so the registry must outlive the object that `make_live_assist_turns`
  // returns.
  ipc::StateRegistry& state_;
};

}  // namespace

std::shared_ptr<meetings::LiveAssistTurns> make_live_assist_turns(ipc::StateRegistry& state) {
  return std::make_shared<ChatLiveAssistTurns>(state);
}

}  // namespace qv::chat
