#include "app/shared_memory/harnesses.h"

#include "app/core/paths.h"

#include <cstdlib>
#include <system_error>

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;


}  // namespace

const std::vector<CatalogEntry>& catalog_entries() {
  static const std::vector<CatalogEntry> entries = {
      {"claude", "Claude Code", "claude", true,
       "Authorized project JSONL transcripts; automatic recall requires the separately installed Quonvelli hook.",
       "https://docs.anthropic.com/en/docs/claude-code/hooks"},
      {"codex", "Codex", "codex", true,
       "Authorized rollout JSONL transcripts; automatic recall requires the separately installed Quonvelli hook.",
       "https://github.com/openai/codex/blob/main/docs/config.md"},
      {"cursor", "Cursor", "cursor", false,
       "Detected only. Cursor's IDE database is not a verified portable transcript schema; no direct history import "
       "or automatic recall.",
       "https://docs.cursor.com/"},
      {"opencode", "OpenCode", "opencode", true,
       "Import official OpenCode JSON exports from a user-selected export directory. Native SQLite and fragmented "
       "internal stores are not read. No automatic recall plugin is installed.",
       "https://opencode.ai/docs/cli/"},
      {"vavedava", "VaveDava", "vavedava", true,
       "Import authorized legacy/archive Pi-format JSONL only. Current VaveDava SQLite stores are not read. No "
       "automatic recall plugin is installed.",
       "https://github.com/badlogic/pi-mono/blob/main/packages/coding-agent/docs/session.md"},
      {"gemini", "Gemini CLI", "gemini", true,
       "Authorized session JSON/JSONL; project ownership comes from an authorized .project_root marker or an exact "
       "hash of an explicitly allowed project. No automatic recall plugin is installed.",
       "https://github.com/google-gemini/gemini-cli/blob/main/docs/cli/checkpointing.md"},
      {"copilot", "GitHub Copilot CLI", "copilot", true,
       "Authorized CLI events.jsonl with session.start project context. IDE-specific Copilot histories are not read. "
       "No automatic recall plugin is installed.",
       "https://docs.github.com/en/copilot/how-tos/use-copilot-agents/use-copilot-cli"},
      {"aider", "Aider", "aider", false,
       "Detected only. Aider's Markdown chat history lacks verified stable session/project/turn metadata; no direct "
       "history import or automatic recall.",
       "https://aider.chat/docs/faq.html"},
      {"continue", "Continue", "cn", true,
       "Authorized Continue IDE session JSON only; config, context items, reasoning and tool outputs are excluded. "
       "No automatic recall plugin is installed.",
       "https://docs.continue.dev/"},
      {"pi", "Pi", "pi", true,
       "Authorized Pi JSONL active branch, user/assistant text only. No automatic recall plugin is installed.",
       "https://github.com/badlogic/pi-mono/blob/main/packages/coding-agent/docs/session.md"},
      {"quonvelli", "Quonvelli companion", "", true,
       "Own companion turns use the separately authorized in-process contribution path; existing private companion "
       "memory is unchanged.",
       "local:companion"},
  };
  return entries;
}

const CatalogEntry* find_catalog_entry(std::string_view id) {
  for (const auto& e : catalog_entries())
    if (e.id == id) return &e;
  return nullptr;
}

std::vector<HarnessInfo> harness_catalog() {
  std::vector<HarnessInfo> out;
  const fs::path profile = user_profile_dir();
  for (const auto& e : catalog_entries()) {
    HarnessInfo h;
    h.id = std::string(e.id);
    h.name = std::string(e.name);
    h.note = std::string(e.description) + " Format reference: " + std::string(e.format_reference);
    h.compatible = e.supported;
    h.supported = e.supported;
    h.detected = e.id == kOwnHarness;
    for (const auto& folder : transcript_locations(e.id, harness_home_dir(e.id, profile)))
      h.sources.push_back(folder.string());
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<std::string> switchable_harness_ids() {
  std::vector<std::string> ids;
  for (const auto& e : catalog_entries())
    if (e.supported) ids.emplace_back(e.id);
  return ids;
}

fs::path user_profile_dir() { return env_folder("HOME").value_or(fs::path(".")); }

fs::path env_path_or(const char* name, const fs::path& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const fs::path given(value);
  return given.is_absolute() ? given : fallback;
}

std::vector<fs::path> harness_home_dir(std::string_view id, const fs::path& profile) {
  struct Home {
    std::string_view id;
    const char* variable;
    std::string_view under_profile;
  };
  // Each default is one segment below the profile, even where it holds a "/".
  static constexpr Home kHomes[] = {
      {"claude", "CLAUDE_CONFIG_DIR", ".claude"},    {"codex", "CODEX_HOME", ".codex"},
      {"copilot", "COPILOT_HOME", ".copilot"},       {"continue", "CONTINUE_GLOBAL_DIR", ".continue"},
      {"pi", "PI_CODING_AGENT_DIR", ".pi/agent"},    {"vavedava", "VAVEDAVA_STATE_DIR", ".vavedava"},
      {"cursor", nullptr, ".cursor"},                {"aider", nullptr, ".aider.conf.yml"},
  };
  if (id == "gemini") return {env_path_or("GEMINI_CLI_HOME", profile) / ".gemini"};
  if (id == "opencode")
    return {env_path_or("XDG_DATA_HOME", profile / ".local/share") / "opencode",
            env_path_or("XDG_CONFIG_HOME", profile / ".config") / "opencode"};
  for (const auto& h : kHomes) {
    if (h.id != id) continue;
    const fs::path fallback = profile / fs::path(h.under_profile);
    return {h.variable ? env_path_or(h.variable, fallback) : fallback};
  }
  return {};
}

std::vector<fs::path> transcript_locations(std::string_view id, const std::vector<fs::path>& homes) {
  if (homes.empty()) return {};
  const fs::path& home = homes.front();
  if (id == "claude") return {home / "projects"};
  if (id == "codex") return {home / "sessions", home / "archived_sessions"};
  if (id == "gemini") return {home / "tmp"};
  if (id == "copilot") return {home / "session-state"};
  if (id == "continue") return {home / "sessions"};
  if (id == "pi") return {env_path_or("PI_CODING_AGENT_SESSION_DIR", home / "sessions")};
  if (id == "vavedava") return {home / "agents"};
  return {};
}

std::vector<std::string> existing_transcript_folders(std::string_view id) {
  std::vector<std::string> out;
  for (const auto& folder : transcript_locations(id, harness_home_dir(id, user_profile_dir()))) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) out.push_back(folder.string());
  }
  return out;
}

}  // namespace qv::shared_memory
