#pragma once
// Where a pointer or typing step lands: an element ref of the latest capture (`ref`, or
// `to_ref` for a drop) or a point in pixels of the latest capture image (`coordinate`, or
// `to`), turned into a screen point and a description, or refused with the sentence that says
// what to do next.
//
// Runs on the caller's blocking thread; each ref question waits for the accessibility worker.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/computer_use/action.h"
#include "app/computer_use/desk.h"

namespace qv::computer_use {

struct TargetPoint {
  ScreenPoint point;
  std::string description;  // "at {x}, {y}" or "{label} [e{N}]"
};
struct TargetHandled {
  std::string sentence;  // what the resolver did in the step's place
};
struct TargetNone {};
struct TargetFailure {
  std::string sentence;
};
using ActionTarget = std::variant<TargetPoint, TargetHandled, TargetNone, TargetFailure>;

// The ref field first; the coordinate field only when the ref field holds no valid ref.
ActionTarget resolve_action_target(const Desk& desk, const OrderedJson& ref, const OrderedJson& coordinate,
                                   std::string_view coordinate_name, bool fallback);

// "{label} (e{N})" or "element e{N}"; none when `ref` holds no valid ref.
std::optional<std::string> describe_element_ref(const Desk& desk, const OrderedJson& ref);

// What `click_target_first` did: clicked an element ("{label} [e{N}]") or a point of the
// capture ("at {x}, {y}"), or let the resolver act in its place (its sentence).
struct FirstClick {
  enum class Kind { element, point, handled };
  Kind kind;
  std::string description;
};

// `ref` or `coordinate` resolved without the fallback and clicked once with the left button.
// A failure; or what was done; or none without a target.
Result<std::optional<FirstClick>> click_target_first(const Desk& desk, const ComputerAction& step);

}  // namespace qv::computer_use
