/*
 * Keeps a turn's tool entries unique by name, finds and filters them, and writes them out for a
 * provider request. Adding, removing by name and finding all go through one name comparison, so
 * they agree on what counts as the same tool. Lookups scan the entries in list order.
 */
#include "app/tools/tool_list.h"

#include <algorithm>

namespace qv::tools {

std::optional<std::string> tool_definition_name(const OrderedJson& definition) {
  if (!definition.is_object()) return std::nullopt;
  auto it = definition.find("name");
  if (it == definition.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

// The definition's name when it is a text, a view into the definition.
std::optional<std::string_view> name_in(const OrderedJson& definition) {
  if (!definition.is_object()) return std::nullopt;
  auto it = definition.find("name");
  if (it == definition.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// An entry made without the list's own add has no cached name, so its definition is read instead.
// A definition without a text name matches nothing, not even an empty name.
bool named(const ToolEntry& entry, std::string_view name) {
  if (!entry.name.empty()) return entry.name == name;
  return name_in(*entry.definition) == name;
}

}  // namespace

void ToolList::add_shared(SharedJson definition, extension::ToolTraits traits, const extension::ToolFamily* family) {
  auto name = name_in(*definition);
  // A duplicate or unnamed definition is dropped silently; to replace an entry, remove the old one
  // first.
  if (!name || name->empty() || find_tool(*this, *name) != nullptr) return;
  // The view stays good: the entry holds the tree it points into, and a tree once shared is
  // not changed.
  entries.push_back(ToolEntry{std::move(definition), traits, family, *name});
}

void ToolList::remove_named(std::string_view name) {
  std::erase_if(entries, [&](const ToolEntry& e) { return named(e, name); });
}

void ToolList::remove_needing(extension::ToolAbility ability) {
  // Without this return, asking for `none` would remove every entry that declares no ability.
  if (ability == extension::ToolAbility::none) return;
  std::erase_if(entries, [&](const ToolEntry& e) { return e.traits.ability == ability; });
}

std::vector<std::string> ToolList::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (auto name = tool_definition_name(*e.definition)) out.push_back(std::move(*name));
  return out;
}

SharedJsonList ToolList::definitions() const {
  SharedJsonList out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.definition);
  return out;
}

// The pointer goes into the list's vector, so adding or removing entries may invalidate it.
const ToolEntry* find_tool(const ToolList& list, std::string_view name) {
  for (const auto& e : list.entries)
    if (named(e, name)) return &e;
  return nullptr;
}

extension::ToolTraits tool_traits_of(const ToolList* list, std::string_view name) {
  if (list == nullptr) return {};
  const ToolEntry* entry = find_tool(*list, name);
  return entry != nullptr ? entry->traits : extension::ToolTraits{};
}

OrderedJson tool_definitions_json(const std::vector<ToolEntry>& entries, bool native) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : entries) {
    const OrderedJson& definition = *e.definition;
    if (native) {
      out.push_back(definition);
      continue;
    }
    // Gives null for an absent key or a definition that is no object, so all three function keys
    // are written either way.
    auto member = [&](const char* key) -> OrderedJson {
      if (!definition.is_object()) return nullptr;
      auto it = definition.find(key);
      return it == definition.end() ? OrderedJson(nullptr) : *it;
    };
    OrderedJson function = OrderedJson::object();
    function["name"] = member("name");
    function["description"] = member("description");
    // Only the key changes here: the schema stored as `input_schema` goes out unchanged as
    // `parameters`.
    function["parameters"] = member("input_schema");
    OrderedJson wrapped = OrderedJson::object();
    wrapped["type"] = "function";
    wrapped["function"] = std::move(function);
    out.push_back(std::move(wrapped));
  }
  return out;
}

}  // namespace qv::tools
