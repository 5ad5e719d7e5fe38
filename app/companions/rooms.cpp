/*
 * Cuts a notice at its first marker: "Quon could not answer: timeout" gives "Quon".
 */
#include "app/companions/rooms.h"

namespace qv::companions {

std::optional<std::string> could_not_answer_name(std::string_view text) {
  const auto at = text.find(" could not answer: ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(0, at));
}

}  // namespace qv::companions
