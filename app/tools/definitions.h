#pragma once
// The common core of a turn's tool list and the definitions written here (`secrets`,
// `update_plan`, `tool_output_read`, `subagent`). The definitions of other modules come
// through `ToolDefinitionSources`; a module not built leaves its source empty and adds nothing.
//
// Thread safety: the sources are called from the turn's task; they must be safe to call
// from any thread.

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/tools/tool_list.h"

namespace qv::tools {

struct ToolSwitches {
  bool computer_use = false;
  bool coding = false;
  bool connectors = false;
  bool vault = false;
};

// A definition with what its owner declares about it.
struct ToolOffer {
  OrderedJson definition;
  extension::ToolTraits traits;
};

// The builders of other modules' definitions, each a list of ready definitions.
struct ToolDefinitionSources {
  std::function<std::vector<OrderedJson>()> web;           // `web_search`, `web_fetch`
  std::function<OrderedJson()> computer_use;
  std::function<std::vector<ToolOffer>()> coding;           // in their own order
  // `secrets` (and `web_fetch`'s saved credentials) where a vault can open them; empty while
  // no vault is built, so the companion is not offered what cannot run.
  std::function<OrderedJson()> secrets;
  std::function<OrderedJson()> guide;                       // `quonvelli_guide`
  // The installed tool families; those of the core place are offered after the subagent.
  // Null: none.
  std::shared_ptr<const extension::ToolFamilies> families;
  std::function<OrderedJson()> approval_rules;
  // The shared-memory search tool and whether the program's own harness may use it now.
  std::function<void(ToolList&)> shared_memory_search;
  std::function<bool()> shared_memory_on;
  // The owner's conversation: the outreach tools the companion's channels allow.
  std::function<void(ToolList&, std::string_view companion_id)> outreach;
  // A companion's own conversation: the message tool to the other companions, or none.
  std::function<void(ToolList&, std::string_view companion_id)> message_companion;
  // The companion's skill catalogue with `skill_workshop` and `skill_read`.
  std::function<void(ToolList&, std::string_view companion_id)> skills;
};

struct BuiltInAgent {
  std::string_view name;
  std::string_view label;
  std::string_view description;
  bool read_only = false;
};

// `general` and `explore`, in that order.
std::span<const BuiltInAgent> built_in_agents();
// The row named `name` byte for byte, or null.
const BuiltInAgent* subagent_kind_lookup(std::string_view name);

// The traits of the tools written or sorted here: a read that may run ahead; the guide, a
// read a run that only reads keeps; the web search and page fetch with the sources they
// give, kept by such a run as well; the subagent, ahead only when fresh, which carries work
// to the background.
extension::ToolTraits read_only_tool_traits();
extension::ToolTraits guide_tool_traits();
extension::ToolTraits web_search_tool_traits();
extension::ToolTraits web_fetch_tool_traits();
extension::ToolTraits subagent_tool_traits();

OrderedJson secrets_tool_definition();
OrderedJson update_plan_tool_definition();
OrderedJson tool_output_read_tool_definition();
OrderedJson subagent_tool_definition();

// The common core: web tools (without `credential_id` and `auth` when the vault is off),
// computer use, coding, `secrets`, the connector tools, `update_plan`, `tool_output_read`,
// `quonvelli_guide`, `subagent`, the tools of the core place's families, `approval_rules`,
// in that order.
ToolList turn_tool_definitions(const ToolSwitches& switches, const std::vector<OrderedJson>& connector_tools,
                               const ToolDefinitionSources& sources, const extension::TurnOffer& turn = {});

}  // namespace qv::tools
