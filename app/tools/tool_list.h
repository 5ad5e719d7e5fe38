#pragma once
// The per-turn tool list: the tool definitions offered to the model, each tagged with the
// kind of the module that owns it, with unique names (the first one added wins), and the
// skills selected for the turn. Executor stages look tools up by name and route by kind.
//
// A definition is {"name", "description", "input_schema"}; its key order is kept.
//
// Thread safety: a list belongs to one turn; readers in parallel tool calls only read it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/extension/tools.h"
#include "app/core/json.h"

namespace qv::tools {

// The module that owns a listed tool: one byte.
using ToolKind = std::uint8_t;

namespace kind {
inline constexpr ToolKind web_search = 0;
inline constexpr ToolKind web_fetch = 1;
inline constexpr ToolKind computer_use = 2;
inline constexpr ToolKind bot_device = 3;
inline constexpr ToolKind coding = 4;
inline constexpr ToolKind secrets = 5;
inline constexpr ToolKind connector = 6;
inline constexpr ToolKind skill_read = 7;
inline constexpr ToolKind skill_workshop = 8;
inline constexpr ToolKind update_plan = 9;
inline constexpr ToolKind subagent = 10;
inline constexpr ToolKind routine = 11;
inline constexpr ToolKind approval_rules = 12;
inline constexpr ToolKind reaction = 13;
inline constexpr ToolKind send_message = 14;
inline constexpr ToolKind gif = 15;
inline constexpr ToolKind card = 16;
inline constexpr ToolKind page = 17;
inline constexpr ToolKind shared_memory = 18;
inline constexpr ToolKind tool_output_read = 19;
inline constexpr ToolKind guide = 20;
inline constexpr ToolKind remember = 21;
inline constexpr ToolKind task_control = 22;
inline constexpr ToolKind wiki = 23;
inline constexpr ToolKind check_back = 24;
inline constexpr ToolKind message_companion = 25;
inline constexpr ToolKind outreach = 26;
}  // namespace kind

struct ToolEntry {
  OrderedJson definition;  // {"name", "description", "input_schema"}
  ToolKind kind = 0;
  extension::ToolTraits traits;  // what its owner declares about it
  // The installed family that runs its calls; null: the stages route it by its kind.
  const extension::ToolFamily* family = nullptr;
};

struct ToolList {
  std::vector<ToolEntry> entries;
  // The skills selected for this turn ({"id", "name", "description"} each), and how many
  // assigned skills were too large to load.
  std::vector<OrderedJson> skill_entries;
  std::uint32_t oversized_skills = 0;
  // The bot computer the device tools were added for; none when no bot computer is admitted.
  std::optional<std::string> bot_computer_id;
  // The note on the bot's devices for the system text, when device tools were added.
  std::optional<std::string> device_note;

  // Appends unless the name is not a non-empty text or an entry of that name is listed.
  void add(OrderedJson definition, ToolKind kind, extension::ToolTraits traits = {},
           const extension::ToolFamily* family = nullptr);
  // Removes every entry of that name (or kind), keeping the order of the rest.
  void remove_named(std::string_view name);
  void remove_kind(ToolKind kind);
  // The names in list order, skipping entries whose name is not a text.
  std::vector<std::string> names() const;
  // The definitions as stored, in list order.
  OrderedJson definitions() const;
};

inline void add_tool_definition(ToolList& list, OrderedJson definition, ToolKind kind,
                                extension::ToolTraits traits = {}) {
  list.add(std::move(definition), kind, traits);
}

// The kind of the first entry whose name equals `name` byte for byte; none when unlisted.
std::optional<ToolKind> tool_kind_of(const ToolList& list, std::string_view name);

// The entry of that name, or null.
const ToolEntry* find_tool(const ToolList& list, std::string_view name);

// The declared traits of the listed tool of that name; none (all off) for a tool the list
// does not hold or a turn without a list.
extension::ToolTraits tool_traits_of(const ToolList* list, std::string_view name);

// The definition's `name` when it is a text.
std::optional<std::string> tool_definition_name(const OrderedJson& definition);

inline std::vector<std::string> collect_tool_names(const ToolList& list) { return list.names(); }

// The entries as provider request tools: `native` gives the stored definitions unchanged;
// otherwise {"type":"function","function":{"name","description","parameters"}}, a missing
// key giving null.
OrderedJson tool_definitions_json(const std::vector<ToolEntry>& entries, bool native);

}  // namespace qv::tools
