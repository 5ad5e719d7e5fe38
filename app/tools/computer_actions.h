#pragma once
// The approval requests of the device tools (`computer_use` on the person's desktop, and the
// bot's own `computer_vm`, `computer_browser` and `computer_phone`): plain words for what an
// action is about to do, and the rules that decide whether a desktop action asks at all.
//
// Plain functions of the call's arguments; an argument of the wrong type reads as absent.

#include <optional>
#include <string>
#include <string_view>

#include "app/approvals/request.h"
#include "app/core/json.h"

namespace qv::approvals {
class Pending;
}

namespace qv::tools {

using approvals::ApprovalRequest;

// The member as a text, or the empty text.
std::string arg_text(const OrderedJson& arguments, std::string_view key);
// "{x}, {y}" when the member is a list whose first two elements are whole numbers.
std::optional<std::string> coordinate_text(const OrderedJson& arguments, std::string_view key);
// "element e{n}" when the member is an element reference (a number, or "e" and digits).
std::optional<std::string> describe_element_ref(const OrderedJson& arguments, std::string_view key);
// "{label} {target}": the element of `ref`, else "at {coordinate}"; the label alone without one.
std::string computer_action_target(std::string_view label, const OrderedJson& arguments);
// The `goal` member, trimmed.
std::string browser_goal(const OrderedJson& arguments);
// The first 600 characters, with "…" when the text was longer.
std::string shorten_600_chars(std::string_view text);

// False for the actions that only observe.
bool computer_action_acts(std::string_view action);
// The error result that holds an acting desktop action while a hook approval waits in the
// island; none otherwise.
std::optional<std::string> pending_approval_block(std::string_view action, const approvals::Pending& pending);

std::string computer_action_summary(std::string_view action, const OrderedJson& arguments);
ApprovalRequest computer_use_approval_request(std::string_view action, const OrderedJson& arguments);
std::optional<ApprovalRequest> bot_computer_approval_request(const OrderedJson& arguments, bool turn_running);
std::optional<ApprovalRequest> bot_browser_approval_request(const OrderedJson& arguments);
std::optional<ApprovalRequest> bot_phone_approval_request(const OrderedJson& arguments);
// A command on the bot's terminal, asked as every terminal command is: its first line, the
// whole command as the target, class terminal, and irreversible when it destroys.
ApprovalRequest bot_terminal_approval_request(const OrderedJson& arguments);
ApprovalRequest typed_input_request(std::string detail, std::string typed);

}  // namespace qv::tools
