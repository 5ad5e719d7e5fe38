/*
 * Handles the live transcript's commands, passing data between the island and the windows that
 * show it. A published record is read, stored in the shared state and announced from there, while
 * an action travels the other way and is only relayed, not stored. Both arguments go through one
 * reading helper, which turns every complaint into the same kind of argument error. Commands that
 * succeed without data return null.
 */
#include "app/meetings/transcript.h"

#include <array>
#include <string_view>

#include "app/core/utf8.h"
#include "app/meetings/listening_snapshot.h"
#include "app/meetings/timeline_action.h"
#include "app/meetings/transcript_state.h"
#include "app/meetings/transcript_windows.h"
#include "app/meetings/window_checks.h"

namespace qv::meetings {
namespace {

// Reads a record argument by `reader`, refusing a key given twice at any depth of it.
template <class Reader>
Result<OrderedJson> read_record_argument(std::string_view command, std::string_view key,
                                         const ipc::UniqueKeyOrderedObject& argument, Reader reader) {
  // Repeats are looked for in the raw request, under `args` and the argument's key, because a
  // parsed object keeps one entry per key. Without the raw text this check is skipped.
  if (!argument.request.empty()) {
    const std::array<std::string_view, 2> path = {"args", key};
    if (auto repeated = repeated_key(argument.request, path))
      return fail(ipc::invalid_argument_error(command, key, "duplicate field `" + *repeated + "`"));
  }
  auto read = reader(Json(argument.value));
  if (!read) return fail(ipc::invalid_argument_error(command, key, read.error().message));
  return read;
}

}  // namespace

Result<OrderedJson> read_snapshot_argument(std::string_view command, const ipc::UniqueKeyOrderedObject& snapshot) {
  return read_record_argument(command, "snapshot", snapshot, [](const Json& v) { return read_listening_snapshot(v); });
}

// The result is null whether or not the record was stored. One whose revision is not newer is
// dropped without an error, and no window is told.
Result<OrderedJson> publish_transcript(const ipc::Caller& caller, TranscriptState& state,
                                       ipc::UniqueKeyOrderedObject snapshot) {
  auto read = read_snapshot_argument("publish_transcript", snapshot);
  if (!read) return read;
  // `true` admits the island alone: the windows that read the transcript cannot publish one.
  if (auto allowed = require_transcript_command_window(caller.label(), true); !allowed) return allowed.error();
  auto* windows = caller.state().find<TranscriptWindows>();
  auto& events = caller.events();
  // The sink only queues each event for its connection, so holding the lock here orders the
  // windows' copies without waiting on any socket.
  state.publish(std::move(*read), [&](const OrderedJson& stored) {
    events.emit_to("transcript", "transcript-changed", stored);
    // The workspace is skipped only when the window registry is there and says it does not exist;
    // without a registry the event is sent anyway.
    if (windows == nullptr || windows->exists("workspace")) events.emit_to("workspace", "transcript-changed", stored);
  });
  return OrderedJson(nullptr);
}

Result<OrderedJson> transcript_snapshot(const ipc::Caller& caller, TranscriptState& state) {
  if (auto allowed = require_transcript_command_window(caller.label(), false); !allowed) return allowed.error();
  return state.snapshot();
}

Result<OrderedJson> open_transcript_window(const ipc::Caller& caller, std::optional<bool> notes,
                                           std::optional<std::string> note) {
  constexpr std::string_view label = "transcript";
  auto* windows = caller.state().find<TranscriptWindows>();
  if (windows == nullptr || !windows->exists(label)) return fail("The transcript window is not available.");
  // The window is restored, placed and woken before it is shown and focused. A failure to restore,
  // show or focus ends the command before any event goes out, while placing and waking report
  // nothing back.
  if (auto r = windows->unminimize(label); !r) return r.error();
  windows->place_on_display(label);
  windows->wake(label);
  if (auto r = windows->show(label); !r) return r.error();
  if (auto r = windows->focus(label); !r) return r.error();
  // `note` counts only when `notes` is true; asking for notes without one sends an empty string.
  // Otherwise the event for the meeting in progress is sent.
  if (notes.value_or(false)) {
    OrderedJson payload = OrderedJson::object();
    payload["note"] = note ? cut_chars(*note, kOpenNoteLimit) : std::string();
    caller.events().emit_all("meeting-note-open", payload);
  } else {
    caller.events().emit_all("meeting-current-open", OrderedJson(nullptr));
  }
  return OrderedJson(nullptr);
}

Result<OrderedJson> transcript_action(const ipc::Caller& caller, ipc::UniqueKeyOrderedObject action) {
  auto read = read_record_argument("transcript_action", "action", action,
                                   [](const Json& v) { return read_timeline_action(v); });
  if (!read) return read;
  if (auto allowed = require_transcript_command_window(caller.label(), false); !allowed) return allowed.error();
  auto* windows = caller.state().find<TranscriptWindows>();
  // The island carries out the action, so its absence is reported as a failure. Success means the
  // event was emitted, not that the action has taken effect.
  if (windows == nullptr || !windows->exists("island")) return fail("The island capture window is not available.");
  caller.events().emit_to("island", "transcript-action", *read);
  return OrderedJson(nullptr);
}

}  // namespace qv::meetings
