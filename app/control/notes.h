#pragma once
// The notes a channel turn puts on the approval cards it raises.

#include <functional>
#include <string>

namespace qv::chat {
struct Chat;
}
namespace qv::ipc {
class StateRegistry;
}

namespace qv::control {

// What a channel turn registers its cards' note with: the note goes to the thread's active
// conversation (made when it has none) until the returned function removes it. Empty
// without the managed notes.
std::function<std::function<void()>(const std::string& thread_key, std::string note)> channel_approval_notes(
    ipc::StateRegistry& state, chat::Chat& chat);

}  // namespace qv::control
