/*
 * Turns a tool call's name and JSON input into the ApprovalAction that the gate decides on.
 * describe_tool_call lower-cases the name and tests it against one tool family after another; the
 * first match fills in the action and returns, so the order of the tests matters. Builders start
 * from base() and add target, consequences and whether the answer may be remembered; what they
 * leave alone keeps the struct's defaults. No state is kept between calls, and an absent input
 * field reads as empty text instead of failing.
 */
#include "app/approvals/action.h"

#include <fmt/format.h>

#include "app/approvals/redaction.h"
#include "app/approvals/text.h"
#include "app/core/utf8.h"

namespace qv::approvals {

std::string_view name_of(Consequence c) {
  switch (c) {
    case Consequence::irreversible: return "irreversible";
    case Consequence::security: return "security";
    case Consequence::shares_data: return "shares-data";
    case Consequence::money: return "money";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that warns
  // about unhandled enumerators can point at a missing case.
  return "irreversible";
}

// A missing key, a null and a number all give the same empty string, so callers test for empty()
// and cannot tell these cases apart.
std::string json_text_field(const OrderedJson& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string first_line_summary(std::string_view text) {
  // Without a line break find_first_of gives npos, and substr then keeps the whole text. "a\r\nb"
  // gives "a".
  const auto line = text.substr(0, text.find_first_of("\r\n"));
  return cut_chars(line, 600);
}

std::optional<std::string> parent_folder_text(std::string_view path) {
  if (path.empty()) return std::nullopt;
  // Trailing separators go first, so "/a/b/" is read as "/a/b" and yields "/a". The loop stops at
  // one character, which keeps a lone "/" from becoming empty.
  std::string_view p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  const auto cut = p.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::nullopt;
  // The only separator found is the leading one: "/a" yields "/" rather than an empty folder.
  if (cut == 0) return std::string(p.substr(0, 1));
  return std::string(p.substr(0, cut));
}

namespace {

std::string path_text(const OrderedJson& input) {
  std::string path = json_text_field(input, "file_path");
  // "file_path" wins when both fields are filled; "path" is the fallback.
  if (path.empty()) path = json_text_field(input, "path");
  return path;
}

ApprovalAction base(std::string tool, std::string display, Class c) {
  ApprovalAction a;
  a.tool = std::move(tool);
  a.display = std::move(display);
  a.action_class = c;
  return a;
}

std::string line_or(std::string_view text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : first_line_summary(text);
}

ApprovalAction terminal(std::string_view name, const std::string& command, bool bot) {
  ApprovalAction a = base("terminal", bot ? "Bot terminal" : "Bash", Class::terminal);
  // The target is the whole command, while the detail below shows just its first line.
  a.target = command;
  a.target_kind = TargetKind::command;
  const bool destructive = is_destructive_command(command);
  if (destructive) a.consequences.push_back(Consequence::irreversible);
  // Remembering needs all three: not the bot terminal, not destructive, and a prefix that a rule
  // could be saved under.
  a.can_remember = !bot && !destructive && command_rule_prefix(command).has_value();
  a.detail = line_or(command, name);
  return a;
}

ApprovalAction file_change(std::string tool, std::string display, std::string_view name, const OrderedJson& input) {
  ApprovalAction a = base(std::move(tool), std::move(display), Class::local_write);
  a.target = parent_folder_text(path_text(input));
  a.target_kind = TargetKind::path;
  a.consequences.push_back(Consequence::irreversible);
  // The folder is what gets remembered: "/w/a.txt" has the target "/w", but a bare "a.txt" has no
  // folder and so cannot be remembered.
  a.can_remember = a.target.has_value();
  a.detail = move_detail(name, input);
  return a;
}

std::optional<std::string> first_address_host(std::string_view command) {
  // Searches the first line alone and stops at the first word that begins with "http"; later
  // addresses are not looked at.
  for (const auto& word : split_on_white_space(first_line_summary(command)))
    if (word.starts_with("http")) return url_host(word);
  return std::nullopt;
}

std::string routine_display(std::string_view action) {
  if (action == "create" || action == "update") return "Save a routine";
  if (action == "pause") return "Pause a routine";
  if (action == "resume") return "Resume a routine";
  if (action == "delete") return "Delete a routine";
  if (action == "run") return "Run a routine";
  // An empty or unrecognised action still gets a title.
  return "Change a routine";
}

}  // namespace

std::string move_detail(std::string_view name, const OrderedJson& input) {
  const std::string path = path_text(input);
  if (path.empty()) return std::string(name);
  // "move_from" is tested first, so it decides when both move fields are filled. With path "b" and
  // move_from "a" the text is "a → b (moved here)".
  if (auto from = json_text_field(input, "move_from"); !from.empty()) return fmt::format("{} → {} (moved here)", from, path);
  if (auto to = json_text_field(input, "move_to"); !to.empty()) return fmt::format("{} → {} (removed here)", path, to);
  return path;
}

ApprovalAction describe_tool_call(std::string_view name, const OrderedJson& input) {
  const std::string lower = to_lower(name);
  const std::string command = json_text_field(input, "command");
  if (lower == "computer_terminal") return terminal(name, command, true);
  if (lower == "bash" || lower == "terminal" || lower == "powershell") return terminal(name, command, false);
  // Both names share the key "file_patch", so a review rule on that key matches either. The name
  // as called goes along for the detail of a call without a path.
  if (lower == "edit" || lower == "file_patch") return file_change("file_patch", "Edit", name, input);
  if (lower == "write" || lower == "file_write") return file_change("file_write", "Write", name, input);
  if (lower == "http") {
    ApprovalAction a = base("web_fetch", "HTTP", Class::network_write);
    // Stays empty when the command holds no address, although the target kind still says host.
    a.target = first_address_host(command);
    a.target_kind = TargetKind::host;
    a.consequences.push_back(Consequence::shares_data);
    a.detail = first_line_summary(command);
    return a;
  }
  if (lower == "delegate") {
    ApprovalAction a = base("delegate", "Delegate", Class::unknown);
    a.consequences = {Consequence::irreversible, Consequence::shares_data};
    a.always_ask = true;
    a.detail = line_or(command, name);
    if (auto prompt = json_text_field(input, "prompt"); !prompt.empty())
      a.detail = fmt::format("{}\n\n{}", a.detail, cut_chars(prompt, 1500));
    return a;
  }
  if (lower == "subagent") {
    ApprovalAction a = base("subagent", std::string(name), Class::subagent);
    a.can_remember = true;
    const std::string description = json_text_field(input, "description");
    // Falls back in steps: the description, then the command's first line, then the tool's name.
    a.detail = !description.empty() ? first_line_summary(description) : line_or(command, name);
    return a;
  }
  if (lower == "routine") {
    const std::string action = json_text_field(input, "action");
    ApprovalAction a = base("routine", routine_display(action), Class::local_write);
    if (action == "delete") a.consequences.push_back(Consequence::irreversible);
    // Deleting and running are asked about anew each time; saving, pausing and resuming may be
    // remembered.
    a.can_remember = action != "delete" && action != "run";
    const std::string routine = json_text_field(input, "name");
    const std::string schedule = json_text_field(input, "schedule");
    if (routine.empty()) a.detail = action.empty() ? a.display : action;
    else if (!schedule.empty()) a.detail = fmt::format("{} · {}", routine, schedule);
    else a.detail = routine;
    return a;
  }
  // A substring test placed before the connection test: "MCP 1Password / read" ends here with the
  // key "vault", not "mcp".
  if (lower.find("1password") != std::string::npos || lower.find("vault") != std::string::npos) {
    ApprovalAction a = base("vault", std::string(name), Class::security);
    a.consequences.push_back(Consequence::security);
    a.detail = first_line_summary(command);
    return a;
  }
  if (lower.starts_with("mcp ") || lower.find(" / ") != std::string::npos) {
    ApprovalAction a = base("mcp", std::string(name), Class::network_write);
    // "MCP Mail / send" is cut at 8: the target is "MCP Mail", and skipping the three characters
    // of the separator leaves "send". Without a separator the whole name serves as both.
    const auto cut = name.find(" / ");
    a.target = std::string(name.substr(0, cut));
    a.target_kind = TargetKind::connection;
    a.consequences.push_back(Consequence::shares_data);
    a.detail = cut == std::string_view::npos ? std::string(name) : std::string(name.substr(cut + 3));
    return a;
  }
  // No family matched: the class is unknown, there is no target, and can_remember stays false.
  ApprovalAction a = base("unknown", std::string(name), Class::unknown);
  a.detail = first_line_summary(command);
  return a;
}

}  // namespace qv::approvals
