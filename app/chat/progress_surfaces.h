#pragma once
// Where a "chat-progress" entry belongs: the room or group whose turn, or whose background
// work, it reports. An entry that names no surface gets the one of its background task, else
// the one of the turn running in its conversation; one the emitter gave is kept.
//
// Thread safety: the map of running turns' surfaces has its own lock, held only for one copy
// or change; the sink is called from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/chat/ports.h"
#include "app/core/mutex.h"
#include "app/ipc/events.h"

namespace qv::chat {

struct ChatApp;

// Conversation id -> surface of the turn running in it. Process-wide, created on first use.
class ConversationSurfaces {
 public:
  void set(const std::string& conversation_id, std::string surface) EXCLUDES(mu_);
  void remove(const std::string& conversation_id) EXCLUDES(mu_);
  std::optional<std::string> find(const std::string& conversation_id) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string, std::less<>> surfaces_ GUARDED_BY(mu_);
};
ConversationSurfaces& conversation_surfaces();

// Keeps a turn's surface for its conversation while the turn runs.
class ConversationSurfaceGuard {
 public:
  ConversationSurfaceGuard(std::string conversation_id, std::string surface);
  ConversationSurfaceGuard(const ConversationSurfaceGuard&) = delete;
  ConversationSurfaceGuard& operator=(const ConversationSurfaceGuard&) = delete;
  ~ConversationSurfaceGuard();

 private:
  std::string conversation_id_;
};

// "room:{id}" or "group:{id}" for a thread that speaks for a room or a group; none for a
// paired messaging chat.
std::optional<std::string> speaker_surface(const ThreadSpeaker& speaker);

// The program's event sink for the chat area: "chat-progress" entries get their surface,
// everything else passes unchanged. `app` gives the background registries once they are wired.
class ProgressSurfaceSink final : public ipc::EventSink {
 public:
  ProgressSurfaceSink(ipc::EventSink& inner, const ChatApp& app) : inner_(inner), app_(app) {}
  void emit_all(std::string_view event, const OrderedJson& payload) override;
  void emit_to(std::string_view window_label, std::string_view event, const OrderedJson& payload) override;

 private:
  OrderedJson with_surface(const OrderedJson& entry) const;
  ipc::EventSink& inner_;
  const ChatApp& app_;
};

}  // namespace qv::chat
