// Surfaces of progress entries: the background task's origin first, then the running turn
// of the entry's conversation.

#include "app/chat/progress_surfaces.h"

#include <fmt/format.h>

#include "app/background/runner.h"
#include "app/background/tasks.h"
#include "app/chat/answer.h"

namespace qv::chat {

// Assigns rather than inserts: a second surface set for the same conversation replaces the first,
// so the map holds at most one per conversation.
void ConversationSurfaces::set(const std::string& conversation_id, std::string surface) {
  MutexLock lock(mu_);
  surfaces_[conversation_id] = std::move(surface);
}

void ConversationSurfaces::remove(const std::string& conversation_id) {
  MutexLock lock(mu_);
  surfaces_.erase(conversation_id);
}

std::optional<std::string> ConversationSurfaces::find(const std::string& conversation_id) const {
  MutexLock lock(mu_);
  auto it = surfaces_.find(conversation_id);
  if (it == surfaces_.end()) return std::nullopt;
  // A copy made under the lock; a reference into the map could be left dangling by a `remove` on
  // another thread.
  return it->second;
}

ConversationSurfaces& conversation_surfaces() {
  static ConversationSurfaces surfaces;
  return surfaces;
}

ConversationSurfaceGuard::ConversationSurfaceGuard(std::string conversation_id, std::string surface)
    : conversation_id_(std::move(conversation_id)) {
  // Reads the member because the parameter has already been moved from.
  conversation_surfaces().set(conversation_id_, std::move(surface));
}

ConversationSurfaceGuard::~ConversationSurfaceGuard() {
  conversation_surfaces().remove(conversation_id_);
}

std::optional<std::string> speaker_surface(const ThreadSpeaker& speaker) {
  if (speaker.kind == SpeakerKind::room) return fmt::format("room:{}", speaker.owner_id);
  if (speaker.kind == SpeakerKind::group) return fmt::format("group:{}", speaker.owner_id);
  return std::nullopt;
}

// Tries the sources of a surface in order and hands the entry back as it came when none of them
// yields one.
OrderedJson ProgressSurfaceSink::with_surface(const OrderedJson& entry) const {
  if (!entry.is_object()) return entry;
  // An explicit null counts as no surface, so such an entry is still looked up.
  if (auto it = entry.find("surface"); it != entry.end() && !it->is_null()) return entry;
  std::optional<std::string> surface;
  if (auto id = entry.find("backgroundTaskId"); id != entry.end() && id->is_string()) {
    // The lookup gets a task that carries only its id; the other fields keep their defaults.
    background::BackgroundTask task;
    task.id = id->get<std::string>();
    surface = background::background_task_surface(app_.background_registries, task);
  }
  // Does nothing once the task gave a surface. An entry whose task "t1" yields none and whose
  // `conversationId` is "c1" gets the surface held for c1.
  if (auto id = entry.find("conversationId"); !surface && id != entry.end() && id->is_string())
    surface = conversation_surfaces().find(id->get<std::string>());
  if (!surface) return entry;
  // The payload is const and belongs to the emitter, so the surface goes into a copy.
  OrderedJson filled = entry;
  filled["surface"] = *surface;
  return filled;
}

void ProgressSurfaceSink::emit_all(std::string_view event, const OrderedJson& payload) {
  if (event == "chat-progress") inner_.emit_all(event, with_surface(payload));
  else inner_.emit_all(event, payload);
}

void ProgressSurfaceSink::emit_to(std::string_view window_label, std::string_view event, const OrderedJson& payload) {
  if (event == "chat-progress") inner_.emit_to(window_label, event, with_surface(payload));
  else inner_.emit_to(window_label, event, payload);
}

}  // namespace qv::chat
