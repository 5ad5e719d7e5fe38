#pragma once
// The per-turn tool list: the tool definitions offered to the model, each with the traits
// its owner declares and the family that runs it, with unique names (the first one added
// wins), and the skills selected for the turn. The stages look a call up by its name and run
// it by the family of its entry.
//
// A definition is {"name", "description", "input_schema"}; its key order is kept. It is a
// shared value: the turns that offer one hold the same tree, and a list copied or filtered
// copies references. What edits a definition edits a copy and lists that.
//
// Thread safety: a list belongs to one turn; readers in parallel tool calls only read it.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/extension/tools.h"
#include "app/core/json.h"
#include "app/core/shared_json.h"

namespace qv::tools {

struct ToolEntry {
  SharedJson definition;  // {"name", "description", "input_schema"}
  extension::ToolTraits traits;  // what its owner declares about it
  // The family that runs its calls; null: a call of it is refused as not available here.
  const extension::ToolFamily* family = nullptr;
  // The definition's name, a view into it, kept by the list that took it in; empty when the
  // entry was made elsewhere. Looking a name up then reads no tree.
  std::string_view name;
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

  // Appends unless the name is not a non-empty text or an entry of that name is listed. A
  // shared definition joins as it is; a value, braced ({{"name", "x"}}) or built, is shared
  // from here on.
  template <class Shared>
    requires std::same_as<std::remove_cvref_t<Shared>, SharedJson>
  void add(Shared&& definition, extension::ToolTraits traits = {}, const extension::ToolFamily* family = nullptr) {
    add_shared(std::forward<Shared>(definition), traits, family);
  }
  void add(OrderedJson definition, extension::ToolTraits traits = {}, const extension::ToolFamily* family = nullptr) {
    add_shared(SharedJson(std::move(definition)), traits, family);
  }
  // Removes every entry of that name (or that needs the ability), keeping the order of the rest.
  void remove_named(std::string_view name);
  void remove_needing(extension::ToolAbility ability);
  // The names in list order, skipping entries whose name is not a text.
  std::vector<std::string> names() const;
  // The definitions as stored, in list order, shared with the list.
  SharedJsonList definitions() const;

 private:
  void add_shared(SharedJson definition, extension::ToolTraits traits, const extension::ToolFamily* family);
};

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
