#pragma once
// The turn's observers: the areas that take part in every companion turn without being one
// of its tools. Each observer may add a block to the companion's part of a conversation turn
// (or end that turn with an answer of its own), a context block as a turn starts, reminders
// before a later round, look at each tool result, and act on the finished reply. They form
// one ordered chain, installed before the first turn in the order of the program's one list:
//
//   observers.add(std::make_unique<MyObserver>(services));   // refuses a name already there
//   auto part = co_await observers.companion_blocks(start);  // by place, then install order
//   std::string blocks = co_await observers.context_blocks(start);  // in install order
//
// An observer decides for itself which turns it follows, from what the hook hands it.
//
// Thread safety: the chain is filled before the first turn and only read afterwards; every
// hook may run from several turns at once, so an observer keeps no state of one turn.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/extension/tools.h"

namespace qv {
class StopSignal;
}
namespace qv::companions {
struct Companion;
}
namespace qv::memory {
struct Goal;
}

namespace qv::extension {

class TurnDecisions;

// A turn as it starts, before its system text is finished.
struct TurnStart {
  std::string_view companion_id;
  std::string_view thread_key;
  std::string_view text;  // the person's message, "" for none
  bool private_turn = false;
  bool goal_internal = false;  // a goal drives the turn
  bool background = false;     // a background task runs the turn
  bool attachment = false;     // a file, window or GIF came with the message
  // A messaging channel's turn: its chat's abilities say whether the companion's memory and
  // skill references join it, and its decision advice comes with its memory, in the
  // companion's part, never after its tools.
  bool channel = false;
  bool channel_memory = false;
  bool channel_skills = false;
  // Set only for the companion's part of a conversation turn (`companion_block`):
  const companions::Companion* companion = nullptr;  // as the turn opened
  std::optional<std::string_view> vault_grant;       // the vault item shared for this one response
  // What a message naming "@meetings" asks them (the default question when it asks nothing
  // more); such a turn draws on the meetings, not on apps, skills or memory.
  std::optional<std::string_view> meetings_request;
  std::string_view interface_language;
  std::optional<std::string_view> voice_language;  // the language a voice call speaks
  const memory::Goal* goal = nullptr;              // the conversation's active goal as the turn opened
  // The record of the turn's decision-model consultations, where the turn keeps one.
  TurnDecisions* decisions = nullptr;
  // The person's stop of a conversation turn; the decision advice is not asked once it is set.
  const StopSignal* stop = nullptr;
  // The chat path gathered the companion part of this turn: what it holds is not added again.
  bool companion_part = false;
};

// Where a block stands in the companion's part of a conversation turn's system text, after
// the persona and a quoted reply. The places keep that text's order, whatever the order their
// modules install in; blocks of one place follow install order.
enum class CompanionPlace : std::uint8_t {
  app_references,    // the apps the message names
  skill_references,  // the skills the message names
  goal,              // the conversation's goal
  vault_grant,       // the vault item the person shared
  meetings,          // the meetings an "@meetings" message asks
  memory,            // what the companion remembers: facts, then excerpts of earlier talks
  voice_call,        // how a voice call is answered
  advice,            // the decision advice, last: asked once the turn's quick line has started
};

// A block for the companion's part. An `answer` ends the turn there with that reply, before
// any model is asked; the blocks gathered so far are dropped.
struct ContextBlock {
  std::string text;
  std::optional<std::string> answer;
  // Source material the turn answers with as it stands when the model fails on it (the
  // saved meeting records a meetings request found); joined like `text`.
  std::string kept;
};

// A turn before one of its later rounds (each round index is seen once).
struct RoundStart {
  std::uint64_t index = 0;  // 1 for the second round
  // The names of the tools the turn called, oldest first.
  const std::vector<std::string>& recent_tools;
  TurnDecisions* decisions = nullptr;  // as in `TurnStart`
};

// One call's result as the tool stage received it.
struct ToolResultSeen {
  std::string_view run_id;
  std::string_view tool;
  bool failed = false;
};

// A companion's finished reply (the turn answered; a failed turn has no reply).
struct ReplyEnd {
  std::string_view companion_id;
  std::string_view thread_key;
  std::string_view user_text;
  std::string_view reply_text;
  std::int64_t turn_start_ms = 0;
  TurnSurface surface = TurnSurface::desktop_chat;
  bool stopped = false;  // the person stopped the turn
  bool private_turn = false;      // a shared vault item, a reply to a private message or a meetings request
  bool goal_internal = false;     // a goal drives the turn
};

class TurnObserver {
 public:
  virtual ~TurnObserver() = default;
  // Unique among the installed observers.
  virtual std::string_view name() const = 0;
  // Where its `companion_block` stands.
  virtual CompanionPlace place() const;
  // A block for the companion's part of a conversation turn (the person's message on the
  // desktop or a voice call); a failure ends the turn with its sentence. None by default.
  virtual Task<Result<ContextBlock>> companion_block(const TurnStart& turn) const;
  // A block for the starting turn's system text, after its tools; "" for none.
  virtual Task<std::string> context_block(const TurnStart& turn) const;
  // Reminders for the coming round's call, added after the turn's own.
  virtual Task<void> before_round(const RoundStart& round, std::vector<std::string>& reminders) const;
  virtual void on_tool_result(const ToolResultSeen& result) const;
  virtual Task<void> on_reply(const ReplyEnd& reply) const;
};

// The installed observers, in install order; each hook runs them one after another.
class TurnObservers {
 public:
  // Refuses an empty observer and a name already installed.
  Result<void> add(std::unique_ptr<TurnObserver> observer);
  std::vector<std::string_view> names() const;

  // The companion blocks of the places `first` through `last`, place by place and in install
  // order within a place, joined; the first failure or answer ends the gathering with it.
  Task<Result<ContextBlock>> companion_blocks(const TurnStart& turn, CompanionPlace first = CompanionPlace::app_references,
                                              CompanionPlace last = CompanionPlace::advice) const;
  // The observers' blocks, joined in install order.
  Task<std::string> context_blocks(const TurnStart& turn) const;
  Task<void> before_round(const RoundStart& round, std::vector<std::string>& reminders) const;
  void on_tool_result(const ToolResultSeen& result) const;
  Task<void> on_reply(const ReplyEnd& reply) const;

 private:
  std::vector<std::unique_ptr<TurnObserver>> observers_;
};

}  // namespace qv::extension
