#pragma once
// The chat a turn answers, found for a sign-in so it knows whether the person can be reached
// there (and asked to approve a saved login) rather than at the computer. The registries
// that know it belong to the channel core and the background work; the program hands their
// reads in as `ChatRouteSources`, so this area names none of them.
//
// Thread safety: the lookup keeps nothing; each source takes its registry's own lock for one
// read. The task reads touch the store, so the lookup runs on the blocking pool.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::vault {

// The chat as the channel approvals record it: the connection and the chat within it.
struct ChatRoute {
  std::string connection;
  std::string chat;
  bool operator==(const ChatRoute&) const = default;
};

// A live background task's entry; no route when it answers no chat (a room's or a group's
// work, or the person's own).
struct LiveTask {
  std::string task_id;
  std::optional<ChatRoute> route;
};

struct ChatRouteSources {
  // The chat a channel reply running in this conversation answers.
  std::function<std::optional<ChatRoute>(std::string_view conversation_id)> running_reply;
  // The live entry of a background task, by its id.
  std::function<std::optional<LiveTask>(std::string_view task_id)> live_task;
  // Every live background task's entry.
  std::function<std::vector<LiveTask>()> live_tasks;
  // The run id of the turn that scheduled the stored task; none when it has none or is gone.
  std::function<std::optional<std::string>(std::string_view task_id)> scheduling_run;
};

// The chat route of the turn with this conversation and run: the channel reply running in
// the conversation; else, for a run "background-{task id}", that live task's chat; else the
// live task that the run scheduled. None for a desktop turn. A missing source is skipped.
std::optional<ChatRoute> secure_login_background_run(const ChatRouteSources& sources, std::string_view conversation_id,
                                                     std::string_view run_id);

}  // namespace qv::vault
