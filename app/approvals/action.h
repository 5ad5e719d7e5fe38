#pragma once
// One action a companion is about to perform, as the approval gate decides on it, and how a
// model's tool call becomes one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/settings/records.h"

namespace qv::approvals {

using settings::TargetKind;
using Class = settings::ActionClass;

enum class Consequence : std::uint8_t { irreversible = 0, security = 1, shares_data = 2, money = 3 };
std::string_view name_of(Consequence c);  // "irreversible", "security", "shares-data", "money"

struct ApprovalAction {
  std::string tool;     // the key review rules match ("terminal", "file_write", "mcp", ...)
  std::string display;  // one-line title
  std::string detail;   // the card's body
  std::vector<Consequence> consequences;
  std::optional<std::string> target;
  bool can_remember = false;
  bool always_ask = false;
  TargetKind target_kind = TargetKind::none;
  Class action_class = Class::unknown;
};

// The string member `key` of an object; empty otherwise.
std::string json_text_field(const OrderedJson& value, std::string_view key);
// The text before its first line break, at most 600 characters.
std::string first_line_summary(std::string_view text);
// The folder that holds a path; none when it has none.
std::optional<std::string> parent_folder_text(std::string_view path);
// The detail of a file write or patch ("a → b (moved here)", ...).
std::string move_detail(std::string_view name, const OrderedJson& input);

// The action a tool call would perform, by the call's lower-cased name.
ApprovalAction describe_tool_call(std::string_view name, const OrderedJson& input);

}  // namespace qv::approvals
