/*
 * Keeps the installed tool families in one ordered list, which name lookups and the offers of each
 * place walk from the front.
 */
#include "app/extension/tools.h"

#include <fmt/format.h>

namespace qv::extension {

Result<void> ToolFamilies::add(std::unique_ptr<ToolFamily> family) {
  // Must come first, since the name check below dereferences the family.
  if (!family) return fail("A tool family was installed empty.");
  if (find(family->name()) != nullptr) return fail(fmt::format("The tool family {} is installed twice.", family->name()));
  families_.push_back(std::move(family));
  return {};
}

const ToolFamily* ToolFamilies::find(std::string_view name) const {
  // The returned pointer survives later additions, because the vector moves only the owning
  // pointers.
  for (const auto& family : families_)
    if (family->name() == name) return family.get();
  return nullptr;
}

void ToolFamilies::offer(tools::ToolList& list, const TurnOffer& turn, OfferPlace place) const {
  for (const auto& family : families_)
    if (family->place() == place) family->offer(list, turn);
}

}  // namespace qv::extension
