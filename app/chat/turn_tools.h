#pragma once
// The tools offered in a turn: which definitions the model sees, by the companion's
// capabilities, the surface and whether the turn is private; and the definitions written
// here (`remember`, `wiki`, `send_message`).
//
// Definitions of other areas come through `TurnToolBuilders` and the installed families, each
// deciding its own offer from the turn; an area that is not built adds nothing.
//
// Thread safety: `build_turn_tools` reads the thread states it is given, each of their maps
// under its own lock for one lookup.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/system_text.h"
#include "app/chat/thread_states.h"
#include "app/core/json.h"
#include "app/tools/tool_list.h"

namespace qv::chat {

using ToolEntry = tools::ToolEntry;
using TurnTools = tools::ToolList;

SharedJson remember_tool();
SharedJson wiki_tool();
SharedJson send_message_tool();
// The message tool's line reaches the person as written, at once, and acknowledges handed-off
// work; it is offered in the companion's own turns only.
extension::ToolTraits send_message_tool_traits();

struct ToolFlags {
  bool computer_use = false;
  bool coding_tools = false;
  bool connectors = false;
  bool vault_credentials = false;
};

// The builders of other areas, called in the order of the turn. Each adds to the list or
// declines.
struct TurnToolBuilders {
  // Web, desktop, coding ... and the tools of the common core's families.
  std::function<void(TurnTools&, const ToolFlags&, const std::vector<OrderedJson>& connectors, const extension::TurnOffer&)>
      base;
  std::function<void(TurnTools&, std::string_view companion_id)> devices;
  // The families of the places after the common core (skills, memory, shown, notes, lasting,
  // companions, outreach); null: none.
  const extension::ToolFamilies* families = nullptr;
};

struct ToolListInput {
  ToolFlags flags;
  std::vector<OrderedJson> connectors;  // in the order they are offered
  TurnSurface surface = TurnSurface::desktop_chat;
  bool private_turn = false;
  bool goal_internal = false;
  std::string companion_id;
  std::string thread_key;
  // The live state and the abilities withheld from the thread's tools; null: none.
  const ThreadStates* thread_states = nullptr;
};

// What the families read of the turn; it views the input's texts.
extension::TurnOffer turn_offer(const ToolListInput& input);

TurnTools build_turn_tools(const ToolListInput& input, const TurnToolBuilders& builders = {});

// Keeps the entries whose name is in `available` (the tools that have an executor).
void keep_available_tools(TurnTools& tools, const std::set<std::string, std::less<>>& available);

}  // namespace qv::chat
