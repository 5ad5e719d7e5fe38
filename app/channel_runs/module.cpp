/*
 * Registers the channel chat's ports with the extension modules and connects them to the chat
 * engine when the program starts. install creates the port objects at once, but they get the
 * engine and services only in the start step. A reply turn enters its thread in the registry of
 * running threads, and that registration later tells where the turn's first line is sent. Messages
 * that arrive during a turn are read from the channel state's steers.
 */
#include "app/channel_runs/module.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/background/registries.h"
#include "app/background/tasks.h"
#include "app/channel_runs/background_chats.h"
#include "app/channel_runs/chat_commands.h"
#include "app/channels/dispatcher.h"
#include "app/channels/registries.h"
#include "app/channels/ports.h"
#include "app/channels/services.h"
#include "app/chat/answer.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/first_lines.h"
#include "app/chat/ports.h"
#include "app/chat/run_guard.h"
#include "app/companions/companions.h"
#include "app/control/notes.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/memory/chat_store.h"
#include "app/providers/commands/commands.h"
#include "app/rooms/run_state.h"
#include "app/settings/settings.h"

namespace qv::channel_runs {

namespace {

// Plain pointers gathered at install and copied into the start step, which runs later. The struct
// owns none of them.
struct Pieces {
  channels::ChannelsState* channels;
  settings::Shared* shared;
  chat::Chat* chat;
  chat::ChatAbort* abort;
  chat::ChatCommandsState* commands;
  rooms::RunState* room_runs;
};

// A channel turn through the chat's one entry; none runs before the start knows the engine.
Task<Result<channels::ChannelTurnRun>> run_channel_turn(chat::ChatApp* chat_app, chat::ChatMessage message) {
  // Two kinds of failure leave this function: an error result when there is no engine or the chat
  // gives no reply, and a successful result whose `failure` field carries what the reply itself
  // reported.
  if (chat_app == nullptr) co_return fail("The chat engine is unavailable.");
  // Marks the message as a channel message before it is moved into the engine; after the move it
  // can no longer be changed here.
  message.channel = true;
  auto reply = co_await chat::answer_chat_message(*chat_app, std::move(message), *chat_app->abort);
  if (!reply) co_return std::move(reply).error();
  co_return channels::ChannelTurnRun{.failure = std::move(reply->failure),
                                     .reply = std::move(reply->text),
                                     .model = std::move(reply->model),
                                     .engine_label = std::move(reply->engine_label)};
}

// The chat a channel thread's registration names, while its reply turn runs.
std::optional<chat::ChannelRoute> channel_route(const rooms::RunState& runs, std::string_view thread_key) {
  auto turn = runs.registered_thread(thread_key);
  // All three conditions are needed. Other kinds of threads share the registry, and a route
  // without a parent would have no chat to go to. ChannelTurns::enter stores the connection id as
  // the owner and the chat key as the parent, and they are read back here in that order.
  if (!turn || turn->kind != rooms::ThreadKind::channel || !turn->parent_id) return std::nullopt;
  return chat::ChannelRoute{turn->owner_id, *turn->parent_id};
}

// The channel turns run through the chat engine with the program's services, and their
// events reach the windows. The start step gives it the engine, before the first runner
// starts.
class ChannelTurns final : public channels::ChannelChat, public channels::RunningThreads {
 public:
  // Keeps references only, so the chat and the run state must outlive this object.
  ChannelTurns(chat::Chat& chat, rooms::RunState& runs) : chat_(chat), runs_(runs) {}
  // Until this is called run_turn fails and start_first_line returns an empty function, while the
  // methods that need only the chat store or the registry already work.
  void start(chat::ChatApp* chat_app) { chat_app_ = chat_app; }

  Task<Result<channels::ChannelTurnRun>> run_turn(chat::ChatMessage input) override {
    return run_channel_turn(chat_app_, std::move(input));
  }
  // Only stores the text in the thread as a user message; it does not start a turn.
  void append_user_message(std::string thread_key, std::string text) override {
    chat::StoredMessage m = chat::StoredMessage::object();
    m["role"] = "user";
    m["content"] = std::move(text);
    (void)chat::append_message(chat_, thread_key, std::move(m));
  }
  // The read runs inside `store.use`, which lends the database for the length of the callback. A
  // failed read also gives nullopt.
  std::optional<std::string> active_conversation(const std::string& thread_key) override {
    auto active = chat_.store.use([&](Db& db) { return memory::read_active_conversation(db, thread_key); });
    if (!active) return std::nullopt;
    return *active;
  }

  // The channel reply turn's side of the registry of running threads, and the line its chat
  // hears while the turn works.
  void enter(const channels::RunningChannelThread& t) override {
    // The order of the fields matters, since channel_route later reads the connection id and the
    // chat key out of this entry. The `channel` kind is what makes the entry count as a route at
    // all.
    runs_.register_thread(rooms::ThreadInfo{t.thread_key, t.connection_id, std::string(), t.companion_id, t.message,
                                            t.chat_key, rooms::ThreadKind::channel});
  }
  // After this channel_route finds nothing for the thread, so a first line that asks for its route
  // later gets none.
  void leave(const std::string& thread_key) override { runs_.unregister_thread(thread_key); }
  std::function<void()> start_first_line(const channels::RunningChannelThread& t) override {
    // enter must have run for this thread first, because the route comes from its registration.
    // Without an engine or a route no line is started and the returned function is empty, so it
    // must be tested before it is called.
    if (chat_app_ == nullptr || !channel_route(runs_, t.thread_key)) return {};
    const std::uint64_t serial = chat::start_channel_first_line(*chat_app_, t.thread_key, t.companion_id, t.message);
    // The returned function ends the wait started above, picked out by key and serial. It holds
    // its own copy of the key, so it stays usable after `t` is gone.
    return [registries = chat_app_->turn.first_lines, key = t.thread_key, serial] {
      registries->waits.end(key, serial);
    };
  }

 private:
  chat::Chat& chat_;
  rooms::RunState& runs_;
  chat::ChatApp* chat_app_ = nullptr;
};

// A channel turn's first line goes to the chat its thread's registration names.
class RegisteredChannelLines final : public chat::ChannelLines {
 public:
  RegisteredChannelLines(channels::ChannelsState& channels, const rooms::RunState& runs)
      : channels_(&channels), runs_(&runs) {}
  // Looks the registration up at each call instead of remembering it, so the answer follows enter
  // and leave.
  std::optional<chat::ChannelRoute> route(std::string_view thread_key) const override {
    return channel_route(*runs_, thread_key);
  }
  // Takes the route and the line by value, so the coroutine owns both while the message is being
  // sent.
  Task<Result<void>> send(chat::ChannelRoute route, std::string line) const override {
    co_return co_await channels::send_channel_message(*channels_, std::move(route.connection_id),
                                                      std::move(route.chat_key), std::move(line));
  }

 private:
  channels::ChannelsState* channels_;
  const rooms::RunState* runs_;
};

// What the chat wrote about the running work joins the channel turn at its next round.
class SteeredFollowUps final : public chat::ChannelFollowUps {
 public:
  // Holds no state of its own: each method asks the channel's steers at the time of the call, so
  // messages that arrive in the middle of a turn are seen.
  explicit SteeredFollowUps(channels::ChannelsState& channels) : channels_(&channels) {}
  std::vector<std::pair<std::uint64_t, std::string>> take(std::string_view thread_key) const override {
    return channels_->steers.take(thread_key);
  }
  bool new_request_waiting(std::string_view thread_key) const override { return channels_->steers.waiting(thread_key); }
  bool follow_up_waiting(std::string_view thread_key) const override {
    // Here the answer is true when the list of offered messages is not empty; new_request_waiting
    // passes on the separate `waiting` answer.
    return !channels_->steers.offered(thread_key).empty();
  }
  std::shared_ptr<StopSignal> next_message(std::string_view thread_key) const override {
    return channels_->steers.next_message(thread_key);
  }

 private:
  channels::ChannelsState* channels_;
};

// The ports this module serves the channel core.
struct Ports {
  std::shared_ptr<ChannelTurns> turns;
  std::shared_ptr<ChatApprovals> approvals;
  CommandPorts commands;
};

}  // namespace

void install(extension::Modules& m) {
  const Pieces pieces{.channels = &m.require<channels::ChannelsState>(),
                      .shared = &m.require<settings::Shared>(),
                      .chat = &m.require<chat::Chat>(),
                      .abort = &m.require<chat::ChatAbort>(),
                      .commands = &m.require<chat::ChatCommandsState>(),
                      .room_runs = &m.require<rooms::RunState>()};
  (void)m.require<companions::CompanionsStore>();
  auto& registries = m.require<background::BackgroundRegistries>();
  // The tasks store is looked up with `find` and handed on as a pointer, which may be null; the
  // registries are required.
  m.manage<vault::ChatRoutes>(
      std::make_shared<SignInChatRoutes>(pieces.channels, &registries.origins, m.find<background::TasksStore>()));
  Ports ports{.turns = std::make_shared<ChannelTurns>(*pieces.chat, *pieces.room_runs),
              .approvals = std::make_shared<ChatApprovals>(*pieces.chat, registries),
              .commands = {}};
  ports.commands.skills = &m.require<channels::SkillsCommand>();
  // One object is registered under two interfaces. A turn run through the first and a thread
  // entered through the second therefore use the same engine pointer, set by a single start call.
  m.manage<channels::ChannelChat>(ports.turns);
  m.manage<channels::RunningThreads>(ports.turns);
  m.manage<channels::ChannelApprovals>(ports.approvals);
  // These three are registered before they are bound. wire_chat_commands binds the same objects in
  // the start step, and until then they answer as unbound.
  m.manage<channels::ChatTasks>(ports.commands.tasks);
  m.manage<channels::ModelMenus>(ports.commands.menus);
  m.manage<channels::CommandAnswers>(ports.commands.commands);
  m.at_start([pieces, ports](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    // A start that serves no windows runs no channel turns.
    if (start.state == nullptr || start.events == nullptr || start.runtime == nullptr) return std::shared_ptr<void>();
    // Starting without state, events or a runtime ends quietly above, but in a full start missing
    // provider state is an error, because the chat engine below is built with it.
    auto* providers = start.state->find<providers::commands::ProvidersCommandsState>();
    if (providers == nullptr)
      return fail(fmt::format("it needs {}, which the start does not manage",
                              extension::type_name(typeid(providers::commands::ProvidersCommandsState))));
    chat::ChatApp* chat_app = &pieces.commands->app(*start.state, *start.events, *start.runtime, *pieces.shared,
                                                    *pieces.chat, *pieces.abort, *providers);
    // The channel services get their events and settings before the turns receive the engine and
    // the commands are wired.
    pieces.channels->services.events = start.events;
    pieces.channels->services.settings = pieces.shared;
    ports.turns->start(chat_app);
    wire_chat_commands(start, ports.commands);
    ports.approvals->start(start);
    return std::shared_ptr<void>();
  });
  // These two need nothing from the start step, as the channel state and the run state are already
  // at hand, so they are complete when registered.
  m.manage<chat::ChannelFollowUps>(std::make_shared<SteeredFollowUps>(*pieces.channels));
  m.manage<chat::ChannelLines>(std::make_shared<RegisteredChannelLines>(*pieces.channels, *pieces.room_runs));
}

}  // namespace qv::channel_runs
