#pragma once
// The `computer_use` tool as the model sees it, and `ComputerAction`, its input (and each
// batch step) read into typed fields with their defaults and limits.
//
// Reading is total: other keys are ignored and a field of the wrong JSON type counts as
// absent, so every later reader (the safety check, capture planning, the actions) sees the
// same value for a field. Plain functions of their input; no shared state.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/shared_json.h"

namespace qv::computer_use {

enum class ObserveMode { automatic, tree, image, none };
enum class MouseButton { left, right, middle };

// The tool's top-level action names in the order the definition lists them; the last 15 are
// the single actions a batch step may name.
std::span<const std::string_view> computer_action_names();
std::span<const std::string_view> single_action_names();
bool is_single_action(std::string_view name);

struct ComputerAction {
  std::optional<std::string> action;
  std::optional<std::string> app;            // trimmed
  std::optional<std::uint64_t> display;      // only a non-negative integer
  ObserveMode observe = ObserveMode::automatic;
  std::optional<std::string> find;
  std::optional<std::array<std::int32_t, 4>> region;  // exactly four integers after skipping others
  std::optional<std::vector<ComputerAction>> steps;   // present only when `steps` is an array
  bool steps_given = false;                  // `steps` present, of any type
  std::optional<std::string> text;
  std::optional<std::string> value;
  std::optional<std::string> keys;
  int repeat = 1;                            // 1 to 50
  MouseButton button = MouseButton::left;
  std::string direction = "down";            // as given when text, else "down"
  int amount = 3;                            // 1 to 30
  double duration = 1;                       // seconds, 0 to 30
  // The target fields are read by the target resolver, which accepts forms (a numeric ref)
  // the table of text fields does not, so they are kept as given; null when absent.
  OrderedJson ref;
  OrderedJson coordinate;
  OrderedJson to_ref;
  OrderedJson to;
};

// Reads `input` field by field; an input that is not an object reads as all fields absent.
ComputerAction read_computer_action(const OrderedJson& input);

// none, tree and image by their exact lower-case names; anything else (or no text) is auto.
ObserveMode observe_mode_of(const OrderedJson& input);
ObserveMode observe_mode_of(const ComputerAction& action);

// The single-step property set of the input schema.
OrderedJson computer_action_properties();
// The definition offered to models (name, description, input_schema), built once and shared.
SharedJson computer_tool_definition();

}  // namespace qv::computer_use
