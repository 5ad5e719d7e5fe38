#pragma once
// The turn's extension points for tools. `ToolTraits` is what a tool declares about itself
// to the turn that offers it: the stages of a turn (the tool stage, the hand-off, the step
// reports) decide by these traits, never by a tool's name. A `ToolFamily` is an area's set
// of tools: the definitions it offers a turn's list, each with its traits, and the run of a
// call. Families are installed into one `ToolFamilies` list before the first turn:
//
//   families.add(std::make_unique<MyFamily>(services));   // refuses a name already there
//   families.offer(list, turn, OfferPlace::core);          // each family of that place, in install order
//
// This area sits low, below the tools and the chat engine, so that any area that writes a
// tool may include it.
//
// Thread safety: traits are plain values. The families are filled before the first turn and
// only read afterwards; `offer` and `execute` may run from several turns at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/extension/ability.h"

namespace qv::tools {
struct ToolList;
struct ToolCallInput;
struct ToolResult;
}  // namespace qv::tools

namespace qv::extension {

// What a successful call adds to the reply's sources.
enum class SourceKind : std::uint8_t {
  none,
  search_results,  // the result's `results` list of {url, title}
  fetched_page,    // the result's final address and title
};

// Whether a call may run ahead, together with the other light calls of its answer.
enum class Prefetch : std::uint8_t {
  never,
  always,             // it only reads
  when_reading,       // only when its `method` is absent or GET
  when_fresh_in_turn, // only in the foreground and not continuing an earlier session
};

// How a call meets the approvals before it runs.
enum class ApprovalClass : std::uint8_t {
  none,
  // A write always asks; a read asks when its address is new to a run that read outside
  // content.
  writes_and_unseen_addresses,
};

// What a successful call does to the person's files.
enum class FileEdit : std::uint8_t {
  none,
  whole_file,  // writes the file at its `path` with its `content`
  in_place,    // changes the file at its `path`
  patch_text,  // applies a patch that names its own files
};

// What a call gives the run of what lies outside the person's machine.
enum class OutsideRead : std::uint8_t {
  none,
  result,           // its result is outside content: it and its addresses are noted after it ran
  call_and_result,  // the call itself reads outside: noted before it runs as well
};

// The kind of turn a list is built for.
enum class TurnSurface : std::uint8_t {
  desktop_chat = 0,
  messaging = 1,
  room = 2,
  voice_call = 3,
  channel_memory = 4,
};

// Where a family's tools stand in a turn's list. The list is built in this order (the
// families of one place in install order), so the place keeps the order the model has always
// been shown.
enum class OfferPlace : std::uint8_t {
  plan,          // after the connector tools: the task plan
  reading,       // earlier tool results, then the guide
  delegation,    // the subagent
  core,          // after the subagent, before the approval rules
  rules,         // the approval rules, last of the common core
  skills,        // the companion's skills, before the bot's devices
  memory,        // after the bot's devices: the shared memory
  shown,         // tools whose answer the person sees in the conversation at once
  notes,         // the companion's lasting notes, its background tasks and the wiki
  lasting,       // after the wiki: the companion's own lasting work
  companions,    // the person's own conversation: the other companions
  outreach,      // the person's own conversation: the people of the companion's channels
};

// What a family reads to decide its offer.
struct TurnOffer {
  TurnSurface surface = TurnSurface::desktop_chat;
  bool private_turn = false;
  std::string_view companion_id;
  std::string_view thread_key;
  bool goal_internal = false;  // a goal's own check, not the person's message

  bool chat_or_voice() const { return surface == TurnSurface::desktop_chat || surface == TurnSurface::voice_call; }
  bool messaging_or_room() const { return surface == TurnSurface::messaging || surface == TurnSurface::room; }
  // The companion's lasting work is offered where the person talks to it themselves.
  bool lasting() const { return !private_turn && !messaging_or_room(); }
  // The person's own conversation with the companion, outside a goal's check.
  bool own_conversation() const {
    return lasting() && chat_or_voice() && !goal_internal && thread_key.size() == companion_id.size() + 13 &&
           thread_key.starts_with(companion_id) && thread_key.ends_with(":conversation");
  }
};

struct ToolTraits {
  // A success shows something to the person at once (a GIF, a reaction, a line).
  bool visible_to_person = false;
  // A success is the turn's line to the person: work handed to the background may start.
  bool acknowledges_background = false;
  // Its `text` is said to the person as it stands: it is never cut short by a stop, and an
  // answer text equal to it is not said a second time.
  bool says_text = false;
  // A success changes the person's files or runs a command: the turn may no longer hand
  // its work to the background.
  bool ends_hand_off = false;
  // A run that only reads keeps it: it finds and reads, and changes nothing.
  bool explores = false;
  // Its calls can carry the turn's work to a background run: a turn hands its work off only
  // while such a tool is offered.
  bool carries_work = false;
  // A success has a diff excerpt the step report shows, and is checked on disk; it reads
  // nothing from outside.
  FileEdit edits = FileEdit::none;
  SourceKind collects_sources = SourceKind::none;
  Prefetch prefetch = Prefetch::never;
  ApprovalClass approval = ApprovalClass::none;
  OutsideRead reads_outside = OutsideRead::none;
  // Offered in the companion's own turns only: never to a background run or a subagent.
  bool own_turn_only = false;
  // Its calls run at once, before the argument check and without step reports: the line
  // must not wait on the turn's bookkeeping.
  bool unreported = false;
  // The ability it needs; withheld with that ability.
  ToolAbility ability = ToolAbility::none;

  friend bool operator==(const ToolTraits&, const ToolTraits&) = default;
};

// The traits of a tool offered in the companion's own turns only, needing `ability`.
constexpr ToolTraits own_turn_traits(ToolAbility ability = ToolAbility::none) {
  ToolTraits t;
  t.own_turn_only = true;
  t.ability = ability;
  return t;
}

// What a finished step shows in place of its plain report: a label of its own and a line.
struct StepShown {
  std::optional<std::string> label;  // replaces the step's kind; none: the tool's own
  std::string output;
};

class ToolFamily {
 public:
  virtual ~ToolFamily() = default;
  // Unique among the installed families.
  virtual std::string_view name() const = 0;
  virtual OfferPlace place() const { return OfferPlace::core; }
  // Adds its definitions to a turn's list with this family as their owner, or declines.
  virtual void offer(tools::ToolList& list, const TurnOffer& turn) const = 0;
  // Runs one call of a tool it offered. Never fails: a refusal is an error result.
  virtual Task<tools::ToolResult> execute(const tools::ToolCallInput& call) const = 0;
  // What the step report of a successful call of `tool` shows; none: the plain report.
  virtual std::optional<StepShown> step_shown(std::string_view tool, std::string_view result) const {
    (void)tool;
    (void)result;
    return std::nullopt;
  }
};

// The installed families, in install order.
class ToolFamilies {
 public:
  // Refuses an empty family and a name already installed.
  Result<void> add(std::unique_ptr<ToolFamily> family);
  const ToolFamily* find(std::string_view name) const;
  // Each family of that place offers its definitions, in install order.
  void offer(tools::ToolList& list, const TurnOffer& turn, OfferPlace place) const;

 private:
  std::vector<std::unique_ptr<ToolFamily>> families_;
};

}  // namespace qv::extension
