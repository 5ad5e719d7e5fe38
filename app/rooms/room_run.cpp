/*
 * Carries one message from a person through a room: it is stored, a first speaker is chosen, and
 * the companions then answer one at a time, each posted reply deciding who may speak next. The run
 * holds the gate and the room's slot in the shared run state from before the message is stored
 * until it returns, and checks the stop flag there between turns. Each companion's turn works on a
 * temporary chat thread whose key also ties together its registration, its background origin and
 * its reactions. Store work mostly goes through the blocking runner, and windows follow along
 * through events emitted after the rows are written.
 */
#include <fmt/format.h>

#include <map>

#include "app/async/blocking.h"
#include "app/background/registries.h"
#include "app/chat/answer.h"
#include "app/chat/attachments.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages_window.h"
#include "app/chat/reaction_tool.h"
#include "app/companion_runs/commands.h"
#include "app/companions/settings_view.h"
#include "app/core/ids.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/decision/engine.h"
#include "app/decision/options.h"
#include "app/ipc/events.h"
#include "app/providers/commands/settings_view.h"
#include "app/rooms/prompts.h"
#include "app/rooms/records.h"
#include "app/rooms/routing.h"
#include "app/rooms/run_state.h"
#include "app/rooms/runs.h"
#include "app/rooms/turns.h"
#include "app/rooms/writers.h"
#include "app/settings/settings.h"

namespace qv::rooms {

namespace {

// Counts handoffs tried, not replies posted: a companion that passes or fails uses one up. With
// the opening turn, a run therefore has at most 9 turns, numbered 0 to 8.
constexpr std::size_t kMaxHandoffs = 8;
// Counts posted replies only, the opening one included, so two companions that keep naming each
// other come to an end.
constexpr std::int64_t kMaxRepliesPerCompanion = 3;

// What one turn needs. The settings and room are borrowed from the run's coroutine, which awaits
// the turn and so outlives it; the rest is owned. A sender name marks a handoff from another
// companion, and without one the text is the person's.
struct ReplyRequest {
  std::optional<Json> context;
  const settings::Settings* settings = nullptr;
  const Room* room = nullptr;
  std::string run_id;
  std::string companion_id;
  RoomMessage trigger;
  std::string text;
  std::size_t sequence = 0;
  std::optional<std::string> sender_name;
  std::optional<std::string> parent_id;
  std::optional<RoomMessage> reply_to;
};

// Announces a system note; the outcome stays "nothing" unless storing it fails.
Result<std::optional<RoomMessage>> note_and_nothing(const companions::CompanionsStore& store, ipc::EventSink& events, const Room& room, std::string_view run_id,
                                                    std::string text) {
  ASSIGN_OR_RETURN(auto note, post_room_system_message(store, room.id, run_id, text));
  emit_room_turn(events, note);
  return std::optional<RoomMessage>();
}

// Counts back from the message that triggered the turn: 0 is that message itself, 1 the newest
// eligible one before it. With eligible messages A, B, C from old to new, 2 means B. If the list
// can't be read, reactions on earlier messages are skipped while those on the trigger still go
// ahead.
void apply_reactions(const companions::CompanionsStore& store, ipc::EventSink& events, const ReplyRequest& req,
                     const std::vector<std::pair<std::int64_t, std::string>>& pending) {
  if (pending.empty()) return;
  std::vector<RoomMessage> earlier;
  const bool back = std::any_of(pending.begin(), pending.end(), [](const auto& p) { return p.first > 0; });
  if (back) {
    auto listed = list_room_messages(store, req.room->id, req.parent_id);
    if (listed)
      for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
        // Walks from newest to oldest and leaves out whatever would shift the count: the trigger,
        // anything posted after it, system notes and the companion's own messages.
        if (it->id == req.trigger.id || it->created_at > req.trigger.created_at || it->author_kind == "system") continue;
        if (it->author_id && *it->author_id == req.companion_id) continue;
        earlier.push_back(*it);
      }
  }
  RoomMessage trigger = req.trigger;
  for (const auto& [messages_back, emoji] : pending) {
    // Bounds the index before it is used: with two earlier messages, 3 and -1 are both skipped.
    if (messages_back < 0 || static_cast<std::size_t>(messages_back) > earlier.size()) continue;
    RoomMessage& target = messages_back == 0 ? trigger : earlier[static_cast<std::size_t>(messages_back) - 1];
    // Every reaction the tool took lands: it told the companion so.
    if (add_companion_reaction(store, target, req.companion_id, emoji)) emit_room_turn(events, target);
  }
}

// One companion's reply: the stored message, none when it passes or cannot answer, or the
// error text of its failed turn.
Task<Result<std::optional<RoomMessage>>> run_room_reply(const RunServices& s, ReplyRequest req) {
  const companions::CompanionsStore& store = *s.app->companion_store;
  chat::ChatApp& app = *s.app;
  ipc::EventSink& events = *app.events;
  const companions::CompanionSettings view = companions::companion_settings(*req.settings);
  auto read_companion = [&store, &req, &view] { return companions::load_companion(store, req.companion_id, view); };
  auto companion = co_await run_blocking_on(app.runtime, std::move(read_companion));
  // A companion that can't be loaded, or has no usable engine, leaves a note and counts as having
  // nothing to say. That is a success for the caller, so an opening turn that ends here does not
  // mark the run as failed.
  if (!companion)
    co_return note_and_nothing(store, events, *req.room, req.run_id,
                               fmt::format("A companion in this room could not answer: {}", companion.error().message));
  auto engine = providers::resolve_companion_engine(
      providers::CompanionEngineChoice{companion->provider, companion->model, companion->effort},
      providers::commands::provider_settings(*req.settings));
  if (!engine)
    co_return note_and_nothing(store, events, *req.room, req.run_id,
                               fmt::format("{} could not answer: {}", companion->name, engine.error().message));
  auto read_messages = [&store, &req] { return list_room_messages(store, req.room->id, std::nullopt); };
  auto listed = co_await run_blocking_on(app.runtime, std::move(read_messages));
  if (!listed) co_return std::move(listed).error();

  RoomTextInput input;
  input.room = req.room;
  input.companion_name = companion->name;
  input.recent = std::move(*listed);
  input.reply_to = req.reply_to;
  input.text = req.text;
  input.sender_name = req.sender_name;
  const std::string room_text = room_reply_text(input);

  OrderedJson thinking = room_run_status(req.room->id, req.run_id, "thinking");
  thinking["speakerId"] = companion->id;
  thinking["speakerName"] = companion->name;
  events.emit_all("room-run-changed", thinking);
  // The sequence keeps keys apart when a companion speaks twice in one run: c2 opening and then
  // answering the third handoff gives keys ending in c2:0 and c2:3.
  const std::string key = fmt::format("room:{}:{}:{}:{}", req.room->id, req.run_id, companion->id, req.sequence);

  // Registered before the turn starts and removed once it ends, whatever the result, so code that
  // looks the key up during the turn finds its room, run and thread.
  s.runs->register_thread(ThreadInfo{key, req.room->id, req.run_id, companion->id, req.text, req.parent_id, ThreadKind::room});
  HeadlessTurn turn;
  turn.thread_key = key;
  turn.companion = &*companion;
  turn.engine = std::move(*engine);
  // The model reads the room's framing with recent messages around the text, while memory gets the
  // bare words; otherwise the transcript would be taken for something newly said.
  turn.text = room_text;
  turn.memory_text = req.text;
  // Only the person's own message without a context gets the decision advice, asked about
  // their words rather than the room's framing of them.
  turn.observed_text = !req.context && !req.sender_name ? req.text : std::string();
  turn.context = req.context;
  turn.stop = s.runs->room_stop_signal();
  turn.surface = chat::TurnSurface::room;
  // Work the turn hands to the background reports back into this room, in this thread.
  background::RunOrigin origin;
  origin.kind = background::RunOrigin::Kind::room;
  origin.first = key;
  origin.place = req.room->id;
  origin.run = req.run_id;
  origin.member = companion->id;
  origin.fifth = cut_chars(req.text, 80);
  origin.extra = req.parent_id;
  // Has to be in place before the turn runs, since the turn may hand work off at any moment. It is
  // taken out again right after, as the key is not used for another turn.
  if (app.background_registries != nullptr) (void)app.background_registries->room_turns.insert(key, std::move(origin));
  auto reply = co_await run_headless_turn(app, std::move(turn));
  if (app.background_registries != nullptr) (void)app.background_registries->room_turns.take(key);
  s.runs->unregister_thread(key);
  // The turn's working thread is read once more and dropped; the chat store waits on the disk.
  auto wind_up = [&app, &key] {
    // Read first, delete second: the window holds the steps, sources and GIF that are attached to
    // the stored reply below.
    chat::MessagesWindow window = chat::recent_messages_window(*app.chat, key);
    chat::delete_provider_conversations(*app.chat, key);
    return window;
  };
  const chat::MessagesWindow activity = co_await run_blocking_on(app.runtime, std::move(wind_up));
  std::vector<std::pair<std::int64_t, std::string>> pending;
  if (s.reactions) pending = s.reactions->take(key);
  // Checked before the error, so a turn that fails while a stop is pending ends quietly instead of
  // posting a "could not answer" note. A finished reply is dropped too.
  if (s.runs->room_stop_requested()) co_return std::optional<RoomMessage>();
  // Unlike the failures before the turn, this one posts the note and also returns the error. The
  // opening turn's caller ends the run as failed; the handoff loop just tries the next companion.
  if (!reply) {
    auto note = post_room_system_message(store, req.room->id, req.run_id,
                                         fmt::format("{} could not answer: {}", companion->name, reply.error().message));
    if (!note) co_return std::move(note).error();
    emit_room_turn(events, *note);
    co_return std::move(reply).error();
  }
  std::optional<Gif> gif;
  if (activity.gif)
    if (auto read = read_gif(Json(*activity.gif))) gif = std::move(*read);
  std::string text = trim(*reply);
  // PASS clears the text but not the GIF. "PASS" with a GIF posts a message with empty text, and
  // "PASS" alone posts nothing.
  const bool passed = is_pass_reply(text);
  if (passed) text.clear();
  const bool posts = !text.empty() || gif.has_value();
  // The room's rows wait on the disk.
  auto store_reply = [&store, &events, &req, &pending, &companion, &text, &activity, &gif,
                      posts]() -> Result<std::optional<RoomMessage>> {
    // Comes before the check for something to post, so a companion that passes can still react.
    apply_reactions(store, events, req, pending);
    if (!posts) return std::optional<RoomMessage>();
    ASSIGN_OR_RETURN(auto posted, post_room_message(store, req.room->id, req.run_id, companion->id, companion->name,
                                                    text, req.parent_id));
    if (set_room_message_activity(store, posted.id, activity.steps, activity.sources)) {
      posted.steps = activity.steps;
      posted.sources = activity.sources;
    }
    // The message is already stored at this point, so a GIF that can't be saved is logged and the
    // reply stands without it.
    if (gif)
      if (auto kept = set_room_message_media(store, posted, gif, std::nullopt, std::nullopt); !kept)
        log_line("ui  a room message's GIF could not be saved: {}", kept.error().message);
    return std::optional<RoomMessage>(std::move(posted));
  };
  auto stored = co_await run_blocking_on(app.runtime, std::move(store_reply));
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return std::optional<RoomMessage>();
  std::optional<RoomMessage> posted = std::move(*stored);
  emit_room_turn(events, *posted);
  events.emit_all("room-changed", nullptr);
  co_return std::optional<RoomMessage>(std::move(*posted));
}

// A room deleted while its run went on takes no more notes.
bool room_still_there(const companions::CompanionsStore& store, std::string_view room_id) {
  auto db = store.lend();
  if (!db) return true;
  auto st = db->prepare("SELECT 1 FROM rooms WHERE id=?1");
  if (!st) return true;
  st->bind(1, room_id);
  auto row = st->step();
  return !row || *row;
}

// Ties the room's running state to scope, so each early return of the run clears it. Copying is
// deleted because a second destructor would end the run twice.
struct RoomRunSlot {
  RoomRunSlot(RunState& runs, std::string_view room_id) : runs_(runs) { runs_.begin_room_run(room_id); }
  RoomRunSlot(const RoomRunSlot&) = delete;
  RoomRunSlot& operator=(const RoomRunSlot&) = delete;
  ~RoomRunSlot() { runs_.end_room_run(); }
  RunState& runs_;
};

// Holds only the opening reply, or null when there was none; replies from handoffs reach the
// windows through events.
OrderedJson send_result(std::string_view run_id, const RoomMessage& user, const std::optional<RoomMessage>& reply) {
  OrderedJson o = OrderedJson::object();
  o["runId"] = run_id;
  o["user"] = room_message_json(user);
  o["reply"] = reply ? room_message_json(*reply) : OrderedJson(nullptr);
  return o;
}

// Searches the newest 200 top-level messages. A failed read gives none, and the speaker is then
// chosen as if the message answered nobody in particular.
std::optional<RoomMessage> find_reply_target(const companions::CompanionsStore& store, const std::optional<std::string>& parent, std::string_view room_id) {
  if (!parent) return std::nullopt;
  auto listed = list_room_messages(store, room_id, std::nullopt);
  if (!listed) return std::nullopt;
  for (auto& m : *listed)
    if (m.id == *parent) return std::move(m);
  return std::nullopt;
}

// Checks the shape before reading, so a context that is no object, or whose kind is no string,
// counts as having no kind rather than throwing.
std::optional<std::string> context_kind(const std::optional<Json>& context) {
  if (!context || !context->is_object() || !context->contains("kind") || !(*context)["kind"].is_string())
    return std::nullopt;
  return (*context)["kind"].get<std::string>();
}

std::optional<std::string> context_text(const Json& context, std::string_view key) {
  auto it = context.find(key);
  if (it == context.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The router's choice of the first speaker: the decision model's pick, then (when allowed)
// a coding-agent program's; none leaves it to the first member.
Task<std::optional<std::string>> route_first_speaker(const RunServices& s, const settings::Settings& settings,
                                                     const Room& room, std::string prompt) {
  const companions::CompanionsStore& store = *s.app->companion_store;
  auto read_messages = [&store, &room] { return list_room_messages(store, room.id, std::nullopt); };
  auto listed = co_await run_blocking_on(s.app->runtime, std::move(read_messages));
  std::vector<RoomMessage> messages = listed ? std::move(*listed) : std::vector<RoomMessage>();
  auto read_roster = [&store, &settings] { return companions::list_companions(store, companions::companion_settings(settings)); };
  auto roster = co_await run_blocking_on(s.app->runtime, std::move(read_roster));
  std::vector<companions::Companion> known = roster ? std::move(*roster) : std::vector<companions::Companion>();
  const RouterRequest request = room_router_request(room.members, messages, prompt, known);
  if (s.decision != nullptr) {
    std::optional<std::string> picked =
        co_await decision::pick_best_option(*s.decision, "companions", request.options, request.conversation);
    if (picked) co_return picked;
  }
  // With fewer than two options there is nothing to choose, so the program is not started.
  if (settings.room_router_cli && request.options.size() >= 2 && s.host) {
    std::optional<OrderedJson> answer = co_await s.host->cli_decision(router_cli_prompt(request), router_cli_schema(request));
    co_return router_cli_choice(request, answer);
  }
  co_return std::nullopt;
}

// The companions a reply hands the turn to; each unclear mention is asked of the decision
// model, then (when allowed) of a coding-agent program, and dropped only on a clear no.
Task<std::vector<std::string>> next_speakers(const RunServices& s, const settings::Settings& settings,
                                             const Room& room, RoomMessage reply) {
  ReplyMentions mentions = read_reply_mentions(room, reply);
  std::vector<std::string> kept;
  for (const auto& id : mentions.unclear) {
    std::string name;
    for (const auto& m : room.members)
      if (m.companion_id == id) name = m.name;
    // Three states: yes, no, and no answer yet. Only a missing answer from the decision model
    // leads to the second question; a clear no from it is final.
    std::optional<bool> asks;
    if (s.decision != nullptr) {
      std::optional<OrderedJson> result = co_await decision::ask_decision_model(
          *s.decision, "companions", handoff_questions(name), handoff_state(reply.text));
      asks = handoff_answer(result);
    }
    if (!asks && settings.room_router_cli && s.host) {
      std::optional<OrderedJson> answer =
          co_await s.host->cli_decision(handoff_cli_prompt(name, reply.text), handoff_cli_schema());
      asks = handoff_cli_answer(answer);
    }
    // Silence keeps the mention: yes and unanswered both pass, and only an explicit false drops
    // it. With no decision model and the program switched off, each unclear mention is kept.
    if (asks != std::optional<bool>(false)) kept.push_back(id);
  }
  mentions.unclear = std::move(kept);
  co_return handoff_queue(room, reply, mentions);
}

}  // namespace

// Input is checked before the gate is taken, and the gate before anything is stored, so a refused
// message leaves no trace in the room. Once the person's message is saved it stays, even if no
// companion answers.
Task<Result<OrderedJson>> run_room_turn(RunServices services, RoomSend req) {
  const companions::CompanionsStore& store = *services.app->companion_store;
  chat::ChatApp& app = *services.app;
  ipc::EventSink& events = *app.events;
  if (auto paused = companion_runs::ensure_not_paused(*app.shared); !paused) co_return std::move(paused).error();
  const std::string prompt = trim(req.prompt);
  std::optional<Json> context = req.context;
  if (context && context->is_null()) context.reset();
  // The limit is in characters after trimming, not bytes: 4,000 pass and 4,001 do not. An empty
  // prompt is accepted only with a context, such as a GIF sent without words.
  if (utf8_length(prompt) > 4'000 || (prompt.empty() && !context))
    co_return fail(fmt::format(kRoomMessageTooLong, 4'000));
  std::optional<Gif> gif;
  if (context_kind(context) == "gif") {
    auto normal = chat::normalize_gif_message(chat::gif_record_of(*context));
    if (!normal) co_return std::move(normal).error();
    gif = Gif{normal->url, normal->title, normal->width, normal->height};
  }
  RunState& runs = *services.runs;
  // Does not wait: if the gate is taken, the sender is told at once. It is held until this
  // coroutine returns, the closing reflection included.
  auto gate = runs.acquire_gate();
  if (!gate) co_return fail(std::string(kBusy));
  // One copy of the settings serves the whole run, so a change made meanwhile takes effect with
  // the next message. The reply requests point at it.
  const settings::Settings settings = app.shared->settings();
  auto read_room = [&store, &req, &settings, &runs] {
    return load_room(store, req.room_id, companions::companion_settings(settings), runs);
  };
  auto loaded = co_await run_blocking_on(app.runtime, std::move(read_room));
  if (!loaded) co_return std::move(loaded).error();
  const Room room = std::move(*loaded);
  // Declared after the gate and so destroyed before it: the room stops counting as running before
  // the gate goes. Starting it after the load means a missing room never shows as running.
  RoomRunSlot slot(runs, room.id);
  const std::string run_id = new_id("run");

  std::optional<std::string> parent;
  if (req.parent_id && !trim(*req.parent_id).empty()) parent = req.parent_id;
  if (parent) {
    auto read_top = [&store, &room] { return list_room_messages(store, room.id, std::nullopt); };
    auto top = co_await run_blocking_on(app.runtime, std::move(read_top));
    if (!top) co_return std::move(top).error();
    // A parent must be one of the newest 200 top-level messages. The id of a reply inside a thread
    // is refused, which keeps threads one level deep.
    if (std::none_of(top->begin(), top->end(), [&](const RoomMessage& m) { return m.id == *parent; }))
      co_return fail(std::string(kRoomReplyGone));
  }
  auto store_user = [&store, &room, &run_id, &parent, &prompt, &context, &gif]() -> Result<RoomMessage> {
    ASSIGN_OR_RETURN(auto user, post_person_room_message(store, room.id, run_id, parent, prompt));
    if (context_kind(context) == "file") {
      auto attached = set_room_message_media(store, user, std::nullopt, context_text(*context, "name"),
                                             context_text(*context, "path"));
      if (!attached) return std::move(attached).error();
    } else if (gif) {
      auto attached = set_room_message_media(store, user, gif, std::nullopt, std::nullopt);
      if (!attached) return std::move(attached).error();
    }
    return user;
  };
  auto user = co_await run_blocking_on(app.runtime, std::move(store_user));
  if (!user) co_return std::move(user).error();
  // Sent before a speaker is chosen, so the person sees their message while the router may still
  // be asking a model.
  emit_room_turn(events, *user);

  auto read_target = [&store, &parent, &room] { return find_reply_target(store, parent, room.id); };
  const std::optional<RoomMessage> target = co_await run_blocking_on(app.runtime, std::move(read_target));
  std::optional<std::string> routed;
  if (first_speaker_needs_router(room, prompt, req.mention_ids, target)) {
    std::optional<std::string> picked = co_await route_first_speaker(services, settings, room, prompt);
    routed = std::move(picked);
  }
  const auto first = choose_first_speaker(room, prompt, req.mention_ids, target, routed);
  // A room with nobody to answer is no error: the message stays, a note explains, and the result
  // carries a null reply.
  if (!first) {
    auto note = post_room_system_message(store, room.id, run_id, kRoomEmpty);
    if (!note) co_return std::move(note).error();
    emit_room_turn(events, *note);
    events.emit_all("room-changed", nullptr);
    co_return send_result(run_id, *user, std::nullopt);
  }

  ReplyRequest opening;
  // Only the opening turn gets the context; later speakers work from the text of the reply that
  // named them.
  opening.context = context;
  opening.settings = &settings;
  opening.room = &room;
  opening.run_id = run_id;
  opening.companion_id = *first;
  opening.trigger = *user;
  opening.text = prompt;
  opening.sequence = 0;
  opening.parent_id = parent;
  opening.reply_to = target;
  auto replied = co_await run_room_reply(services, std::move(opening));
  if (!replied) {
    events.emit_all("room-changed", nullptr);
    events.emit_all("room-run-changed", room_run_status(room.id, run_id, "failed"));
    co_return std::move(replied).error();
  }
  // Kept apart from the last reply, which moves along the chain, because the sender is given the
  // opening one.
  const std::optional<RoomMessage> first_reply = *replied;
  std::map<std::string, std::int64_t> reply_counts;
  std::size_t handoffs = 0;
  std::optional<RoomMessage> last = first_reply;
  if (last) reply_counts[*first] = 1;

  // If the opening speaker passes, there is no reply to read mentions from, and the run goes
  // straight to its end.
  bool chain = last.has_value();
  // Each pass reads the mentions of the latest reply. Say A names B and C: if B passes, C is
  // tried; if B answers, the rest of A's queue is dropped and B's own mentions decide. A queue
  // that yields no posted reply ends the chain.
  while (chain) {
    chain = false;
    if (room.members.size() < 2 || runs.room_stop_requested()) break;
    std::vector<std::string> queue = co_await next_speakers(services, settings, room, *last);
    for (const auto& id : queue) {
      if (runs.room_stop_requested() || handoffs > kMaxHandoffs - 1) break;
      if (reply_counts[id] >= kMaxRepliesPerCompanion) continue;
      if (services.host) {
        // The host may refuse a further turn, and its reason is posted as a note. Breaking with
        // the chain flag still false ends the whole run, not just this companion's turn.
        if (auto refused = services.host->claim("room", fmt::format("#{}", room.name))) {
          if (auto note = post_room_system_message(store, room.id, run_id, *refused)) emit_room_turn(events, *note);
          break;
        }
      }
      // Raised before the turn, so failures and passes count toward the cap and each turn's
      // sequence, and with it its thread key, is new.
      ++handoffs;
      ReplyRequest next;
      next.settings = &settings;
      next.room = &room;
      next.run_id = run_id;
      next.companion_id = id;
      // The trigger is the reply that handed over, so a reaction at distance 0 lands on that
      // message and not on the person's.
      next.trigger = *last;
      next.text = last->text;
      next.sequence = handoffs;
      next.sender_name = last->author_name;
      next.parent_id = parent;
      auto answer = co_await run_room_reply(services, std::move(next));
      if (answer && *answer) {
        reply_counts[id] += 1;
        last = std::move(**answer);
        chain = true;
        break;
      }
    }
  }

  auto read_room_kept = [&store, &room] { return room_still_there(store, room.id); };
  // The room is looked up only after a stop. If it was deleted meanwhile, the run closes without a
  // note, as there is no room left to hold one.
  if (runs.room_stop_requested() && !co_await run_blocking_on(app.runtime, std::move(read_room_kept))) {
    events.emit_all("room-changed", nullptr);
    events.emit_all("room-run-changed", room_run_status(room.id, run_id, "interrupted"));
  } else if (runs.room_stop_requested()) {
    auto post_stopped = [&store, &room, &run_id] { return post_room_system_message(store, room.id, run_id, kStoppedByYou); };
    auto note = co_await run_blocking_on(app.runtime, std::move(post_stopped));
    if (!note) co_return std::move(note).error();
    emit_room_turn(events, *note);
    events.emit_all("room-changed", nullptr);
    events.emit_all("room-run-changed", room_run_status(room.id, run_id, "interrupted"));
  } else {
    events.emit_all("room-changed", nullptr);
    events.emit_all("room-run-changed", room_run_status(room.id, run_id, "idle"));
    // The reflection reads the room and its companions from their store.
    if (services.host) {
      auto reflect = [&services, &room, &parent] { services.host->after_run("room", room.id, parent); };
      co_await run_blocking_on(app.runtime, std::move(reflect));
    }
  }
  co_return send_result(run_id, *user, first_reply);
}

}  // namespace qv::rooms
