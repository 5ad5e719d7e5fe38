/*
 * Turns the finished report of a background task into a message of the group or room that handed
 * the work off. The entry point picks one of two paths by the origin's kind; each looks up the
 * place or the member again, stores the message and only then emits events, so a window that
 * reacts to an event can already read the row. A lookup or save that fails ends the delivery with
 * a log line, and the caller gets no result back.
 */
#include "app/rooms/reports.h"

#include <optional>

#include <fmt/format.h>

#include "app/background/registries.h"
#include "app/background/run_origins.h"
#include "app/background/runner.h"
#include "app/background/tasks.h"
#include "app/companions/companions.h"
#include "app/companions/directives.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/rooms/records.h"
#include "app/rooms/writers.h"

namespace qv::rooms {

namespace {

// The report is parsed like any exchange reply, so directives in its text can set the status or
// the addressee.
void deliver_group_report(const companions::CompanionsStore& store, const companions::CompanionSettings& known,
                          ipc::EventSink* events, const background::BackgroundRegistries* registries,
                          const background::RunOrigin& origin, const background::BackgroundTask& task,
                          const std::string& report) {
  auto group = load_companion_group(store, origin.place, known);
  auto member = companions::load_companion(store, origin.member, known);
  if (!group || !member) {
    append_app_log(fmt::format("ui  a group report had nowhere to land (group {})", origin.place));
    return;
  }
  companions::ReplyDirectives parsed = companions::parse_exchange_reply(report, group->members);
  // Runs after parsing so that the task's own outcome wins: a report that claims success in its
  // directives is still stored as blocked when the task did not complete. Text that is blank after
  // trimming gets the fixed sentence, so the message is not empty.
  if (task.status != "completed") {
    parsed.status = "blocked";
    if (trim(parsed.text).empty()) parsed.text = std::string(background::kUnfinishedReport);
  }
  // The member's answer that handed the work off, once the discussion has stored it; a run
  // that ends first replies to nothing rather than waiting for it.
  std::optional<std::string> reply_to = origin.extra;
  if (!reply_to && registries != nullptr)
    if (auto handed = registries->handoffs.find(task.id)) reply_to = handed->message_id;
  auto saved = append_group_message(store, origin.place, origin.run, *member, parsed, reply_to);
  if (!saved) {
    append_app_log(fmt::format("ui  a group report could not be saved: {}", saved.error().message));
    return;
  }
  if (events != nullptr) events->emit_all("companion-group-turn", group_message_json(*saved));
  append_app_log(fmt::format("ui  a group member's background report joined group {}", origin.place));
}

// For a room, the origin's extra value is the parent message id, so the report lands in the thread
// the turn ran in, or at top level when there is none.
void deliver_room_report(const companions::CompanionsStore& store, const companions::CompanionSettings& known,
                         ipc::EventSink* events, const background::RunOrigin& origin, const std::string& report,
                         const std::vector<OrderedJson>& steps) {
  auto member = companions::load_companion(store, origin.member, known);
  if (!member) {
    append_app_log(fmt::format("ui  a room report had nowhere to land (room {})", origin.place));
    return;
  }
  auto posted = post_room_message(store, origin.place, origin.run, member->id, member->name, report, origin.extra);
  if (!posted) {
    append_app_log(fmt::format("ui  a room report could not be saved: {}", posted.error().message));
    return;
  }
  // The copy in memory takes the steps only once they are stored, so the emitted turn shows what a
  // later read of the room would. A failure here keeps the posted message and drops just its
  // steps.
  if (set_room_message_activity(store, posted->id, steps, {})) {
    posted->steps = steps;
    posted->sources.clear();
  }
  if (events != nullptr) {
    emit_room_turn(*events, *posted);
    events->emit_all("room-changed", nullptr);
  }
  append_app_log(fmt::format("ui  a room member's background report joined room {}", origin.place));
}

}  // namespace

void deliver_background_report(const companions::CompanionsStore& store, const companions::CompanionSettings& known,
                               ipc::EventSink* events, const background::BackgroundRegistries* registries,
                               const background::RunOrigin& origin, const background::BackgroundTask& task,
                               const std::string& report, const std::vector<OrderedJson>& steps) {
  if (origin.kind == background::RunOrigin::Kind::group)
    deliver_group_report(store, known, events, registries, origin, task, report);
  else
    deliver_room_report(store, known, events, origin, report, steps);
}

}  // namespace qv::rooms
