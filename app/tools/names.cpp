#include "app/tools/names.h"

#include <array>
#include <utility>

#include "app/approvals/redaction.h"
#include "app/core/utf8.h"
#include "app/mcp/tool_rules.h"
#include "app/providers/redact.h"

namespace qv::tools {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kGroups{{
    {"secrets", "vault"},
    {"delegate", "subagent"},
    {"send_gif", "gif"},
    {"ask_user", "decision"},
    {"skill_read", "skill"},
    {"skill_workshop", "skill"},
    {"quonvelli_guide", "skill"},
    {"apply_patch", "file_patch"},
    {"computer_vm", "computer_use"},
    {"computer_terminal", "terminal"},
    {"update_plan", "plan"},
    {"find_places", "places"},
    {"propose_page", "page"},
    {"propose_page_edit", "page"},
    {"approval_rules", "approval"},
    {"background_task", "background"},
    {"react_to_message", "reaction"},
    {"weather_forecast", "weather"},
    {"tool_output_read", "recall"},
    {"shared_memory_search", "memory"},
}};

const std::string* text_at(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The first line of the patch that names a file, without its marker.
std::optional<std::string> first_patch_file(std::string_view patch) {
  constexpr std::array<std::string_view, 3> kMarkers{"*** Update File: ", "*** Add File: ", "*** Delete File: "};
  while (!patch.empty()) {
    auto end = patch.find('\n');
    std::string_view line = patch.substr(0, end);
    for (auto marker : kMarkers)
      if (line.starts_with(marker)) return std::string(line.substr(marker.size()));
    if (end == std::string_view::npos) break;
    patch.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> summary_source(std::string_view name, const Json& arguments) {
  auto take = [&](std::string_view key) -> std::optional<std::string> {
    if (const auto* t = text_at(arguments, key)) return *t;
    return std::nullopt;
  };
  if (name == "terminal" || name == "computer_terminal") return take("command");
  if (name == "subagent" || name == "delegate") {
    if (auto d = take("description")) return d;
    return take("repo");
  }
  if (name == "file_read" || name == "file_write" || name == "file_patch") return take("path");
  if (name == "web_fetch") {
    auto url = take("url");
    if (url) url->erase(std::min(url->find_first_of("?#"), url->size()));
    return url;
  }
  if (name == "web_search" || name == "shared_memory_search" || name == "connector_search") return take("query");
  if (name == "file_search") {
    auto query = take("query");
    if (query && !query->empty()) return query;
    return take("glob");
  }
  if (name == "apply_patch") {
    if (const auto* patch = text_at(arguments, "patch")) return first_patch_file(*patch);
    return std::nullopt;
  }
  return std::nullopt;
}

// What a window shows and the history keeps of a call: secret flag values, "Bearer" values and
// token shapes masked as on the approval card, then the secret-looking words.
std::string masked_summary(std::string line) {
  const OrderedJson masked = approvals::redact_secret_values(OrderedJson(std::move(line)));
  return providers::redact_secrets(masked.get_ref<const std::string&>());
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string canonical_tool_name(std::string_view name) {
  for (const auto& [tool, group] : kGroups)
    if (tool == name) return std::string(group);
  return std::string(name);
}

std::optional<std::string> tool_call_summary_fields(std::string_view name, const Json& arguments) {
  auto source = summary_source(name, arguments);
  if (!source) return std::nullopt;
  std::string_view rest = *source;
  while (true) {
    auto end = rest.find('\n');
    std::string line = trim(rest.substr(0, end));
    if (!line.empty()) return masked_summary(cut_chars(line, 200));
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

std::string slug_name(std::string_view text) {
  std::string out;
  bool pending_gap = false;
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      if (pending_gap && !out.empty()) out.push_back('_');
      pending_gap = false;
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      pending_gap = true;
    }
  }
  if (out.size() > 64) out.resize(64);
  return out;
}

std::string resolve_connector_call_name(std::string_view name, const Json* arguments,
                                        std::span<const McpConnectionNames> connections) {
  std::string called(name);
  if (name == "connector_call" && arguments != nullptr)
    if (const auto* tool = text_at(*arguments, "tool")) called = *tool;
  constexpr std::string_view kPrefix = "mcp_";
  if (!std::string_view(called).starts_with(kPrefix)) return called;
  std::string_view rest = std::string_view(called).substr(kPrefix.size());
  for (const auto& connection : connections) {
    if (!rest.starts_with(connection.name + "_")) continue;
    std::string part;
    if (connection.app_name && !connection.app_name->empty()) {
      part = slug_name(*connection.app_name);
    } else {
      std::string_view label = connection.label;
      label = label.substr(0, label.find("\u00b7"));
      part = slug_name(label);
    }
    for (const auto& tool : connection.tools) {
      if (mcp::mcp_tool_name(connection.name, tool) != called) continue;
      std::string operation = slug_name(tool);
      if (operation == part || operation.starts_with(part + "_")) return operation;
      return part + "_" + operation;
    }
    return part;
  }
  return slug_name(rest.substr(0, rest.find('_')));
}

bool scan_name_chars(std::string_view text, std::size_t& pos) {
  while (pos < text.size()) {
    char c = text[pos++];
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != ':') return false;
  }
  return true;
}

}  // namespace qv::tools
