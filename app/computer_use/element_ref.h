#pragma once
// Element references as the model writes them: "e12", "[e12]", "E12", "#12", "12" or the
// number 12. Plain functions; no state.

#include <cstdint>
#include <optional>

#include "app/core/json.h"

namespace qv::computer_use {

// The reference number, or none for anything that is not one (a fraction, a negative
// number, text with other characters, a number past 32 bits written as text). A JSON number
// keeps its low 32 bits.
std::optional<std::uint32_t> parse_element_ref(const OrderedJson& value);

}  // namespace qv::computer_use
