/*
 * Creates the decision engine with its catalogue, statistics and embedding cache, then hands the
 * chat path and the channels functions that ask it. The calls go in order: manage_decisions builds
 * the engine, wire_decisions fills the seams once the chat and channel states exist, and
 * reach_decision_embedder supplies the event sink the local embedding model is reached through.
 * The engine and the seams hold raw pointers into the managed state. An engine answer that gives
 * no decision reaches the callers as nullopt.
 */
#include "app/program/decision_wiring.h"

#include <atomic>
#include <cstdlib>

#include "app/channels/registries.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/conversations.h"
#include "app/chat/turn_context.h"
#include "app/core/log.h"
#include "app/decision/catalog.h"
#include "app/decision/engine.h"
#include "app/decision/features.h"
#include "app/http/http.h"
#include "app/shared_memory/embedding.h"
#include "app/settings/settings.h"

namespace qv::program {

namespace {

// An empty result leaves the services' own hosts in place. An unset or empty variable gives that
// silently, a value that is refused gives it with a log line.
decision::DecisionHosts decision_hosts() {
  const char* origin = std::getenv("QUONVELLI_DECISION_HOST");
  if (origin == nullptr || *origin == '\0') return {};
  if (auto hosts = decision::loopback_decision_hosts(origin)) return *hosts;
  append_app_log("decision: a decision host that is not a loopback origin was ignored");
  return {};
}

// Up to six of the person's latest requests in the thread, oldest first.
std::string recent_requests(chat::Chat& chat, std::string_view thread_key) {
  // Stays empty when the read hands over no messages; the read's own result is dropped, so the
  // caller then gets an empty string.
  std::vector<std::string> texts;
  (void)chat::read_thread_messages(chat, thread_key, [&](const std::vector<chat::StoredMessage>& messages) {
    texts = chat::recent_user_texts_of(messages);
  });
  // The list is taken to run from newest to oldest, so cutting its tail drops the oldest. With
  // eight texts, t8 down to t1, t8 to t3 stay and the reversed loop below writes t3 first and t8
  // last, one per line.
  if (texts.size() > 6) texts.resize(6);
  std::string out;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    if (!out.empty()) out += "\n";
    out += *it;
  }
  return out;
}

// The answers of the busy question as the chat path and the channels read them.
std::optional<std::string> busy_answer(decision::BusyRoute route) {
  // Any route other than these two becomes nullopt, so the callers see no answer instead of a
  // third word.
  if (route == decision::BusyRoute::independent) return std::string("independent");
  if (route == decision::BusyRoute::same_task) return std::string("same_task");
  return std::nullopt;
}

}  // namespace

namespace {

// The local semantic model answers through the settings page, reached once the IPC is up.
struct DecisionEmbedder {
  // Null until reach_decision_embedder stores a sink. It is atomic because the sink is set after
  // the engine was built, when an embedding may already be reading it.
  std::atomic<ipc::EventSink*> events{nullptr};
};

Task<Result<shared_memory::EmbeddingVectors>> decision_embed(shared_memory::Runtime* runtime,
                                                             DecisionEmbedder* embedder, AsyncRuntime* async,
                                                             std::vector<std::string> texts,
                                                             std::chrono::milliseconds limit) {
  // Read when the coroutine runs, not when the engine is built, so a sink stored later is picked
  // up. A null sink is passed on as it is.
  ipc::EventSink* events = embedder->events.load();
  auto vectors = co_await shared_memory::runtime_embed(*runtime, events, *async, std::move(texts), limit);
  co_return vectors;
}

}  // namespace

Result<void> manage_decisions(ipc::StateRegistry& state, AsyncRuntime* runtime,
                              std::shared_ptr<settings::StoredKeys> keys,
                              std::shared_ptr<decision::DecisionCatalog> catalog) {
  if (!catalog) catalog = std::make_shared<decision::DecisionCatalog>();
  // The catalogue, statistics, cache and embedder are managed before the engine, which keeps bare
  // pointers to them; the managed state is what keeps them alive. The first failure ends the
  // setup, and what was managed up to then stays.
  if (auto r = state.manage(catalog); !r) return r;
  auto stats = std::make_shared<decision::DecisionStats>();
  if (auto r = state.manage(stats); !r) return r;
  auto cache = std::make_shared<decision::EmbeddingCache>();
  if (auto r = state.manage(cache); !r) return r;
  auto embedder = std::make_shared<DecisionEmbedder>();
  if (auto r = state.manage(embedder); !r) return r;
  auto engine = std::make_shared<decision::DecisionEngine>();
  // Without a runtime the client stays unset.
  if (runtime != nullptr) engine->client = std::make_shared<http::HttpClient>(runtime->executor());
  engine->runtime = runtime;
  engine->hosts = decision_hosts();
  engine->catalog = catalog.get();
  engine->stats = stats.get();
  // Runs at each request for the routes, so both the settings and the catalogue's references are
  // current. When no shared settings were managed by the time the engine was built, they are
  // loaded directly instead.
  engine->settings = [shared = state.find<settings::Shared>(), models = catalog.get()] {
    const auto refs = models->refs();
    return (shared != nullptr ? shared->load(*refs) : settings::load_settings(*refs)).decision_models;
  };
  engine->shared = state.find<settings::Shared>();
  // Shares ownership of the key store and looks the key up on each call, so the engine holds no
  // copy of a key itself.
  engine->stored_key = [keys](std::string_view name) { return keys->get(name); };
  engine->log = [](std::string_view line) { append_app_log(line); };
  engine->embeddings = cache.get();
  // The embed function is set only if the shared memory runtime is already managed at this point;
  // managing it later does not add one.
  if (auto* shared_memory = state.find<shared_memory::Runtime>(); shared_memory != nullptr && runtime != nullptr)
    engine->embed = [shared_memory, embedder = embedder.get(), runtime](std::vector<std::string> texts,
                                                                        std::chrono::milliseconds limit) {
      return decision_embed(shared_memory, embedder, runtime, std::move(texts), limit);
    };
  return state.manage(std::move(engine));
}

// Does nothing when manage_decisions has not run. A later call replaces the sink for embeddings
// that start afterwards.
void reach_decision_embedder(ipc::StateRegistry& state, ipc::EventSink* events) {
  if (auto* embedder = state.find<DecisionEmbedder>()) embedder->events.store(events);
}

namespace {

// Free coroutines, so a frame never points into the lambda that started it.
Task<std::optional<std::string>> chat_busy_route(const decision::DecisionEngine* engine, std::string running,
                                                 std::string message) {
  // With no usable "routing" route the model is not asked, and the chat path gets nullopt at once.
  if (!decision::decision_route_available(*engine, "routing")) co_return std::nullopt;
  auto route = co_await decision::route_message_while_busy(*engine, std::move(running), std::move(message));
  co_return busy_answer(route);
}

// Makes no availability check of its own; each call goes to the engine, and busy_answer turns its
// route into the channels' words.
Task<std::optional<std::string>> channel_busy_route(const decision::DecisionEngine* engine, std::string running,
                                                    std::string message) {
  auto route = co_await decision::route_message_while_busy(*engine, std::move(running), std::move(message));
  co_return busy_answer(route);
}

Task<std::optional<channels::UrgencyRating>> channel_urgency(const decision::DecisionEngine* engine, std::string text) {
  auto label = co_await decision::classify_message_urgency(*engine, std::move(text));
  // No label means no rating, which is kept apart from a rating with a low confidence.
  if (!label) co_return std::nullopt;
  channels::UrgencyRating rating;
  rating.label = std::move(label->label);
  rating.confidence = label->confidence;
  co_return rating;
}

Task<std::optional<std::string>> channel_reply_mode(const decision::DecisionEngine* engine, std::string state_json) {
  // Parsed with exceptions off: broken text gives a discarded value, which is not an object. So
  // both "{" and "[1]" end in nullopt without asking the engine.
  OrderedJson decision_state = OrderedJson::parse(state_json, nullptr, false);
  if (!decision_state.is_object()) co_return std::nullopt;
  auto mode = co_await decision::decide_reply_mode(*engine, std::move(decision_state));
  co_return mode;
}

}  // namespace

void wire_decisions(ipc::StateRegistry& state) {
  // Without an engine the seams stay as they were. The engine pointer is copied into each function
  // below and has to outlive them, as managed state does.
  const auto* engine = state.find<decision::DecisionEngine>();
  if (engine == nullptr) return;
  if (auto* chat = state.find<chat::ChatCommandsState>()) {
    chat->route_while_busy = [engine](std::string running, std::string message) {
      return chat_busy_route(engine, std::move(running), std::move(message));
    };
  }
  if (auto* channels = state.find<channels::ChannelsState>()) {
    auto& services = channels->services;
    services.classify_urgency = [engine](std::string text) { return channel_urgency(engine, std::move(text)); };
    services.route_while_busy = [engine](std::string running, std::string message) {
      return channel_busy_route(engine, std::move(running), std::move(message));
    };
    services.reply_mode = [engine](std::string s) { return channel_reply_mode(engine, std::move(s)); };
    // These two need the chat as well as the channels, since they read and change its threads;
    // without it they stay unset.
    if (auto* chat = state.find<chat::Chat>()) {
      services.set_thread_route = [chat](std::string_view thread_key, std::uint8_t mode) {
        chat->thread_states.set_route(thread_key, mode);
      };
      services.recent_requests = [chat](const std::string& thread_key) { return recent_requests(*chat, thread_key); };
    }
  }
}

}  // namespace qv::program
