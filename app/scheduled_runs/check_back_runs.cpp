/*
 * Ties check-backs to the rest of the program: a due watch's look becomes a queued background
 * task, and a watch's end becomes a chat message and perhaps a check-in. `start_check_backs`
 * builds one set of end services and gives it both to the pass, which starts looks, and to
 * `CheckBackLookRecord`, through which background tasks report back. Until that call the record
 * finds no watches and ignores cancels, finished looks and ended tasks. Each record call that
 * needs the database opens its own connection and passes the change on to the check-back
 * functions.
 */
#include "app/scheduled_runs/check_back_runs.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/background/check_back_look.h"
#include "app/background/tasks.h"
#include "app/checkbacks/looks.h"
#include "app/checkbacks/pass.h"
#include "app/checkbacks/record.h"
#include "app/checkbacks/wakes.h"
#include "app/checkins/reply_ready.h"
#include "app/checkins/store.h"
#include "app/chat/append.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connector_calls/polls.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/routines/runs.h"
#include "app/routines/store.h"
#include "app/settings/settings.h"

namespace qv::scheduled_runs {
namespace {

// A failed read and a thread without an active conversation both count as not on screen.
bool on_screen(chat::Chat& chat, std::string_view thread, std::string_view conversation_id) {
  auto current = chat.store.active_conversation(thread);
  return current && *current && **current == conversation_id;
}

// Stores the message first and shows it only after that succeeds, so no window gets a message the
// conversation lacks. A conversation on screen gets the message pushed into its thread; for
// another one only the conversation list is announced as changed.
void post_end_message(const CheckBackPieces& pieces, const checkbacks::CheckBack& watch, const OrderedJson& message) {
  chat::Chat& chat = *pieces.side.chat_app->chat;
  ipc::EventSink& events = *pieces.side.events;
  if (!chat.store.is_open()) return;
  const std::string thread = watch.companion_id + ":conversation";
  // Read once, so the stamp and the choice of event below agree even if the user switches
  // conversations in between.
  const bool current = on_screen(chat, thread, watch.conversation_id);
  chat::StoredMessage stamped = chat::stamp_message_metadata(chat, thread, message, current);
  auto stored = chat::store_background_task_result(chat, thread, watch.conversation_id, stamped);
  if (!stored) {
    log_line("ui  check-back result for {} could not reach conversation {}: {}", thread, watch.conversation_id,
             stored.error().message);
    return;
  }
  if (current) {
    chat::push_thread_message(chat, thread, std::move(stamped));
    events.emit_all("chat-history-changed", OrderedJson{{"companionId", watch.companion_id}});
    return;
  }
  if (pieces.companions == nullptr) return;
  auto companion =
      companions::load_companion(*pieces.companions, watch.companion_id,
                                 companions::companion_settings(settings::current_settings(pieces.side.chat_app->shared)));
  OrderedJson payload = OrderedJson::object();
  payload["companionId"] = watch.companion_id;
  // A companion that cannot be loaded still gets its event, with an empty provider.
  payload["provider"] = companion ? companion->provider : std::string();
  events.emit_all("chat-conversations-changed", payload);
}

// The check-in of an ending, for the check-in companion's watches while check-ins are on.
void raise_end_checkin(const checkins::CheckinsStore& store, settings::Shared& shared, chat::Chat& chat,
                       const checkbacks::CheckBack& watch, std::string_view kind, std::string_view end_text,
                       std::int64_t now) {
  // A copy of the policy, so the test here and the call that raises the check-in use the same
  // values.
  const settings::Policy policy = shared.settings().checkins;
  if (!policy.enabled || policy.companion_id != watch.companion_id) return;
  checkins::CheckinRequest request;
  request.companion_id = watch.companion_id;
  request.source = std::string(kind);
  request.source_id = watch.id;
  request.title = checkins::checkin_text_from_reply(std::string(end_text), watch.about);
  request.conversation_id = watch.conversation_id;
  // Due from the moment the watch ends, with no delay added.
  request.due_at = now;
  // Privacy is taken from the conversation's messages, since the title can carry text from the
  // ending.
  request.is_private =
      checkins::conversation_has_private_messages(chat, watch.companion_id + ":conversation", watch.conversation_id);
  checkins::raise_checkin(store, policy, request, now, kind);
}

// The look of a due watch: a queued background task of its companion under the watch's
// conversation, its run prepared before the row can be seen.
Result<std::string> start_look(const SideTasks& side, const checkbacks::CheckBack& watch, const std::string& prompt) {
  // Both steps can fail and return before a task exists, so a refused claim or a failed
  // preparation leaves nothing queued.
  ASSIGN_OR_RETURN(auto settings, claim_side_task(side, "check", watch.about));
  ASSIGN_OR_RETURN(auto prepared,
                   prepare_side_turn(*side.chat_app, settings, watch.companion_id, checkbacks::kLookSystemNote));

  const std::string parent_key = watch.companion_id + ":conversation";
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  background::BackgroundTask task;
  task.id = random_hex(16);
  task.companion_id = watch.companion_id;
  task.parent_key = parent_key;
  task.conversation_id = watch.conversation_id;
  // The random part gives each look a key of its own, though looks of one watch share the rest:
  // watch "w1" of companion "c1" gives "c1:conversation#check:w1:" and then the random digits.
  task.child_key = fmt::format("{}#check:{}:{}", parent_key, watch.id, random_hex(16));
  // The prefix takes 12 of the 80 characters, which leaves at most 68 for the watch's subject.
  task.title = cut_chars("Check-back: " + watch.about, 80);
  task.prompt = cut_chars(prompt, 16'000);
  task.acknowledgment = "Looking again.";
  task.agent = "general";
  task.status = "queued";
  task.created_at = now;
  task.updated_at = now;
  // Links the task to its watch: "w1" becomes "check:w1". `busy` looks tasks up by such an id, and
  // `task_ended` hands it on, so the form must stay the same wherever it is used.
  task.routine_id = "check:" + watch.id;
  return queue_side_task(side, std::move(task), std::move(prepared), true);
}

// The live setting, the connected apps' reads and the subscription windows, the routines'
// count of a look's tasks, and the look as a side task of the chat path.
class ProgramLookHost final : public checkbacks::LookHost {
 public:
  explicit ProgramLookHost(const CheckBackPieces& pieces) : side_(pieces.side), calls_(pieces.calls) {}
  // Read anew at each call, so a change of the setting counts from the next question on.
  bool enabled() const override { return settings::current_settings(side_.chat_app->shared).check_backs; }
  Result<OrderedJson> poll(std::string_view companion_id, std::string_view connector, std::string_view operation,
                           const OrderedJson& input) const override {
    // `calls_` is used without a test, so the pieces must carry the connector services before a
    // watch polls.
    return connector_calls::poll_trigger_runtime(*calls_, companion_id, connector, operation, input);
  }
  Result<std::vector<checkbacks::PlanWindow>> plan_windows() const override {
    return checkbacks::read_plan_windows();
  }
  bool busy(std::string_view routine_id) const override { return routines::routine_tasks_busy_or_unknown(routine_id); }
  Result<std::string> start_look(const checkbacks::CheckBack& w, const std::string& prompt) const override {
    // The namespace is needed: the bare name would find this member function, not the one above
    // that queues the task.
    return scheduled_runs::start_look(side_, w, prompt);
  }

 private:
  // A copy of the side-task pieces, so the host does not depend on the caller's object; what the
  // copied pointers lead to must still outlive the host.
  const SideTasks side_;
  const connector_calls::ConnectorCallServices* calls_;
};

// The end message in the watch's conversation, and its check-in when there is a check-in store.
class ProgramEndHost final : public checkbacks::EndHost {
 public:
  explicit ProgramEndHost(const CheckBackPieces& pieces) : pieces_(pieces) {}
  void post_message(const checkbacks::CheckBack& w, const OrderedJson& m) const override {
    post_end_message(pieces_, w, m);
  }
  void raise_checkin(const checkbacks::CheckBack& w, std::string_view kind, std::string_view text,
                     std::int64_t now) const override {
    // Without a check-in store the ending still gets its message, since the two calls are
    // independent.
    if (pieces_.checkins == nullptr) return;
    raise_end_checkin(*pieces_.checkins, *pieces_.side.chat_app->shared, *pieces_.side.chat_app->chat, w, kind, text,
                      now);
  }

 private:
  // Held by value because the end services keep this host after `start_check_backs` has returned.
  const CheckBackPieces pieces_;
};

checkbacks::EndServices end_services(const CheckBackPieces& pieces) {
  checkbacks::EndServices ends;
  ends.events = pieces.side.events;
  // Shared, so copies of the end services in the pass and in the look record use the same host.
  ends.host = std::make_shared<ProgramEndHost>(pieces);
  return ends;
}

}  // namespace

// Keeps addresses only: the store, the settings and the pass requester must outlive this record.
CheckBackLookRecord::CheckBackLookRecord(const routines::RoutinesStore& store, const settings::Shared& shared,
                                         routines::PassRequester& passes)
    : store_(&store), shared_(&shared), passes_(&passes) {}

// Builds the new state outside the lock and swaps it in whole. A second call replaces it, while a
// caller that already holds the earlier state finishes with that.
void CheckBackLookRecord::start(ipc::EventSink* events, checkbacks::EndServices ends) {
  auto started = std::make_shared<const Started>(Started{events, std::move(ends)});
  qv::MutexLock lock(mu_);
  started_ = std::move(started);
}

// Hands out a shared pointer, so callers work on an unchanging state without holding the lock
// during database calls.
std::shared_ptr<const CheckBackLookRecord::Started> CheckBackLookRecord::started() const {
  qv::MutexLock lock(mu_);
  return started_;
}

// An empty result means there is no such watch or `start` has not run yet; an error means the
// database could not be opened or read.
Result<std::optional<background::CheckBackWatch>> CheckBackLookRecord::load(std::string_view id) const {
  using Watch = background::CheckBackWatch;
  if (started() == nullptr) return std::optional<Watch>();
  ASSIGN_OR_RETURN(auto db, store_->open());
  ASSIGN_OR_RETURN(auto watch, checkbacks::load_check_back(db, id));
  if (!watch) return std::optional<Watch>();
  return std::optional<Watch>(Watch{watch->id, watch->companion_id, watch->state});
}

void CheckBackLookRecord::cancel(const background::CheckBackWatch& w, std::int64_t now) const {
  const auto on = started();
  if (on == nullptr) return;
  auto db = store_->open();
  if (!db) {
    log_line("ui  check-back {} not cancelled: {}", w.id, db.error().message);
    return;
  }
  if (auto cancelled = checkbacks::cancel_check_back(*db, w.companion_id, w.id, now); !cancelled) {
    log_line("ui  check-back {} not cancelled: {}", w.id, cancelled.error().message);
    return;
  }
  // Sent only after the cancel succeeded; both failures above are logged and leave the windows as
  // they are.
  checkbacks::emit_check_backs_changed(*on->events, w.companion_id);
}

void CheckBackLookRecord::finish(const background::CheckBackWatch& w, const background::CheckBackLook& look,
                                 std::int64_t now) const {
  const auto on = started();
  if (on == nullptr) return;
  auto db = store_->open();
  if (!db) {
    log_line("ui  check-back look not recorded {}: {}", w.id, db.error().message);
    return;
  }
  auto watch = checkbacks::load_check_back(*db, w.id);
  checkbacks::CheckBack given;
  // A watch that is gone or cannot be read is replaced by one with just its two ids, so the look's
  // result is still passed on and not dropped here.
  if (watch && *watch) given = **watch;
  else {
    given.id = w.id;
    given.companion_id = w.companion_id;
  }
  checkbacks::finish_check_back_look(on->ends, *db, given, look, now);
}

void CheckBackLookRecord::task_ended(const background::BackgroundTask& t) const {
  // With check-backs switched off, an ended task wakes no watch. A database that does not open is
  // passed over without a log line, as the task itself has already ended.
  if (started() == nullptr || !settings::current_settings(shared_).check_backs) return;
  auto db = store_->open();
  if (!db) return;
  checkbacks::wake_for_ended_task({.passes = passes_}, *db,
                                  {t.id, t.companion_id, t.title, t.status, t.routine_id},
                                  static_cast<std::int64_t>(now_unix_ms()));
}

checkbacks::PassServices start_check_backs(const CheckBackPieces& pieces, CheckBackLookRecord& looks) {
  const checkbacks::EndServices ends = end_services(pieces);
  // Done before the pass services are returned, so a look started by the first pass already finds
  // the record ready to take its result.
  looks.start(pieces.side.events, ends);

  checkbacks::PassServices pass;
  pass.ends = ends;
  pass.host = std::make_shared<ProgramLookHost>(pieces);
  return pass;
}

// Without a conversation id the empty value is passed on as it is, and the log line then names the
// companion. False means the database could not be opened or the cancel failed.
bool cancel_check_backs(const routines::RoutinesStore& store, std::string_view companion_id,
                        std::optional<std::string_view> conversation_id) {
  auto db = store.open();
  auto cancelled = db ? checkbacks::cancel_conversation_check_backs(*db, companion_id, conversation_id,
                                                                      static_cast<std::int64_t>(now_unix_ms()))
                      : Result<std::int64_t>(std::move(db).error());
  // Tests for an error, not for the count, so a call that found nothing to cancel still returns
  // true.
  if (!cancelled) {
    log_line("ui  check-backs of {} not cancelled: {}", conversation_id.value_or(companion_id), cancelled.error().message);
    return false;
  }
  return true;
}

}  // namespace qv::scheduled_runs
