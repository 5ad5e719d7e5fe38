#include "app/computer_use/element_actions.h"

#include "app/computer_use/element_tree_context.h"

namespace qv::computer_use {

Result<ElementInfo> uia_resolve_ref(ElementTree&, std::uint32_t ref) { return Error(ref_not_on_capture(ref)); }

Result<void> uia_element_action(ElementTree&, std::uint32_t ref, ElementAction) { return Error(ref_not_on_capture(ref)); }

Result<std::optional<std::string>> uia_check_point(ElementTree&, std::uint32_t ref, std::int32_t, std::int32_t) {
  return Error(ref_not_on_capture(ref));
}

Result<std::optional<std::string>> uia_set_value(ElementTree&, std::uint32_t ref, const std::string&) {
  return Error(ref_not_on_capture(ref));
}

Result<std::string> uia_select_option(ElementTree&, std::uint32_t ref, const std::string&) {
  return Error(ref_not_on_capture(ref));
}

std::optional<std::string> try_accessibility_actions(ElementTree&, std::uint32_t, const ElementInfo&) {
  return std::nullopt;
}

}  // namespace qv::computer_use
