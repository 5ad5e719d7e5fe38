#pragma once
// The common core of a turn's tool list and the definitions written here (`secrets`,
// `update_plan`, `tool_output_read`, `subagent`). The definitions of other modules come
// through `ToolDefinitionSources` and the installed families; a module not built leaves its
// source empty and adds nothing.
//
// Thread safety: the sources are called from the turn's task; they must be safe to call
// from any thread.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/tools/tool_list.h"

namespace qv::tools {

class CoreFamilies;

struct ToolSwitches {
  bool computer_use = false;
  bool coding = false;
  bool connectors = false;
  bool vault = false;
};

// A definition with what its owner declares about it.
struct ToolOffer {
  SharedJson definition;
  extension::ToolTraits traits;
};

// The definitions a module writes for the common core's list, in their own order; the core
// gives them their place and the family that runs them.
class DefinitionSource {
 public:
  virtual ~DefinitionSource() = default;
  virtual std::vector<ToolOffer> offers() const = 0;
};

// The companion's own devices (its computer's tools), added to a companion turn's list.
class DeviceTools {
 public:
  virtual ~DeviceTools() = default;
  virtual void add(ToolList& list, std::string_view companion_id) const = 0;
};

// The sources of other modules' definitions; a module not built leaves its source null.
struct ToolDefinitionSources {
  std::shared_ptr<const DefinitionSource> web;           // `web_search`, `web_fetch`
  std::shared_ptr<const DefinitionSource> computer_use;
  std::shared_ptr<const DefinitionSource> coding;        // with their declared traits
  // `secrets` (and `web_fetch`'s saved credentials) where a vault can open them; null while
  // no vault is built, so the companion is not offered what cannot run.
  std::shared_ptr<const DefinitionSource> secrets;
  // Added to a companion turn's list after its skills; null while no device area is built.
  std::shared_ptr<const DeviceTools> devices;
  // The installed tool families; those of the common core's places (plan, reading,
  // delegation, core, rules) are offered after the connector tools. Null: none.
  std::shared_ptr<const extension::ToolFamilies> families;
  // The families that run the tools listed from the sources above; null: those tools are
  // listed without one, and a call of them is refused.
  const CoreFamilies* core = nullptr;
};

struct BuiltInAgent {
  std::string_view name;
  std::string_view label;
  std::string_view description;
  bool read_only = false;
};

// The row named `name` byte for byte, or null.
const BuiltInAgent* subagent_kind_lookup(std::string_view name);

// The traits of the tools written or sorted here: a read that may run ahead; the earlier
// results' reader, whose slices are outside content; the guide, a read a run that only reads
// keeps; the web search and page fetch with the sources they give, kept by such a run as
// well; the subagent, ahead only when fresh, which carries work to the background and is
// offered in the companion's own turns only, like the desktop and the vault's secrets; the
// connector tools, which read an outside app; the bot's devices, which read its screens.
extension::ToolTraits read_only_tool_traits();
extension::ToolTraits tool_output_read_tool_traits();
extension::ToolTraits guide_tool_traits();
extension::ToolTraits web_search_tool_traits();
extension::ToolTraits web_fetch_tool_traits();
extension::ToolTraits subagent_tool_traits();
extension::ToolTraits computer_use_tool_traits();
extension::ToolTraits secrets_tool_traits();
extension::ToolTraits connector_tool_traits();
extension::ToolTraits bot_device_tool_traits();
// A coding tool's traits as its source declares them, with the coding ability; one that
// edits nothing reads what it finds, which may come from outside.
extension::ToolTraits coding_tool_traits(extension::ToolTraits declared);

SharedJson secrets_tool_definition();
SharedJson update_plan_tool_definition();
SharedJson tool_output_read_tool_definition();
SharedJson subagent_tool_definition();

// The common core: web tools (without `credential_id` and `auth` when the vault is off),
// computer use, coding, `secrets`, the connector tools, then the families of the plan,
// reading, delegation, core and rules places (`update_plan`, `tool_output_read`,
// `quonvelli_guide`, `subagent`, ..., `approval_rules` in the program), in that order.
ToolList turn_tool_definitions(const ToolSwitches& switches, const std::vector<SharedJson>& connector_tools,
                               const ToolDefinitionSources& sources, const extension::TurnOffer& turn = {});

}  // namespace qv::tools
