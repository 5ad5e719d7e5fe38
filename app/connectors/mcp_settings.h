#pragma once
// The transport settings of a saved MCP connection (its `document`: type, command, args, cwd,
// env, headers) and their check, the placeholders that stand for its secrets, the URL rule
// of MCP endpoints, and the registry through which a running turn notices that a
// connection's credentials changed under it.
//
// Thread safety: the checks are pure. The credential registry is one process-wide map
// behind its own lock, held only for one lookup and update.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/http/url.h"
#include "app/mcp/config.h"

namespace qv::connectors {

struct ApiConnection;

// NAME of a value that is exactly "${secret:NAME}" (NAME: 1-80 ASCII letters, digits, "_").
std::optional<std::string> is_secret_placeholder(std::string_view value);

// The endpoint of an MCP server without its query, under the endpoint rule of every API.
Result<http::Url> check_mcp_url(std::string_view text, bool credentials_present);

// The connection's settings as stored (placeholders untouched), or the sentence of the first
// rule they break. Resolves nothing and reads no credential.
Result<mcp::ServerConfig> check_mcp_settings(const ApiConnection& connection);

// Brackets one change of a connection's stored credentials; releasing it ends the change.
class CredentialChange {
 public:
  explicit CredentialChange(std::string id) : id_(std::move(id)) {}
  CredentialChange(CredentialChange&& other) noexcept : id_(std::move(other.id_)) { other.id_.reset(); }
  CredentialChange& operator=(CredentialChange&&) = delete;
  ~CredentialChange();

 private:
  std::optional<std::string> id_;
};

// Refused with "This connection's credentials are already being updated. Try again after
// saving finishes." while another change of the same connection runs.
Result<CredentialChange> begin_credential_change(std::string_view id);
// The generation a reader keeps to notice a change later (every completed change adds 2);
// "This connection's credentials are changing. Start a new turn after saving finishes."
// while one runs.
Result<std::uint64_t> connection_save_guard(std::string_view id);

}  // namespace qv::connectors
