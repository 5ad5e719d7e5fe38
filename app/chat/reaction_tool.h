#pragma once
// The `react_to_message` tool: a companion puts one emoji on a person's message or takes it
// back. In a conversation the emoji is stored on the message; in a room it is parked for
// the room's reply runner, which applies it to the room message.
//
// Thread safety: `RoomReactions` keeps its lists behind one lock, held only for a change;
// conversation reactions go through the chat store's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/extension/tools.h"
#include "app/core/mutex.h"
#include "app/core/shared_json.h"
#include "app/tools/dispatch.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::chat {

struct Chat;

inline constexpr std::int64_t kRoomReactionMaxBack = 20;

// Pending reactions of room threads, each (messages back, emoji), parked until the room's
// reply is stored.
class RoomReactions {
 public:
  // Replaces the thread's reaction at that position; an empty emoji only removes it.
  void park(const std::string& thread_key, std::int64_t messages_back, const std::string& emoji);
  // Takes the thread's list, leaving none.
  std::vector<std::pair<std::int64_t, std::string>> take(std::string_view thread_key);

 private:
  qv::Mutex mutex_;
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>, std::less<>> lists_ GUARDED_BY(mutex_);
};

SharedJson reaction_tool_definition();
// A reaction shows at once: an answer without text after it ends the turn quietly.
extension::ToolTraits reaction_tool_traits();

// The result as compact JSON text; emits `chat-history-changed` after a reaction in a
// companion's conversation (`events` may be null).
std::string run_react_to_message(Chat& chat, RoomReactions& rooms, std::string_view thread_key,
                                 const OrderedJson& arguments, ipc::EventSink* events);

// A call reads and writes the chat store on `runtime`'s blocking pool (null: in place).
tools::ToolExecutor reaction_executor(std::shared_ptr<Chat> chat, std::shared_ptr<RoomReactions> rooms,
                                      AsyncRuntime* runtime = nullptr);
// `react_to_message` as a family: offered to the desktop chat's and the rooms' turns.
std::unique_ptr<extension::ToolFamily> reaction_tool_family(std::shared_ptr<Chat> chat,
                                                            std::shared_ptr<RoomReactions> rooms,
                                                            AsyncRuntime* runtime = nullptr);

}  // namespace qv::chat
