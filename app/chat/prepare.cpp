#include "app/chat/prepare.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/async/all_of.h"
#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/chat/answer.h"
#include "app/chat/attachments.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/connector_status.h"
#include "app/chat/context.h"
#include "app/chat/loop_parts.h"
#include "app/chat/messages.h"
#include "app/chat/ports.h"
#include "app/chat/thread_states.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn_tools.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"
#include "app/decision/options.h"
#include "app/extension/turn_observer.h"
#include "app/tools/definitions.h"
#include "app/providers/chat.h"
#include "app/providers/dialect.h"
#include "app/settings/settings.h"
#include "app/providers/commands/settings_view.h"
#include "app/ipc/events.h"

namespace qv::chat {

namespace {

std::string kind_of(const std::optional<Json>& context) {
  if (!context || !context->is_object()) return {};
  auto it = context->find("kind");
  return it != context->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string text_field(const Json& o, std::string_view key) {
  auto it = o.find(std::string(key));
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Live-assist material makes a turn private: it answers from other people's speech.
bool turn_is_private(const PrepareRequest& r) { return r.private_turn || r.live_evidence.has_value(); }

bool shared_memory_allowed(const PrepareRequest& r) {
  return !turn_is_private(r) && !r.context && r.surface != TurnSurface::messaging && r.surface != TurnSurface::room &&
         !addressed_with_at(r.text);
}

OrderedJson turn_user_message(const PrepareRequest& r) {
  bool openai = r.engine.openai_compatible();
  std::string kind = kind_of(r.context);
  std::optional<GifRecord> gif;
  std::optional<Json> context = r.context;
  if (kind == "gif") {
    // The model reads the same cleaned title that the history keeps.
    auto normalized = normalize_gif_message(gif_record_of(*r.context));
    if (normalized) {
      gif = *normalized;
      Json& record = context->contains("gif") && (*context)["gif"].is_object() ? (*context)["gif"] : *context;
      record["title"] = gif->title;
    }
  }
  OrderedJson m = user_message(openai, build_attachments(openai, r.text, context));
  if (r.background_task_id && !r.goal_internal && !r.context) {
    // A task's prompt is the program's own note in the task's thread, in the note's own form.
    OrderedJson note = OrderedJson::object();
    note["role"] = std::move(m["role"]);
    note["content"] = std::move(m["content"]);
    note["quonvelli_goal_internal"] = true;
    note["quonvelli_shared_memory_allowed"] = shared_memory_allowed(r);
    return note;
  }
  m["quonvelli_private"] = turn_is_private(r);
  m["quonvelli_shared_memory_allowed"] = shared_memory_allowed(r);
  if (auto state = r.chat ? r.chat->thread_states.find(r.thread_key) : std::nullopt;
      state && !state->opening_key.empty())
    m["quonvelli_line_for"] = state->opening_key;
  // A background task's prompt is the program's note in the task's thread, not the person's.
  if (r.goal_internal || r.background_task_id) m["quonvelli_goal_internal"] = true;
  if (r.reply_to) m["quonvelli_reply_to"] = *r.reply_to;
  if (gif) {
    m["quonvelli_gif"] = write_gif_json(*gif);
  } else if (kind == "file") {
    m["quonvelli_attachment_name"] = text_field(*r.context, "name");
    m["quonvelli_attachment_path"] = text_field(*r.context, "path");
  }
  return m;
}

// ---- Private direct reply ----

namespace {

// Drops the turn's message from the thread, off the I/O threads.
Task<void> prune_on(AsyncRuntime* runtime, Chat& chat, std::string thread_key) {
  std::function<void()> prune = [&chat, &thread_key] { prune_thread_history(chat, thread_key); };
  co_await run_blocking_on(runtime, std::move(prune));
}

// One attempt, as its own coroutine so that it owns its arguments.
Task<Result<OrderedJson>> send_private_attempt(providers::ProviderIo& io, providers::ResolvedEngine engine,
                                               std::string key, OrderedJson body, std::optional<std::string> session,
                                               std::optional<std::string> live_id, bool chat_tokens,
                                               std::string thread_key, const StopSignal* stop) {
  // A live-assist reply streams to the island under its request id, whatever the surface.
  if (live_id || chat_tokens) {
    providers::StreamRequest stream;
    if (live_id) stream.request_id = std::move(*live_id);
    stream.thread_key = std::move(thread_key);
    stream.stop = stop;
    stream.emit_chat_tokens = chat_tokens;
    co_return co_await providers::stream_provider_reply(io, engine, std::move(key), std::move(body), std::move(session),
                                                        std::move(stream));
  }
  co_return co_await providers::send_with_retry(io, std::chrono::seconds(90), engine, std::move(key), std::move(body),
                                                std::move(session));
}

}  // namespace

Task<TurnOutcome> private_direct_reply(ChatApp& app, const PrepareRequest& r, std::string api_key,
                                       std::optional<std::string> session, std::string system_text) {
  const providers::ResolvedEngine& engine = r.engine;
  const providers::Dialect& dialect = providers::dialect_of(engine);
  providers::DirectBodyParts parts;
  parts.engine = &engine;
  parts.max_tokens = 4096;
  parts.system = std::move(system_text);
  for (auto& m : convert_history_part(provider_messages_for_thread(*r.chat, r.thread_key), dialect.id()))
    parts.messages.push_back(std::move(m));
  parts.cache_system = is_known_anthropic_endpoint(engine);
  parts.cache_break = kContextSeparator;
  OrderedJson body = dialect.direct_body(std::move(parts));
  // The meeting evidence and the capture join the last message of the request, never the thread.
  if (r.live_evidence)
    if (auto messages = body.find("messages");
        messages != body.end() && messages->is_array() && !messages->empty() && messages->back().is_object())
      add_live_evidence(messages->back(), dialect, *r.live_evidence);
  providers::apply_reasoning_config(engine, body);

  std::optional<std::string> live_id = r.live_evidence ? r.live_evidence->live_request_id : std::nullopt;
  bool chat_tokens = r.surface == TurnSurface::desktop_chat || r.surface == TurnSurface::voice_call;
  const StopSignal& stop = *r.stop_flag;
  unsigned retries = 0;
  for (;;) {
    Task<Result<OrderedJson>> attempt =
        send_private_attempt(*app.io, engine, api_key, body, session, live_id, chat_tokens, r.thread_key, &stop);
    auto finished = co_await until_stopped(std::move(attempt), stop);
    if (!finished) {
      co_await prune_on(app.runtime, *r.chat, r.thread_key);
      co_return fail(std::string(kConversationStopped));
    }
    if (!*finished) {
      co_await prune_on(app.runtime, *r.chat, r.thread_key);
      co_return std::move(*finished).error();
    }
    auto read = dialect.direct_reply(**finished);
    if (!read) {
      co_await prune_on(app.runtime, *r.chat, r.thread_key);
      co_return std::move(read).error();
    }
    if (!trim(read->text).empty()) {
      read->assistant["quonvelli_private"] = true;
      co_await append_message_on(app.runtime, *r.chat, r.thread_key, std::move(read->assistant));
      co_return TurnReply{read->text, {}};
    }
    bool truncated = dialect.truncated(**finished);
    if (retries >= 2) {
      co_await prune_on(app.runtime, *r.chat, r.thread_key);
      co_return fail(providers::budget_spent_thinking_error(truncated));
    }
    ++retries;
    log_line("ui  the model settled without visible content, retrying the same turn ({}/{}{})", retries, 2,
             truncated ? ", the output budget ran out" : "");
    if (truncated && !(body["max_tokens"].is_number_unsigned() && body["max_tokens"].get<std::uint64_t>() > 16383))
      body["max_tokens"] = 16384;
    co_await sleep_for(std::chrono::milliseconds(500) * retries);
  }
}

// ---- Turn preparation ----


namespace {

// What the turn adds to the person's message it answers: the shared memories recalled for
// it ({"count", "harnesses"}) and the decision-model consultations made so far.
OrderedJson opening_row_metadata(const std::optional<std::string>& recall, const extension::TurnDecisions* decisions) {
  OrderedJson meta = OrderedJson::object();
  if (recall) {
    auto parsed = parse_json(*recall, "the shared-memory recall");
    if (parsed && parsed->is_object() && parsed->contains("memories") && (*parsed)["memories"].is_array() &&
        !(*parsed)["memories"].empty()) {
      const Json& memories = (*parsed)["memories"];
      std::vector<std::string> harnesses;
      for (const auto& m : memories)
        if (m.is_object() && m.contains("harnessId") && m["harnessId"].is_string())
          harnesses.push_back(m["harnessId"].get<std::string>());
      std::sort(harnesses.begin(), harnesses.end());
      harnesses.erase(std::unique(harnesses.begin(), harnesses.end()), harnesses.end());
      OrderedJson shared = OrderedJson::object();
      shared["count"] = memories.size();
      shared["harnesses"] = harnesses;
      meta["quonvelli_shared_memory"] = std::move(shared);
    }
  }
  if (decisions != nullptr)
    if (auto records = decisions->records(); !records.empty()) meta["quonvelli_decisions"] = records;
  return meta;
}

// A connector tool as the decision model weighs it: its name and the start of what it does.
Json connector_candidate(const OrderedJson& entry) {
  const OrderedJson* named = &entry;
  if (auto fn = entry.find("function"); fn != entry.end() && fn->is_object()) named = &*fn;
  auto text = [named](const char* key) {
    auto it = named->find(key);
    return it != named->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return Json{{"id", text("name")}, {"description", cut_chars(text("description"), 300)}};
}

// The connector operation the decision model suggests starting with; none without one.
// Owns what it reads, as it runs beside the recall.
Task<std::optional<std::string>> connector_suggestion(const decision::DecisionEngine* engine, std::string text,
                                                      std::vector<Json> candidates,
                                                      std::shared_ptr<extension::TurnDecisions> decisions) {
  co_return co_await decision::pick_connector_operation(*engine, "tools", std::move(text), std::move(candidates),
                                                        decisions.get());
}

// The shared memories recalled for the message, as the recall text; none when nothing came.
Task<std::optional<std::string>> memory_recall(const SharedMemoryTurns* port, AsyncRuntime* runtime,
                                               ipc::EventSink* events, std::string text) {
  std::string recalled = co_await port->recall(*runtime, *events, std::move(text));
  if (recalled.empty()) co_return std::nullopt;
  co_return recalled;
}

// Sets `meta`'s keys on the last user message of the thread's live conversation, in the
// store and in the cached history; left as it is while a turn holds another conversation.
void merge_opening_metadata(Chat& chat, std::string_view thread_key, const OrderedJson& meta) {
  if (!chat.store.is_open()) return;
  auto active = chat.store.active_conversation(thread_key);
  if (!active || !*active) return;
  {
    qv::MutexLock lock(chat.turn_sessions_mutex);
    auto it = chat.turn_sessions.find(std::string(thread_key));
    if (it != chat.turn_sessions.end() && it->second != **active) return;
  }
  // Held across the store's rewrite, so the cached list and the stored row change together.
  qv::MutexLock lock(chat.histories_mutex);
  auto it = chat.histories.find(std::string(thread_key));
  if (it == chat.histories.end()) return;
  ThreadHistory& history = it->second;
  for (std::size_t i = history.size(); i > 0; --i) {
    const StoredMessage& m = history[i - 1];
    if (!m.is_object() || m.value("role", OrderedJson()) != "user") continue;
    StoredMessage changed = m;
    for (auto kv = meta.begin(); kv != meta.end(); ++kv) changed[kv.key()] = kv.value();
    if (auto r = chat.store.update_message_at(thread_key, **active, i - 1, changed); !r) {
      log_line("ui  a turn's opening row kept its first form: {}", r.error().message);
      return;
    }
    history.edit()[i - 1] = std::move(changed);
    return;
  }
}

}  // namespace

TurnToolBuilders turn_tool_builders(ChatApp& app) {
  TurnToolBuilders builders;
  if (app.tool_sources == nullptr) return builders;
  builders.base = [&app](TurnTools& list, const ToolFlags& f, const std::vector<OrderedJson>& admitted,
                         const extension::TurnOffer& turn) {
    std::vector<SharedJson> connector_tools(admitted.begin(), admitted.end());
    list = qv::tools::turn_tool_definitions({f.computer_use, f.coding_tools, f.connectors, f.vault_credentials},
                                            connector_tools, *app.tool_sources, turn);
  };
  builders.families = app.tool_sources->families.get();
  if (app.tool_sources->devices != nullptr)
    builders.devices = [devices = app.tool_sources->devices](TurnTools& list, std::string_view companion_id) {
      devices->add(list, companion_id);
    };
  return builders;
}

Task<TurnOutcome> prepare_turn(ChatApp& app, PrepareRequest r) {
  // The key (the credential store) and the provider's session of this conversation (kept
  // with it in the store) wait on the disk or the Secret Service.
  // The person's message is stored in the same trip, once the key is there.
  const bool gif_refused = kind_of(r.context) == "gif" && !gif_message_url(gif_record_of(*r.context).url);
  const bool store_message = !r.goal_prompt;
  const bool is_private = turn_is_private(r);
  // Gathering the companion's outside tools goes out to their servers between the opening
  // trip and the tools' build; without it, the build joins the opening trip.
  const bool gathers = r.connectors && !is_private && app.connectors != nullptr && !r.connectors_none;

  ToolListInput tools_in;
  tools_in.flags = ToolFlags{r.computer_use, r.coding_tools, r.connectors, r.vault_credentials};
  tools_in.surface = r.surface;
  tools_in.private_turn = is_private;
  tools_in.goal_internal = r.goal_internal;
  tools_in.companion_id = r.companion_id;
  tools_in.thread_key = r.thread_key;
  tools_in.thread_states = &r.chat->thread_states;
  const TurnToolBuilders builders = turn_tool_builders(app);
  // The builders read stores (the skill catalogue among them): off the I/O threads.
  TurnTools tools;
  settings::Settings now_settings;
  bool built = false;
  std::function<void()> build = [&] {
    tools = build_turn_tools(tools_in, builders);
    now_settings = settings::current_settings(app.shared);
    built = true;
  };

  // The key (the credential store) and the provider's session of this conversation (kept
  // with it in the store) wait on the disk or the Secret Service.
  // The person's message is stored in the same trip, once the key is there.
  struct Opened {
    Result<std::string> key;
    std::string session;
  };
  auto open = [&app, &r, &build, gif_refused, store_message, gathers] {
    Opened out{providers::provider_api_key(r.engine, *app.io->credentials),
               conversation_api_session_id(*r.chat, r.thread_key)};
    if (out.key && !gif_refused && store_message) (void)append_message(*r.chat, r.thread_key, turn_user_message(r));
    if (out.key && !gif_refused && !gathers) build();
    return out;
  };
  Opened opened = co_await run_blocking_on(app.runtime, std::move(open));
  Result<std::string> key = std::move(opened.key);
  if (!key) co_return std::move(key).error();
  std::optional<std::string> session = std::move(opened.session);
  if (gif_refused) co_return fail(std::string(kGifRefused));

  if (store_message) emit_chat_history_changed(app.events, r.thread_key);

  // The companion's outside tools for this turn: a failed gathering fails a conversation's
  // turn, while a background task runs on without them.
  std::vector<OrderedJson> connectors;
  std::string connector_status;
  std::shared_ptr<const extension::ConnectorTurn> connector_turn;
  if (r.connectors && !is_private) {
    extension::GatheredConnectors gathered;
    bool without = false;
    if (gathers) {
      auto collected = co_await app.connectors->gather(r.companion_id);
      if (collected) {
        gathered = std::move(*collected);
        if (gathered.mcp_connections && r.chat != nullptr) r.chat->mcp_connections.replace(*gathered.mcp_connections);
      } else if (r.background_task_id) {
        append_app_log(fmt::format("ui  background task {} runs without connectors: {}", *r.background_task_id,
                                   collected.error().message));
        without = true;
      } else {
        co_await prune_on(app.runtime, *r.chat, r.thread_key);
        co_return std::move(collected).error();
      }
    }
    connectors = gathered.tools;
    if (!without) connector_status = connector_status_context(gathered.connectors, gathered.admission);
    connector_turn = std::move(gathered.turn);
  }

  if (!built) {
    tools_in.connectors = connectors;
    co_await run_blocking_on(app.runtime, std::move(build));
  }
  for (const auto ability : r.withheld_abilities) tools.remove_needing(ability);
  // Elided tool results stay readable in every turn that is offered tools.
  if (!is_private && builders.families != nullptr)
    builders.families->offer(tools, turn_offer(tools_in), extension::OfferPlace::reading);
  else if (!is_private)
    tools.add(qv::tools::tool_output_read_tool_definition(), qv::tools::tool_output_read_tool_traits());
  if (r.delegated_tools) r.delegated_tools(tools);
  // Without the tool chain only the tools with an executor of their own can run.
  const ToolExecutors& executors = app.turn.tools != nullptr ? *app.turn.tools : no_tool_executors();
  if (!executors.chain) {
    std::set<std::string, std::less<>> available;
    for (const auto& [name, fn] : executors.by_name) available.insert(name);
    keep_available_tools(tools, available);
  }

  // The catalogue of the system text: the offered tools with their traits and the skills.
  // The catalogue reads only the tools' names and traits: the definitions stay where they are.
  qv::tools::ToolList offered;
  if (!is_private) {
    for (const auto& entry : tools.entries)
      if (auto name = qv::tools::tool_definition_name(*entry.definition)) {
        OrderedJson named = OrderedJson::object();
        named["name"] = std::move(*name);
        offered.add(std::move(named), entry.traits);
      }
    offered.skill_entries = tools.skill_entries;
  }
  qv::tools::CatalogContext catalog;
  const auto& routes = now_settings.decision_models.routes;
  catalog.browser_route = routes.contains("browser");
  catalog.browser_route_respan = qv::tools::browser_route_is_respan(routes);
  catalog.scratch_folder = (local_app_dir() / "scratch").string();
  // A background task's connector note follows its instructions, after the blocks; any other
  // turn carries it in the base text, before the tool catalogue.
  const bool note_after_instructions = r.background_task_id.has_value();
  std::string system_text = base_system_prompt_with(r.companion_prompt, offered,
                                                    note_after_instructions ? std::string_view() : std::string_view(connector_status),
                                                    r.surface, now_settings.app_language, catalog);
  const std::string& observed = r.observed_text ? *r.observed_text : r.text;
  if (app.turn.observers != nullptr && (!r.observed_text || !observed.empty())) {
    extension::TurnStart start{r.companion_id,   r.thread_key,     observed, is_private,
                               r.goal_internal, r.background_task_id.has_value()};
    start.decisions = r.decisions.get();
    start.attachment = r.context.has_value();
    start.channel = r.channel_thread;
    start.companion_part = r.companion_part;
    std::string blocks = co_await app.turn.observers->context_blocks(start);
    system_text += blocks;
  }
  system_text += r.system_addition;
  if (note_after_instructions && !connector_status.empty()) system_text += fmt::format("\n\n{}", connector_status);

  if (!is_private || providers::is_cli_engine(r.engine.provider)) {
    TurnRequest turn;
    turn.chat = r.chat;
    turn.thread_key = r.thread_key;
    turn.engine = r.engine;
    turn.api_key = std::move(*key);
    turn.tools = tools.definitions();
    turn.goal_prompt = r.goal_prompt;
    // The connector suggestion and the memory recall run side by side; the turn waits for both.
    const bool recall_asked = !r.goal_prompt || !r.text.empty();
    const bool recalls = recall_asked && shared_memory_allowed(r) && app.shared_memory;
    const bool suggests =
        !is_private && kind_of(r.context) != "file" && !r.stop_flag->requested() && app.decisions != nullptr;
    std::vector<Task<std::optional<std::string>>> both;
    if (suggests) {
      std::vector<Json> candidates;
      for (const auto& entry : connectors) candidates.push_back(connector_candidate(entry));
      both.push_back(connector_suggestion(app.decisions, r.text, std::move(candidates), r.decisions));
    }
    if (recalls) {
      turn.recall_revision = app.shared_memory->consent_revision();
      both.push_back(memory_recall(app.shared_memory, app.runtime, app.events, r.text));
    }
    std::vector<std::optional<std::optional<std::string>>> found = co_await all_of(std::move(both));
    if (suggests && found.front() && *found.front())
      system_text += "\nOptional connector discovery suggestion: " + **found.front();
    if (recalls && found.back() && *found.back()) turn.recall_text = std::move(**found.back());
    // Built once both are in: the suggestion's consultation is one of the turn's decisions.
    OrderedJson opening = opening_row_metadata(turn.recall_text, r.decisions.get());
    if (!opening.empty()) {
      auto merge = [chat = r.chat, thread_key = r.thread_key, &opening] {
        merge_opening_metadata(*chat, thread_key, opening);
      };
      co_await run_blocking_on(app.runtime, std::move(merge));
    }
    turn.decisions = r.decisions;
    turn.tool_names = tools.names();
    turn.tool_list = std::make_shared<const TurnTools>(std::move(tools));
    turn.connectors = connectors;
    turn.connector_turn = connector_turn;
    turn.system_text = std::move(system_text);
    turn.stop = r.stop_flag;
    turn.session_id = session;
    turn.companion_id = r.companion_id;
    turn.background_task_id = r.background_task_id;
    turn.channel_thread = r.channel_thread;
    turn.live_evidence = r.live_evidence;
    turn.after_end = std::move(r.after_end);
    // Each turn has its own copy of the services, with the settings of this moment.
    TurnServices services = app.turn;
    services.io = app.io;
    services.events = app.events;
    services.runtime = app.runtime;
    settings::Settings now = app.shared->settings();
    services.provider_settings = providers::commands::provider_settings(now);
    services.interface_language = now.app_language;
    co_return co_await run_chat_turn(services, std::move(turn));
  }
  co_return co_await private_direct_reply(app, r, std::move(*key), session, std::move(system_text));
}

}  // namespace qv::chat
