#pragma once
// Import of MCP servers that coding agents (Claude Code, Cursor, Codex, OpenCode) already
// configure. The preview scans their files and lists what it found; the apply scans again,
// adds the chosen servers to `mcp.json` and moves their literal secrets into the credential
// store as "mcp-env-{NAME}", leaving "${NAME}" in the file. Secret values never leave the
// core: the page only sees the names they are stored under.
//
// The two commands keep nothing between them: the apply rebuilds every candidate from the
// agents' files as they stand, and the chosen keys are the only link to the preview.
//
// Thread safety: stateless; the scan and the apply read and write files and the credential
// store, so they run on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::settings {
class Credentials;
}

namespace qv::mcp {

inline constexpr std::string_view kOnlySettingsImport = "Only Settings can import MCP servers.";

// One server found in an agent's file, in scan order.
struct ImportCandidate {
  std::string source;  // "claude", "cursor", "codex" or "opencode"
  std::string scope;   // "global", or a Claude Code project's path as written
  std::string name;    // after the name rule
  std::string target;  // the URL, or the command and its arguments
  std::vector<std::string> secret_keys;
  std::vector<std::pair<std::string, std::string>> secrets;  // name, literal value; never shown
  std::optional<std::string> blocked;
  OrderedJson config = OrderedJson::object();  // the entry as it would stand under mcpServers
  bool exists = false;

  std::string key() const { return source + ":" + scope + ":" + name; }
  // source, scope, name, target, secretKeys, exists, blocked: what the page sees.
  OrderedJson preview_json() const;
};

// Where the agents' files are. No profile: nothing is scanned, not even `codex_home`.
struct ImportPlaces {
  std::optional<std::filesystem::path> profile;
  std::optional<std::filesystem::path> codex_home;
  std::filesystem::path data_dir;  // holds mcp.json
};

// USERPROFILE, or else HOME (empty counts as unset); CODEX_HOME; the program's data folder.
ImportPlaces import_places_from_environment();

// A JSON file read as UTF-8 without its leading U+FEFF characters; none when it is missing,
// unreadable or not JSON.
std::optional<OrderedJson> read_agent_json(const std::filesystem::path& path);

// The `mcp_servers` tables of Codex's config.toml as a servers object in file order: per
// server its strings, arrays of strings, tables of strings (`http_headers` becomes
// `headers`) and its boolean `enabled`. A file that is not TOML is read line by line for the
// lines of those forms. None when the file is missing or unreadable.
std::optional<OrderedJson> read_codex_servers(const std::filesystem::path& path);

// Whether a value may stay in mcp.json as written: "${NAME}" or an op:// reference.
bool is_config_reference(std::string_view value);

// Appends one candidate per member of `servers` (skipping switched-off JSON servers; a
// Codex server with `enabled` false is kept, carrying "enabled": false).
void normalize_import_server(std::string_view source, std::string_view scope, const OrderedJson& servers,
                             std::vector<ImportCandidate>& out);

// Every source in order, with `exists` set from mcp.json, and a candidate blocked whose
// secret name a server of mcp.json or an earlier candidate of another name already uses.
std::vector<ImportCandidate> scan_mcp_imports(const ImportPlaces& places);

// The command bodies. The preview answers the candidate array; the apply the names added,
// in order (the caller announces `mcp-config-changed` when there is at least one).
Result<OrderedJson> mcp_import_preview(std::string_view window, const ImportPlaces& places);
Result<std::vector<std::string>> mcp_import_apply(std::string_view window, const std::vector<std::string>& chosen,
                                                  const ImportPlaces& places, const settings::Credentials& credentials);

}  // namespace qv::mcp
