#pragma once
// The runs of rooms and groups: a group discussion of several companions in rounds with a
// lead's synthesis, and a room conversation in which companions answer the person and hand
// the turn on to each other. Each companion speaks in an ordinary headless turn under a
// throwaway thread key; one room or group run answers at a time in the program.
//
// Thread safety: a run holds the room-or-group gate of its `RunState` for its whole life;
// every store write opens its own connection.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::chat {
struct ChatApp;
class RoomReactions;
}  // namespace qv::chat
namespace qv::decision {
class DecisionEngine;
}

namespace qv::rooms {

struct CompanionGroup;

class RunState;

inline constexpr std::string_view kGroupQuestionTooLong = "Ask the group a question of at most {} characters.";
inline constexpr std::string_view kGroupReplyGone = "The message being replied to is no longer in this group.";
inline constexpr std::string_view kRoomMessageTooLong = "Write a message of at most {} characters.";
inline constexpr std::string_view kRoomReplyGone = "The message being replied to is no longer in this room.";
inline constexpr std::string_view kRoomEmpty = "Nobody is in this room yet. Add a companion to get an answer.";
inline constexpr std::string_view kStoppedByYou = "Stopped by you.";

// What a run asks of the program around it; the rooms' module serves it.
class RunHost {
 public:
  virtual ~RunHost() = default;
  // A run a companion starts on its own: none when it may go on, else the refusal text.
  virtual std::optional<std::string> claim(std::string_view kind, std::string_view label) const = 0;
  // A run ended as it should ("room" or "group", the id, the thread's parent message of a
  // room run); called on the blocking pool.
  virtual void after_run(std::string_view kind, std::string_view id, const std::optional<std::string>& parent) const = 0;
  // One structured answer of an installed coding-agent program to `prompt` under `schema`;
  // none when no program answered. Asked only while the settings allow it.
  virtual Task<std::optional<OrderedJson>> cli_decision(std::string prompt, OrderedJson schema) const = 0;
};

struct RunServices {
  chat::ChatApp* app = nullptr;
  // The program's gate, running room and group with their stops, and registered threads.
  RunState* runs = nullptr;
  // The claims, what follows a run and the coding-agent answers; null: nothing counts a
  // run, nothing follows one and no program is asked.
  std::shared_ptr<const RunHost> host;
  // Reactions the room turns' tool parked; null: none are applied.
  std::shared_ptr<chat::RoomReactions> reactions;
  // The decision model, which picks a room's first speaker and reads a reply's unclear
  // hand-offs; null: never asked.
  const decision::DecisionEngine* decision = nullptr;
};

struct GroupSend {
  std::string group_id;
  std::string prompt;
  bool deep = false;
  std::optional<std::string> reply_to;
};
// {runId, messages}.
Task<Result<OrderedJson>> run_companion_group(RunServices services, GroupSend request);

// The first member whose role is "lead", else the first member; none without members.
std::optional<std::string> find_group_lead(const CompanionGroup& group);

struct RoomSend {
  std::string room_id;
  std::string prompt;
  std::optional<std::string> parent_id;
  std::optional<std::vector<std::string>> mention_ids;
  std::optional<Json> context;
};
// {runId, user, reply}.
Task<Result<OrderedJson>> run_room_turn(RunServices services, RoomSend request);

}  // namespace qv::rooms
