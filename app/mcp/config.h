#pragma once
// MCP server definitions: the `mcp.json` document in the data folder, its one validator,
// and the text helpers every MCP diagnostic passes through (reference recognisers, the
// credential entry name of a reference, redaction and the 500-character cut).
//
// `mcp.json` holds no secret values, only references ("${NAME}" or "op://vault/item/field"),
// resolved when a connection is made.
//
// Thread safety: pure functions, except the reads and writes of the file, which may run on
// any thread (the write replaces the file in one rename).

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::mcp {

inline constexpr std::size_t kMaxConfigBytes = 65'536;
inline constexpr std::size_t kMaxServers = 20;

// One server of `mcpServers`, with the defaults filled in.
struct ServerConfig {
  std::optional<bool> enabled;  // false: kept in the file, never started
  std::optional<std::string> type;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // name -> reference
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;  // name -> reference

  bool is_enabled() const { return enabled.value_or(true); }
};

// Server name -> definition, in ascending byte order of the names.
using ServerMap = std::map<std::string, ServerConfig>;

// The servers of a whole document, or the sentence of the first check that fails. Reads no
// files, environment or credentials.
Result<ServerMap> parse_mcp_config(std::string_view text);

// One server entry read as `mcpServers` reads it (`type`, `command`, `cwd`, `url` and
// `enabled` may be null), without the checks of a whole document; a value of the wrong type
// fails with a sentence naming `name`.
Result<ServerConfig> read_server_entry(std::string_view name, const Json& server);

// The text of an empty document, as a missing file reads.
std::string empty_mcp_config_text();

// `mcp.json` in `data_dir`: its text, the empty document when the file does not exist, or
// "Could not read mcp.json: {}" (a text that is not valid UTF-8 among the failures).
Result<std::string> read_mcp_config(const std::filesystem::path& data_dir);

// Validates `text` and, when it passes, writes it unchanged over `mcp.json` in `data_dir`
// through a flushed temporary file and a rename, so a crash never leaves half a file. A text
// that fails is not written and its sentence is returned.
Result<void> save_mcp_config(const std::filesystem::path& data_dir, std::string_view text);

// NAME of a value that is exactly "${NAME}" (NAME: one or more ASCII letters, digits, "_").
std::optional<std::string> env_reference_name(std::string_view value);

// True for a 1Password reference "op://vault/item/field" (after trimming, 5-512 bytes).
bool is_op_reference(std::string_view value);

// "{server}_{key}" with ASCII letters upper-cased, ASCII digits kept, every other byte "_",
// cut to 64 characters: the name a reference may use to reach the credential store.
std::string mcp_env_secret_name(std::string_view server, std::string_view key);

// The text, or its first 500 characters followed by "… [cut]".
std::string clip_text_500(std::string_view text);

// Every occurrence of each non-empty secret (and of its part after the first colon), as is,
// in padded standard Base64, JSON-string-escaped and form-URL-encoded, becomes "[redacted]".
std::string redact_secret_forms(std::string_view text, const std::vector<std::string>& secrets);

// redact_secret_forms, then clip_text_500: what an MCP diagnostic looks like when shown.
std::string redact_mcp_error(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace qv::mcp
