/*
 * Carries out the check-in commands of the front end. A poll expires stale notes, asks the gate
 * about the due ones, stamps those let through with a batch time and returns all that is on show;
 * open, snooze and dismiss then act on one shown note, and mute on a whole source. The companion
 * comes from the settings and not from the island, so these commands reach only the notes of the
 * current one. `OnScreen` remembers which thread each window shows, which decides whether a
 * conversation counts as visible.
 */
#include "app/checkins/island.h"

#include <algorithm>
#include <vector>

#include "app/chat/chat.h"
#include "app/chat/messages.h"
#include "app/chat/thread_store.h"
#include "app/checkins/store.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/settings/settings.h"

namespace qv::checkins {
namespace {

// Three hours: 3 × 60 × 60,000 ms.
constexpr std::int64_t kSnoozeMs = 10'800'000;

Result<void> require_checkin_window(const ipc::Caller& caller) {
  if (caller.label() != "island") return fail("Only the island handles check-ins.");
  return {};
}

Result<std::string> current_checkin_companion(const settings::Policy& policy) {
  if (!policy.enabled || policy.companion_id.empty()) return fail("Check-ins are off.");
  return policy.companion_id;
}

// Returns a copy, so a command works through one unchanging policy even if the settings change
// meanwhile.
settings::Policy policy_of(settings::Shared& shared) { return shared.settings().checkins; }

bool has_needs_you_item(const std::vector<Checkin>& items) {
  return std::any_of(items.begin(), items.end(), [](const Checkin& c) { return c.source == kCheckBackNeedsYou; });
}

OrderedJson checkin_json(const Checkin& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.id;
  j["source"] = c.source;
  j["title"] = c.title;
  j["conversationId"] = c.conversation_id;
  j["status"] = c.status;
  return j;
}

OrderedJson poll_answer(std::string companion_id, const std::vector<Checkin>& items, bool fresh) {
  OrderedJson out = OrderedJson::object();
  out["companionId"] = std::move(companion_id);
  out["items"] = OrderedJson::array();
  for (const Checkin& c : items) out["items"].push_back(checkin_json(c));
  out["fresh"] = fresh;
  return out;
}

// The batch time for `due`, or none when the gate holds the notes back.
Result<std::optional<std::int64_t>> batch_time(Db& db, GateLog& gate_log, const settings::Policy& policy,
                                               const GateInput& input, const LocalDayClock& clock,
                                               const std::vector<Checkin>& due) {
  // A batch still on show takes the new notes in under its own time, without asking the gate. They
  // then count as part of that batch and not as another one.
  auto on_show = newest_shown_batch(db, policy.companion_id);
  if (!on_show) return std::move(on_show).error();
  if (*on_show) return *on_show;
  auto stats = checkin_signal_stats(db, policy.companion_id, clock.day_start_ms);
  if (!stats) return std::move(stats).error();
  const auto closed = checkin_gate(policy, input, *stats, clock.now_ms, clock.minute_of_day);
  if (!closed) return std::optional<std::int64_t>(clock.now_ms);
  // A note that needs the person may pass the two pacing limits, and the other due notes go with
  // it. Because the gate tests these limits last, quiet hours, a busy desktop and an absent person
  // still hold it back.
  if ((*closed == GateReason::DailyLimit || *closed == GateReason::TooSoon) && has_needs_you_item(due))
    return std::optional<std::int64_t>(clock.now_ms);
  // An empty time is no error: the notes stay due and the next poll asks again.
  gate_log.closed(*closed);
  return std::optional<std::int64_t>{};
}

}  // namespace

Result<OrderedJson> checkin_open(const ipc::Caller& caller, CheckinsStore& store, settings::Shared& shared,
                                 std::int64_t id) {
  RETURN_IF_ERROR(require_checkin_window(caller));
  auto db = store.open();
  if (!db) return std::move(db).error();
  ASSIGN_OR_RETURN(std::string companion, current_checkin_companion(policy_of(shared)));
  // The move gives back the time the note was shown, which is the key of its batch for the call
  // below. No time means no note was moved, and the answer is null with the batch left unmarked.
  auto shown_at = move_shown_checkin(*db, companion, id, "opened", std::nullopt);
  if (!shown_at) return std::move(shown_at).error();
  if (!*shown_at) return OrderedJson(nullptr);
  RETURN_IF_ERROR(mark_batch_opened(*db, companion, **shown_at));
  auto conversation = checkin_conversation(*db, id);
  if (!conversation) return std::move(conversation).error();
  return *conversation ? OrderedJson(**conversation) : OrderedJson(nullptr);
}

// Puts a shown note off, so one snoozed at 09:00 comes back from 12:00. The answer is false when
// no note was moved. Unlike open and dismiss it leaves the batch unmarked, so a snooze counts
// neither as an answer nor as a refusal.
Result<bool> checkin_snooze(const ipc::Caller& caller, CheckinServices& services, settings::Shared& shared,
                            std::int64_t id) {
  RETURN_IF_ERROR(require_checkin_window(caller));
  auto db = services.store.open();
  if (!db) return std::move(db).error();
  ASSIGN_OR_RETURN(std::string companion, current_checkin_companion(policy_of(shared)));
  const LocalDayClock clock = local_day_clock(static_cast<std::int64_t>(services.clock.now_ms()));
  auto moved = move_shown_checkin(*db, companion, id, "snoozed", clock.now_ms + kSnoozeMs);
  if (!moved) return std::move(moved).error();
  return moved->has_value();
}

Result<bool> checkin_dismiss(const ipc::Caller& caller, CheckinsStore& store, settings::Shared& shared,
                             std::int64_t id) {
  RETURN_IF_ERROR(require_checkin_window(caller));
  auto db = store.open();
  if (!db) return std::move(db).error();
  ASSIGN_OR_RETURN(std::string companion, current_checkin_companion(policy_of(shared)));
  auto shown_at = move_shown_checkin(*db, companion, id, "dismissed", std::nullopt);
  if (!shown_at) return std::move(shown_at).error();
  if (!*shown_at) return false;
  // Reached only when a note really moved, so a second dismissal of the same note does not mark
  // the batch again.
  RETURN_IF_ERROR(mark_batch_dismissed(*db, companion, **shown_at));
  return true;
}

Result<OrderedJson> checkin_mute(const ipc::Caller& caller, CheckinsStore& store, settings::Shared& shared,
                                 std::string source) {
  RETURN_IF_ERROR(require_checkin_window(caller));
  // Checked before any write, so an unknown name never gets into the muted list.
  if (!is_checkin_source(source)) return fail("Unknown check-in source.");
  ASSIGN_OR_RETURN(std::string companion, current_checkin_companion(policy_of(shared)));
  auto db = store.open();
  if (!db) return std::move(db).error();
  // The notes already there go first; if that fails, the source is not muted either.
  RETURN_IF_ERROR(dismiss_source(*db, companion, source));
  // The live record keeps the source even when the file cannot be written.
  auto stored = shared.update_keeping([&](settings::Settings& s) -> Result<void> {
    auto& muted = s.checkins.muted;
    // Muting a source twice keeps a single entry.
    if (std::find(muted.begin(), muted.end(), source) == muted.end()) muted.push_back(source);
    return {};
  });
  if (!stored) return std::move(stored).error();
  (void)settings::emit_settings_changed(caller.events(), std::move(*stored));
  return OrderedJson(nullptr);
}

// Records which thread a window shows and expires the notes of its current conversation. Both
// lookups come before the report, so a failed one leaves the last known thread in place. A failure
// to expire is only logged, and the call still succeeds.
Result<OrderedJson> checkin_seen(const ipc::Caller& caller, CheckinServices& services, companions::CompanionsStore& store,
                                 settings::Shared& shared,
                                 chat::Chat& chat, std::string companion_id, std::string provider) {
  if (caller.label() != "workspace" && caller.label() != "island")
    return fail("Only a chat surface reports what is on screen.");
  ASSIGN_OR_RETURN(std::string thread_key, chat::resolve_goal_conversation(store, shared, companion_id, provider));
  ASSIGN_OR_RETURN(std::optional<std::string> conversation, chat::current_conversation_id(chat, thread_key));
  services.on_screen.report(caller.label(), thread_key);
  if (conversation) expire_conversation_checkins(services.store, shared, companion_id, *conversation);
  return OrderedJson(nullptr);
}

void OnScreen::report(std::string_view window, std::string thread_key) {
  qv::MutexLock lock(mu_);
  // One entry per window: a new report replaces the old one, and the workspace and the island do
  // not disturb each other.
  threads_.insert_or_assign(std::string(window), std::move(thread_key));
}

std::optional<std::string> OnScreen::thread_of(std::string_view window) const {
  qv::MutexLock lock(mu_);
  auto it = threads_.find(window);
  if (it == threads_.end()) return std::nullopt;
  return it->second;
}

GateInput desktop_gate_input(CheckinServices& services, bool in_call, bool island_held) {
  GateInput in;
  in.in_call = in_call;
  in.island_held = island_held;
  // Without a notification service the desktop counts as busy, so nothing is shown when its state
  // is unknown.
  in.system_busy = !services.notifications ||
                   services.notifications->state() != platform::NotificationState::accepts;
  const auto idle = services.idle ? services.idle->idle_ms() : std::nullopt;
  // An unknown idle time counts as 0, a person who is present. Whole minutes are kept: 659,999 ms
  // is 10 and passes the gate, 660,000 ms is 11 and does not. The cap comes before the cast so
  // that a huge value cannot wrap to a small one.
  in.idle_minutes = static_cast<std::uint32_t>(std::min<std::uint64_t>(idle.value_or(0) / 60'000, UINT32_MAX));
  return in;
}

Result<OrderedJson> checkin_poll(const ipc::Caller& caller, CheckinServices& services, settings::Shared& shared,
                                 bool in_call, bool island_held) {
  RETURN_IF_ERROR(require_checkin_window(caller));
  const settings::Policy policy = policy_of(shared);
  // Polling while check-ins are off is answered with an empty list, where the other island
  // commands fail.
  if (!policy.enabled || policy.companion_id.empty()) return poll_answer("", {}, false);
  const GateInput input = desktop_gate_input(services, in_call, island_held);
  auto db = services.store.open();
  if (!db) return std::move(db).error();
  const LocalDayClock clock = local_day_clock(static_cast<std::int64_t>(services.clock.now_ms()));
  // Must come before the listing, or stale notes could still join a batch.
  RETURN_IF_ERROR(expire_stale_checkins(*db, clock.now_ms));
  ASSIGN_OR_RETURN(std::vector<Checkin> due, list_checkins(*db, policy.companion_id, clock.now_ms, CheckinList::due));
  // Muted sources are dropped before the gate is asked, so they can neither start a batch nor lift
  // its limits.
  std::erase_if(due, [&](const Checkin& c) {
    return std::find(policy.muted.begin(), policy.muted.end(), c.source) != policy.muted.end();
  });
  bool fresh = false;
  if (!due.empty()) {
    ASSIGN_OR_RETURN(std::optional<std::int64_t> batch_at, batch_time(*db, services.gate_log, policy, input, clock, due));
    if (batch_at) {
      std::vector<std::int64_t> ids;
      for (const Checkin& c : due) ids.push_back(c.id);
      RETURN_IF_ERROR(show_batch(*db, policy.companion_id, *batch_at, ids));
      // True also when notes joined a batch already on show, as the island has something new to
      // draw.
      fresh = true;
      append_app_log("check-in: signal shown");
    }
  }
  // Read after `show_batch` so that the new notes are included. It runs with the gate closed too,
  // so a batch on show stays there through quiet hours.
  ASSIGN_OR_RETURN(std::vector<Checkin> shown, list_checkins(*db, policy.companion_id, 0, CheckinList::shown));
  return poll_answer(policy.companion_id, shown, fresh);
}

// True only when the workspace is in front, last reported this thread, and the conversation is the
// thread's current one. Anything unknown or failed gives false. What the island shows is not
// considered.
bool conversation_visible(CheckinServices& services, chat::Chat& chat, std::string_view thread_key,
                          std::string_view conversation_id) {
  if (services.front == nullptr || !services.front->workspace_in_front()) return false;
  const auto shown = services.on_screen.thread_of("workspace");
  if (!shown || *shown != thread_key) return false;
  auto active = chat::current_conversation_id(chat, thread_key);
  return active && *active && **active == conversation_id;
}

void expire_conversation_checkins(const CheckinsStore& store, settings::Shared& shared, std::string_view companion_id,
                                  std::string_view conversation_id) {
  const settings::Policy policy = policy_of(shared);
  // Another companion's conversation is left alone, as the island shows only the chosen
  // companion's notes.
  if (!policy.enabled || policy.companion_id.empty() || policy.companion_id != companion_id) return;
  auto db = store.open();
  Result<void> done = db ? expire_conversation(*db, companion_id, conversation_id) : Result<void>(db.error());
  // A failure is logged and not returned, so the chat action that led here goes on.
  if (!done) log_line("check-in unavailable: {}", done.error().message);
}

// The names in braces are the arguments the front end sends, in the order of the handler's last
// parameters: "inCall" and "islandHeld" fill `in_call` and `island_held`. A change to one side
// needs the same change on the other.
void register_commands(ipc::CommandRegistry& r) {
  r.sync<&checkin_poll>("checkin_poll", {"inCall", "islandHeld"});
  r.sync<&checkin_open>("checkin_open", {"id"});
  r.sync<&checkin_snooze>("checkin_snooze", {"id"});
  r.sync<&checkin_dismiss>("checkin_dismiss", {"id"});
  r.sync<&checkin_mute>("checkin_mute", {"source"});
  r.sync<&checkin_seen>("checkin_seen", {"companionId", "provider"});
}

}  // namespace qv::checkins
