/*
 * Runs one question put to a companion group, from the busy check to the stored outcome.
 * run_companion_group validates the request, takes the run gate and the active slot, writes the
 * run's row and hands a Discussion to discuss, which works through a queue of speakers one at a
 * time and may end with a summary by the lead. Each message is stored before it is announced, so
 * windows hear of rows that exist. Database work goes to the blocking pool, and its lambdas borrow
 * locals by reference, which holds because each job is awaited at once. A stop request is looked
 * at between steps and wins over whatever the turn returned.
 */
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>

#include "app/async/blocking.h"
#include "app/background/registries.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/prepare.h"
#include "app/chat/run_guard.h"
#include "app/companions/directives.h"
#include "app/companion_runs/commands.h"
#include "app/companions/settings_view.h"
#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/providers/commands/settings_view.h"
#include "app/rooms/prompts.h"
#include "app/rooms/records.h"
#include "app/rooms/run_state.h"
#include "app/rooms/runs.h"
#include "app/rooms/writers.h"
#include "app/rooms/turns.h"
#include "app/settings/settings.h"

namespace qv::rooms {

// The first member with the role "lead" wins; with none, the first seat stands in, so members A, B
// (lead), C give B, and the same three without a role give A. Only an empty group has no lead.
std::optional<std::string> find_group_lead(const CompanionGroup& group) {
  for (const auto& m : group.members)
    if (m.role == "lead") return m.companion_id;
  if (group.members.empty()) return std::nullopt;
  return group.members.front().companion_id;
}

namespace {

// Settles the turn's hand-offs when a member's turn is over: after the tie of a stored
// answer it changes nothing, otherwise their reports stop waiting for one.
struct HandoffSettle {
  HandoffSettle(background::BackgroundRegistries* r, std::string k) : registries(r), key(std::move(k)) {}
  HandoffSettle(const HandoffSettle&) = delete;
  HandoffSettle& operator=(const HandoffSettle&) = delete;
  // Runs on every way out of a loop pass, including continue, break and co_return, so no exit
  // needs its own call. A tie made earlier in the same pass comes before it.
  ~HandoffSettle() {
    if (registries != nullptr) registries->handoffs.settle(key);
  }
  background::BackgroundRegistries* registries;
  std::string key;
};

// Both speaker keys are present even without a speaker, as JSON null, so a listener sees the same
// five keys for each status.
OrderedJson run_changed(std::string_view group_id, std::string_view run_id, std::string_view status,
                        const companions::Companion* speaker) {
  OrderedJson o = OrderedJson::object();
  o["groupId"] = group_id;
  o["runId"] = run_id;
  o["status"] = status;
  o["speakerId"] = speaker ? OrderedJson(speaker->id) : OrderedJson(nullptr);
  o["speakerName"] = speaker ? OrderedJson(speaker->name) : OrderedJson(nullptr);
  return o;
}


// A group deleted while its run went on takes no more rows.
bool group_still_there(const companions::CompanionsStore& store, std::string_view group_id) {
  // A database that cannot be opened, prepared or read counts as the group still being there. Only
  // a query that succeeds and finds no row reports it gone.
  auto db = store.lend();
  if (!db) return true;
  auto st = db->prepare("SELECT 1 FROM companion_groups WHERE id=?1");
  if (!st) return true;
  st->bind(1, group_id);
  auto row = st->step();
  return !row || *row;
}

// One turn still to be taken. The message id does double duty: it is stored as what the reply
// answers, and comparing it with the person's message tells an opening turn from one member's
// follow-up to another.
struct QueueEntry {
  std::string companion_id;
  std::string answers;  // the message the speaker answers
};

// Frees the active slot at every end of a run.
struct GroupRunSlot {
  GroupRunSlot(RunState& runs, std::string_view group_id) : runs_(runs) { runs_.begin_group_run(group_id); }
  GroupRunSlot(const GroupRunSlot&) = delete;
  GroupRunSlot& operator=(const GroupRunSlot&) = delete;
  ~GroupRunSlot() { runs_.end_group_run(); }
  RunState& runs_;
};

// State of one run, shared by reference between run_companion_group and discuss. Its events go to
// all windows, and what it announces is also collected for the command's own result.
class Discussion {
 public:
  Discussion(RunServices services, CompanionGroup group, GroupRun run)
      : s_(std::move(services)), group_(std::move(group)), run_(std::move(run)) {}

  ipc::EventSink& events() { return *s_.app->events; }
  const companions::CompanionsStore& store() const { return *s_.app->companion_store; }

  // Takes a message that is already stored. Sending and keeping it together gives the returned
  // list the same messages, in the same order, as the turn events.
  void announce(const GroupMessage& m) {
    events().emit_all("companion-group-turn", group_message_json(m));
    messages_.push_back(group_message_json(m));
  }
  // The person stopped the run.
  void mark_stopped() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  void status(std::string_view status, const companions::Companion* speaker = nullptr) {
    events().emit_all("companion-group-run-changed", run_changed(group_.id, run_.id, status, speaker));
  }
  // A system line, stored (on the blocking pool), announced and kept; a storage error ends the run.
  Task<Result<void>> system_line(std::string text) {
    // The text can be captured by reference because the parameter is held by value in the
    // coroutine, which stays suspended until the write is done.
    auto write = [this, &text] { return append_system_group_message(store(), group_.id, run_.id, text); };
    auto m = co_await run_blocking_on(s_.app->runtime, std::move(write));
    if (!m) co_return std::move(m).error();
    announce(*m);
    co_return ok();
  }

  // The run ends in failure after a storage error: its row says so and the windows learn it.
  Task<Result<OrderedJson>> failed(std::string error) {
    // Messages stored before the error stay in the database. The caller receives the error passed
    // in, whatever becomes of this write.
    auto mark = [this] { set_group_run_status(store(), run_.id, "failed"); };
    co_await run_blocking_on(s_.app->runtime, std::move(mark));
    status("failed");
    co_return fail(std::move(error));
  }

  OrderedJson result() const {
    OrderedJson o = OrderedJson::object();
    o["runId"] = run_.id;
    OrderedJson list = OrderedJson::array();
    for (const auto& m : messages_) list.push_back(m);
    o["messages"] = std::move(list);
    return o;
  }

  RunServices s_;
  CompanionGroup group_;
  GroupRun run_;
  std::vector<OrderedJson> messages_;
  // Read by run_companion_group once discuss is back, since a stopped run returns a normal result
  // and could not be told apart by it.
  bool stopped_ = false;
};

Task<Result<OrderedJson>> discuss(Discussion& d, const settings::Settings& settings, std::string trimmed, bool deep,
                                  std::optional<std::string> reply_to) {
  const companions::CompanionSettings view = companions::companion_settings(settings);
  const auto provider_settings = providers::commands::provider_settings(settings);
  const companions::CompanionsStore& store = d.store();
  AsyncRuntime* runtime = d.s_.app->runtime;
  // companions.db waits on the disk: its reads and writes go to the blocking pool.
  struct Opened {
    Result<GroupMessage> user;
    std::string current;
  };
  // The person's message is stored first because its id is what the opening turns answer. For a
  // reply, the text given to speakers is built from the earlier message as well; if that message
  // is not found, the plain question is used.
  auto open = [&store, &d, &trimmed, &reply_to] {
    Opened out{append_user_group_message(store, d.group_.id, d.run_.id, trimmed, reply_to), trimmed};
    if (out.user && reply_to)
      if (auto earlier = find_group_message(store, d.group_.id, *reply_to))
        out.current = reply_context_text(*earlier, trimmed);
    return out;
  };
  Opened opened = co_await run_blocking_on(runtime, std::move(open));
  auto user = std::move(opened.user);
  if (!user) co_return co_await d.failed(user.error().message);
  d.announce(*user);
  const std::string current = std::move(opened.current);
  d.status("running");

  // The budget caps members' stored answers over the whole run, the next value those of one
  // member; the lead's summary counts toward neither. A deep run replaces the group's own limits:
  // with three members opening, 6 - 3 leaves three follow-ups, and nobody speaks more than twice.
  std::int64_t budget = deep ? 6 : d.group_.max_speakers;
  const std::int64_t per_companion = deep ? 2 : d.group_.max_rounds;
  const auto lead = find_group_lead(d.group_);
  const std::string person_message = user->id;

  // Members named by the person take precedence over the group's mode. The search uses the
  // question alone, not `current`, which may also carry an earlier message.
  std::vector<std::string> first = companions::mention_names(trimmed, d.group_.members);
  if (first.empty()) {
    if (d.group_.mode == "roundtable" || d.group_.mode == "standup") {
      for (const auto& m : d.group_.members) first.push_back(m.companion_id);
    } else if (lead) {
      // In the other modes the lead opens alone, and the rest join when a reply addresses them.
      first.push_back(*lead);
    }
  }
  std::deque<QueueEntry> queue;
  for (const auto& id : first) queue.push_back({id, person_message});

  std::map<std::string, std::int64_t> answers;
  bool answered = false;
  bool stopped = false;
  std::optional<std::string> last_error;
  while (!queue.empty()) {
    QueueEntry entry = queue.front();
    queue.pop_front();
    // Checked before each turn, so a stop that arrives between turns keeps the next speaker from
    // starting.
    if (d.s_.runs->group_stop_requested()) {
      stopped = true;
      break;
    }
    if (budget <= 0) break;
    // The lookup creates a zero entry for a member who has not answered yet, which is why the
    // speaker count further down skips zeros.
    if (answers[entry.companion_id] >= per_companion) continue;
    // Turns answering the person need no claim; each turn answering another member must be granted
    // by the host, if there is one. A refusal is stored as a system line and ends the queue, but
    // it is not a stop, so the lead may still sum up.
    if (entry.answers != person_message && d.s_.host) {
      if (auto refused = d.s_.host->claim("group", d.group_.name)) {
        if (auto r = co_await d.system_line(*refused); !r) co_return co_await d.failed(r.error().message);
        break;
      }
    }
    struct SpeakerRead {
      Result<companions::Companion> speaker;
      Result<std::vector<GroupMessage>> recent;
    };
    // Speaker and history are read anew for each turn, so a later speaker's prompt can take in
    // replies stored earlier in this run.
    auto read_turn = [&store, &entry, &view, &d] {
      // The error is a placeholder for the history and is replaced once the speaker has loaded.
      SpeakerRead out{companions::load_companion(store, entry.companion_id, view), fail("not read")};
      if (out.speaker) out.recent = list_group_messages(store, d.group_.id, 100);
      return out;
    };
    SpeakerRead read = co_await run_blocking_on(runtime, std::move(read_turn));
    auto speaker = std::move(read.speaker);
    if (!speaker) {
      std::string line = fmt::format("A group member could not answer: {}", speaker.error().message);
      if (auto r = co_await d.system_line(std::move(line)); !r)
        co_return co_await d.failed(r.error().message);
      // Leaves the budget and the member's count untouched: a turn that yields no stored answer
      // costs nothing.
      continue;
    }
    auto engine = providers::resolve_companion_engine(
        providers::CompanionEngineChoice{speaker->provider, speaker->model, speaker->effort}, provider_settings);
    if (!engine) {
      std::string line = fmt::format("{} could not answer: {}", speaker->name, engine.error().message);
      if (auto r = co_await d.system_line(std::move(line)); !r)
        co_return co_await d.failed(r.error().message);
      continue;
    }
    const auto& recent = read.recent;
    // A history that cannot be read does not cancel the turn; the prompt is then built from an
    // empty one.
    const std::string prompt =
        group_member_prompt(d.group_, recent ? *recent : std::vector<GroupMessage>(), *speaker, current);
    d.status("thinking", &*speaker);
    // A member who speaks twice in one run gets the same key both times, so the registrations and
    // the conversation under it are cleared after each turn.
    const std::string key = fmt::format("group:{}:{}:{}", d.group_.id, d.run_.id, speaker->id);
    d.s_.runs->register_thread(ThreadInfo{key, d.group_.id, d.run_.id, speaker->id, trimmed, std::nullopt, ThreadKind::group});
    HeadlessTurn turn;
    turn.thread_key = key;
    turn.companion = &*speaker;
    turn.engine = std::move(*engine);
    turn.text = prompt;
    // The prompt carries the group's setting and history, while this field gets just the question
    // with its reply context.
    turn.memory_text = current;
    turn.stop = d.s_.runs->group_stop_signal();
    // Work the member hands to the background reports back into this run of the group.
    background::BackgroundRegistries* registries = d.s_.app->background_registries;
    background::RunOrigin origin;
    origin.kind = background::RunOrigin::Kind::group;
    origin.first = key;
    origin.place = d.group_.id;
    origin.run = d.run_.id;
    origin.member = speaker->id;
    origin.fifth = cut_chars(trimmed, 80);
    // Must be in place before the turn starts, because work is handed off while the turn runs. It
    // is taken out again as soon as the turn returns.
    if (registries != nullptr) (void)registries->room_turns.insert(key, std::move(origin));
    // However this turn ends, work it handed off stops waiting for an answer to tie to.
    const HandoffSettle settle(registries, key);
    auto reply = co_await run_headless_turn(*d.s_.app, std::move(turn));
    if (registries != nullptr) (void)registries->room_turns.take(key);
    d.s_.runs->unregister_thread(key);
    auto drop_thread = [&d, &key] { chat::delete_provider_conversations(*d.s_.app->chat, key); };
    co_await run_blocking_on(runtime, std::move(drop_thread));
    // Comes after the clean-up, so a stopped turn leaves no thread or conversation behind, and
    // before the reply is examined: a reply that arrived anyway is dropped, and an error is not
    // reported as the member's failure.
    if (d.s_.runs->group_stop_requested()) {
      stopped = true;
      break;
    }
    if (!reply) {
      last_error = reply.error().message;
      std::string line = fmt::format("{} could not answer: {}", speaker->name, *last_error);
      if (auto r = co_await d.system_line(std::move(line)); !r)
        co_return co_await d.failed(r.error().message);
      continue;
    }
    const companions::ReplyDirectives parsed = companions::parse_exchange_reply(*reply, d.group_.members);
    auto store_reply = [&store, &d, &speaker, &parsed, &entry] {
      return append_group_message(store, d.group_.id, d.run_.id, *speaker, parsed, entry.answers);
    };
    auto stored = co_await run_blocking_on(runtime, std::move(store_reply));
    if (!stored) co_return co_await d.failed(stored.error().message);
    // Work this turn handed to the background reports back as an answer to this message.
    if (d.s_.app->background_registries != nullptr)
      (void)d.s_.app->background_registries->handoffs.tie_answer(key, stored->id);
    d.announce(*stored);
    answered = true;
    // Charged after the reply is stored, which keeps failed turns free.
    budget -= 1;
    answers[speaker->id] += 1;
    // A reply addressed to another member queues that member to answer it. One addressed to its
    // own author queues nothing, which stops a member from prompting itself.
    if (parsed.audience == "member" && parsed.target && *parsed.target != speaker->id) {
      // A member already waiting is not queued twice. If A, B and C open and A addresses B, B
      // keeps its one place and still answers the person's message; if C then addresses A, who has
      // left the queue, A is added and the per-member limit decides whether it speaks.
      const bool waiting = std::any_of(queue.begin(), queue.end(),
                                       [&](const QueueEntry& e) { return e.companion_id == *parsed.target; });
      if (!waiting) queue.push_back({*parsed.target, stored->id});
    }
  }

  // The lead sums up only where there is something to bring together: at least two different
  // members answered. One member answering twice counts as one speaker. A spent budget does not
  // prevent the summary, and a standup goes without.
  if (!stopped && d.group_.mode != "standup" && answered && lead) {
    std::size_t speakers = 0;
    for (const auto& [id, count] : answers)
      if (count > 0) ++speakers;
    if (speakers >= 2) {
      auto read_leader = [&store, &lead, &view] { return companions::load_companion(store, *lead, view); };
      auto leader = co_await run_blocking_on(runtime, std::move(read_leader));
      // Stays an error unless the lead loads and its engine resolves; otherwise the summary is
      // skipped and the run ends on the members' answers.
      Result<providers::ResolvedEngine> engine = fail("no lead");
      if (leader)
        engine = providers::resolve_companion_engine(
            providers::CompanionEngineChoice{leader->provider, leader->model, leader->effort}, provider_settings);
      if (leader && engine) {
        auto read_recent = [&store, &d] { return list_group_messages(store, d.group_.id, 100); };
        auto recent = co_await run_blocking_on(runtime, std::move(read_recent));
        const std::string prompt = group_lead_prompt(d.group_, recent ? *recent : std::vector<GroupMessage>(), current);
        d.status("thinking", &*leader);
        // The suffix keeps this conversation apart from the one the lead had as an ordinary
        // speaker in the same run.
        const std::string key = fmt::format("group:{}:{}:{}:synthesis", d.group_.id, d.run_.id, leader->id);
        HeadlessTurn turn;
        turn.thread_key = key;
        turn.companion = &*leader;
        turn.engine = std::move(*engine);
        turn.text = prompt;
        turn.memory_text = current;
        turn.stop = d.s_.runs->group_stop_signal();
        auto reply = co_await run_headless_turn(*d.s_.app, std::move(turn));
        auto drop_thread = [&d, &key] { chat::delete_provider_conversations(*d.s_.app->chat, key); };
        co_await run_blocking_on(runtime, std::move(drop_thread));
        if (d.s_.runs->group_stop_requested()) {
          stopped = true;
        } else if (!reply) {
          last_error = reply.error().message;
          std::string line = fmt::format("{} could not synthesize the group: {}", leader->name, *last_error);
          if (auto r = co_await d.system_line(std::move(line)); !r)
            co_return co_await d.failed(r.error().message);
        } else {
          const companions::ReplyDirectives parsed = companions::parse_exchange_reply(*reply, d.group_.members);
          // The message is filled in by hand because a summary is addressed to the user whatever
          // the reply's directives say; only the parsed text is used, so naming a member here
          // starts no further turn.
          auto store_synthesis = [&store, &d, &leader, &parsed]() -> Result<GroupMessage> {
            GroupMessage m;
            m.group_id = d.group_.id;
            m.run_id = d.run_.id;
            ASSIGN_OR_RETURN(m.step, next_group_step(store, d.group_.id, d.run_.id));
            m.id = new_id("gmsg");
            m.speaker_kind = "companion";
            m.speaker_id = leader->id;
            m.speaker_name = leader->name;
            m.to_kind = "user";
            m.kind = "synthesis";
            m.status = "done";
            m.text = parsed.text;
            m.created_at = static_cast<std::int64_t>(now_unix_ms());
            return insert_group_message(store, std::move(m));
          };
          auto stored = co_await run_blocking_on(runtime, std::move(store_synthesis));
          if (!stored) co_return co_await d.failed(stored.error().message);
          // The summary goes out twice, first under its own event and then as an ordinary turn,
          // which also puts it in the result.
          d.events().emit_all("companion-group-summary", group_message_json(*stored));
          d.announce(*stored);
        }
      }
    }
  }

  if (stopped) {
    d.mark_stopped();
    // Deleting a group also asks its run to stop, so the stop may come from there. In that case no
    // closing line or status is written; the windows are told and the messages so far are
    // returned.
    auto still_there = [&store, &d] { return group_still_there(store, d.group_.id); };
    const bool there = co_await run_blocking_on(runtime, std::move(still_there));
    if (!there) {
      d.status("interrupted");
      co_return d.result();
    }
    std::string line(kStoppedByYou);
    if (auto r = co_await d.system_line(std::move(line)); !r) co_return co_await d.failed(r.error().message);
    auto interrupted = [&store, &d] { set_group_run_status(store, d.run_.id, "interrupted"); };
    co_await run_blocking_on(runtime, std::move(interrupted));
    d.status("interrupted");
    co_return d.result();
  }
  // One stored answer is enough for "complete", even if other turns or the summary failed.
  // "failed" needs a turn that returned an error and no answer at all.
  const std::string final_status = answered || !last_error ? "complete" : "failed";
  auto finish = [&store, &d, &final_status] { set_group_run_status(store, d.run_.id, final_status); };
  co_await run_blocking_on(runtime, std::move(finish));
  d.status(final_status);
  co_return d.result();
}

}  // namespace

// Entry point for a question to a group. Refusals come in order of cost: the pause check, the text
// and the gate need no database, and the run's row is written last, so a refused request leaves
// none.
Task<Result<OrderedJson>> run_companion_group(RunServices services, GroupSend request) {
  const companions::CompanionsStore& store = *services.app->companion_store;
  chat::ChatApp& app = *services.app;
  if (auto paused = companion_runs::ensure_not_paused(*app.shared); !paused) co_return std::move(paused).error();
  const std::string trimmed = trim(request.prompt);
  // Length is measured after trimming and in characters rather than bytes: 4,000 pass, 4,001 do
  // not.
  if (trimmed.empty() || utf8_length(trimmed) > 4'000) co_return fail(fmt::format(kGroupQuestionTooLong, 4'000));
  // Does not wait for a run in progress but answers busy. The gate is held in a local until this
  // coroutine ends.
  auto gate = services.runs->acquire_gate();
  if (!gate) co_return fail(std::string(kBusy));
  // One copy serves the whole run, so the limits and engines of later turns come from the same
  // settings as the first.
  const settings::Settings settings = app.shared->settings();
  auto read_group = [&store, &request, &settings] {
    return load_companion_group(store, request.group_id, companions::companion_settings(settings));
  };
  auto group = co_await run_blocking_on(app.runtime, std::move(read_group));
  if (!group) co_return std::move(group).error();
  // Declared after the gate and therefore destroyed before it: the slot is freed while the gate is
  // still held.
  GroupRunSlot slot(*services.runs, group->id);
  std::optional<std::string> reply_to;
  // A blank id counts as no reply.
  if (request.reply_to && !trim(*request.reply_to).empty()) reply_to = request.reply_to;
  // The message replied to must still be there; then the run's row is written.
  auto start_run = [&store, &group, &reply_to, &trimmed]() -> Result<GroupRun> {
    if (reply_to) {
      // The id has to be among the messages listed with a limit of 200; being stored somewhere is
      // not enough.
      ASSIGN_OR_RETURN(auto recent, list_group_messages(store, group->id, 200));
      if (std::none_of(recent.begin(), recent.end(), [&](const GroupMessage& m) { return m.id == *reply_to; }))
        return fail(std::string(kGroupReplyGone));
    }
    return insert_group_run(store, group->id, trimmed);
  };
  auto run = co_await run_blocking_on(app.runtime, std::move(start_run));
  if (!run) co_return std::move(run).error();
  // Host and group id are copied out because the next step moves both services and group into the
  // discussion.
  const auto host = services.host;
  const std::string group_id = group->id;
  Discussion d(std::move(services), std::move(*group), std::move(*run));
  auto out = co_await discuss(d, settings, trimmed, request.deep, reply_to);
  // A stopped run ends at "Stopped by you.": nothing reflects on it.
  if (out && host && !d.stopped()) {
    // Also reached when no member managed to answer, since discuss still returns a result then;
    // storage errors are what make it return an error.
    auto reflect = [&host, &group_id] { host->after_run("group", group_id, std::nullopt); };
    co_await run_blocking_on(app.runtime, std::move(reflect));
  }
  co_return out;
}

}  // namespace qv::rooms
