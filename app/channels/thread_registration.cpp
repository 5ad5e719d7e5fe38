/*
 * Binds the thread commands' names and arguments to the functions that carry them out. The
 * handlers hold no rules of their own: they pass on the caller's window label, and the called
 * function decides whether that window may do it. Errors travel back unchanged, results as JSON.
 */
#include "app/channels/thread_actions.h"
#include "app/channels/threads.h"
#include "app/chat/chat.h"
#include "app/ipc/call.h"
#include "app/ipc/commands.h"

namespace qv::channels {

// The readers and the note and takeover commands touch only the stores, so they run on the
// blocking pool; sending and clearing wait for the chat's turn lock.
void register_thread_commands(ipc::CommandRegistry& r) {
  // The argument names stand in the same order as the lambda's parameters after the services. Keep
  // both in step when adding one.
  r.sync_blocking("channel_threads", {"companionId"},
                  [](const ipc::Caller& caller, ChannelsState& state, chat::Chat& chat, std::string companion_id) {
                    return channel_threads(caller.label(), state, chat, companion_id);
                  });
  r.sync_blocking("channel_thread_history", {"companionId", "key"},
                  [](const ipc::Caller& caller, ChannelsState& state, chat::Chat& chat, std::string companion_id,
                     std::string key) { return channel_thread_history(caller.label(), state, chat, companion_id, key); });
  r.async("channel_thread_send", {"companionId", "key", "text"},
          [](const ipc::Caller& caller, ChannelsState& state, chat::Chat& chat, std::string companion_id,
             std::string key, std::string text) -> Task<Result<OrderedJson>> {
            // An owned copy of the label is moved into the coroutine, which takes its strings by
            // value so that they outlive its suspensions while it waits for the lock.
            std::string window(caller.label());
            auto sent = co_await channel_thread_send(std::move(window), state, chat, caller.events(),
                                                     std::move(companion_id), std::move(key), std::move(text));
            if (!sent) co_return std::move(sent).error();
            // A JSON string: the companion's reply, or "" after a takeover send.
            co_return OrderedJson(std::move(*sent));
          });
  // No captures here or in the send handler, so nothing depends on the lambda object once the
  // coroutine has suspended.
  r.async("channel_thread_clear", {"companionId", "key"},
          [](const ipc::Caller& caller, ChannelsState& state, chat::Chat& chat, std::string companion_id,
             std::string key) -> Task<Result<OrderedJson>> {
            std::string window(caller.label());
            auto cleared = co_await channel_thread_clear(std::move(window), state, chat, caller.events(),
                                                         std::move(companion_id), std::move(key));
            if (!cleared) co_return std::move(cleared).error();
            // A clear has no result to show, so success is a JSON null.
            co_return OrderedJson(nullptr);
          });
  r.sync_blocking("channel_thread_operator", {"companionId", "key"},
                  [](const ipc::Caller& caller, ChannelsState& state, std::string companion_id, std::string key) {
                    return channel_thread_operator(caller.label(), state, companion_id, key);
                  });
  r.sync_blocking("channel_thread_note", {"companionId", "key", "text"},
                  [](const ipc::Caller& caller, ChannelsState& state, std::string companion_id, std::string key,
                     std::string text) { return channel_thread_note(caller.label(), state, companion_id, key, text); });
  r.sync_blocking("channel_thread_note_remove", {"companionId", "key", "id"},
                  [](const ipc::Caller& caller, ChannelsState& state, std::string companion_id, std::string key,
                     std::int64_t id) { return channel_thread_note_remove(caller.label(), state, companion_id, key, id); });
  // Needs the caller's event sink, unlike the note commands, because a takeover change is
  // announced to the windows.
  r.sync_blocking("channel_thread_takeover", {"companionId", "key", "on"},
                  [](const ipc::Caller& caller, ChannelsState& state, std::string companion_id, std::string key,
                     bool on) {
                    return channel_thread_takeover(caller.label(), state, caller.events(), companion_id, key, on);
                  });
}

}  // namespace qv::channels
