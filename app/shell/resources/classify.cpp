/*
 * Labels processes with a kind and a role by matching text in their names and command lines.
 * `classify_processes` goes over the list twice: the first pass climbs parent links to find which
 * branches below the program hold a browser, the second picks the first kind that fits. The passes
 * can't be merged, because a browser found late in the list also marks processes before it.
 */
#include <array>
#include <set>
#include <unordered_map>

#include "app/shell/resources/resources.h"
#include "app/core/text.h"

namespace qv::shell::resources {

namespace {

constexpr std::array<std::string_view, 10> kAgentNames = {"claude", "codex",        "gemini", "opencode", "commandcode",
                                                         "cursor-agent", "qwen", "aider",  "goose",    "amp"};
// Bounds the climb along parent links, which would not end if reused pids formed a cycle.
constexpr int kAncestorSteps = 64;

std::string strip_exe(std::string name) {
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string interface_role(std::string_view command_line) {
  auto type = switch_value(command_line, "--type=");
  if (!type) return "host";
  if (*type == "renderer") return "renderer";
  if (*type == "gpu-process") return "gpu";
  if (*type == "crashpad-handler") return "crash reporter";
  if (*type == "utility") {
    auto sub = switch_value(command_line, "--utility-sub-type=");
    if (!sub) return "utility";
    if (contains(*sub, "network")) return "network";
    if (contains(*sub, "audio")) return "audio";
    if (contains(*sub, "storage")) return "storage";
  }
  return "utility";
}

// Child processes carry their role as the last word, so a line with "-contentproc" that ends in "
// tab" gives "tab"; an unlisted last word gives "content".
std::string browser_role(std::string_view command_line, std::string_view stem) {
  if (contains(command_line, "-contentproc")) {
    auto space = command_line.rfind(' ');
    std::string_view word = space == std::string_view::npos ? command_line : command_line.substr(space + 1);
    for (std::string_view role : {"tab", "gpu", "rdd", "socket", "utility", "gmplugin"})
      if (word == role) return std::string(role);
    return "content";
  }
  return contains(stem, "camoufox") ? "browser" : "driver";
}

// The name must match whole, but the command line may hold the marker anywhere, which finds agents
// run by an interpreter. Both arguments must already be in lower case.
bool is_agent(std::string_view stem, std::string_view lower_command_line) {
  for (std::string_view n : kAgentNames) {
    if (stem == n) return true;
    if (contains(lower_command_line, std::string(n) + "-code")) return true;
    if (contains(lower_command_line, "@anthropic-ai/" + std::string(n))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> switch_value(std::string_view command_line, std::string_view name) {
  auto at = command_line.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  // The result is a view into `command_line` and lives no longer than that text. With no space or
  // quote after the value, `find_first_of` gives npos and the rest of the line is taken.
  std::string_view rest = command_line.substr(at + name.size());
  return rest.substr(0, rest.find_first_of(" \""));
}

std::vector<ProcessClass> classify_processes(const std::vector<ClassifyInput>& tree, std::uint32_t own_pid) {
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  for (const auto& p : tree) parents.emplace(p.pid, p.parent);

  // Finds the process directly below the program: with own pid 10, 20 under 10 and 30 under 20,
  // both 20 and 30 give 20. A missing parent also ends the climb.
  auto top_ancestor = [&](std::uint32_t pid) {
    std::uint32_t current = pid;
    for (int step = 0; step < kAncestorSteps; ++step) {
      auto it = parents.find(current);
      if (it == parents.end() || it->second == current || it->second == own_pid) break;
      current = it->second;
    }
    return current;
  };

  std::vector<std::uint32_t> tops(tree.size(), 0);
  std::set<std::uint32_t> browser_roots;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto& p = tree[i];
    if (p.pid == own_pid) continue;
    tops[i] = top_ancestor(p.pid);
    if (contains(ascii_lower(p.name), "camoufox") || contains(p.command_line, "camoufox") ||
        contains(p.command_line, "playwright")) {
      if (tops[i] != own_pid) browser_roots.insert(tops[i]);
    }
  }

  std::vector<ProcessClass> out;
  out.reserve(tree.size());
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto& p = tree[i];
    if (p.pid == own_pid) {
      out.push_back({"core", ""});
      continue;
    }
    const std::string stem = strip_exe(ascii_lower(p.name));
    const std::string lower_line = ascii_lower(p.command_line);
    // The order of the tests decides: a web view stays "interface" even inside a browser branch,
    // and an agent with "mcp" in its command line stays "agent".
    if (stem == "msedgewebview2" || stem.starts_with("webkit")) {
      out.push_back({"interface", interface_role(p.command_line)});
    } else if (browser_roots.count(tops[i]) || contains(stem, "camoufox") || contains(stem, "firefox") ||
               contains(stem, "playwright")) {
      out.push_back({"browser", browser_role(p.command_line, stem)});
    } else if (is_agent(stem, lower_line)) {
      out.push_back({"agent", stem});
    } else if (contains(lower_line, "mcp") || contains(lower_line, "modelcontextprotocol")) {
      out.push_back({"tool", "MCP server"});
    } else if (stem == "conhost" || stem == "openconsole") {
      out.push_back({"helper", "console"});
    } else {
      out.push_back({"helper", ""});
    }
  }
  return out;
}

}  // namespace qv::shell::resources
