#pragma once
// The check of a saved MCP connection: its settings, its placeholders resolved against its
// named credentials, its HTTP authentication, the connection, the listing of its tools and
// their entries (name, policy, risk class). A server that echoes a credential in its tool
// catalogue is refused whole. Each successful check leaves the tool entries in a process-wide
// cache that the connection views read.
//
// Thread safety: a check runs inside its calling task. The tool cache is one map behind its
// own lock, held for one lookup or one replacement.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/connectors/connectors.h"
#include "app/connectors/oauth_tokens.h"
#include "app/core/clock.h"
#include "app/extension/connectors.h"
#include "app/mcp/apps.h"
#include "app/mcp/client.h"
#include "app/settings/credentials.h"

namespace qv::connectors {

inline constexpr std::size_t kMaxMcpTools = 20'000;
inline constexpr std::size_t kMaxMcpToolNameBytes = 500;
inline constexpr std::size_t kMaxMcpCatalogBytes = 20 * 1024 * 1024;
inline constexpr std::size_t kMaxMcpToolDescriptionChars = 1000;

struct McpSession {
  mcp::AppRules rules;
  std::string name;
  mcp::ServerConfig config;
  std::unique_ptr<mcp::McpClientSession> peer;
  std::vector<std::string> credentials;                   // every value kept out of what is passed on
  std::map<std::string, mcp::McpAppTool> app_tools;       // by the server's own tool name
  std::shared_ptr<const ApiConnection> connection;
  std::uint64_t generation = 0;
  std::vector<OrderedJson> tools;                         // the tool entries, in the server's order
};

struct McpCheckServices {
  settings::Credentials store;
  Clock clock;
  // Where `op` reads a 1Password reference's secret, on the blocking pool; null: refused, as
  // when `op` cannot run.
  AsyncRuntime* runtime = nullptr;
  // The apps catalogue's rules; null: the built-in one.
  const std::vector<mcp::AppRules>* apps = nullptr;
  // How OAuth connections reach their token endpoint.
  oauth::OAuthNetwork oauth;
  // Set only by tests: the MCP HTTP transport trusts a test authority and reaches its hosts
  // on loopback.
  std::shared_ptr<const http::HttpTestSeam> mcp_http_test;
};

// What the running program checks with: the credential store, the wall clock, and
// 1Password references read by the `op` program on the blocking pool.
McpCheckServices program_mcp_check_services(AsyncRuntime& runtime, settings::Credentials store);

Task<Result<McpSession>> check_mcp_credentials(ApiConnection connection, McpCheckServices services);

// The cached tool entries of the connection's last check, with today's saved policies; empty
// when it was not checked since start or its fingerprint changed since.
std::vector<OrderedJson> describe_mcp_tools(const ApiConnection& connection);

// The MCP connections among `connections`, in their order, as the calls of their tools are
// named: the id their tools are offered under, the name, the logo the apps catalogue gives
// their address, and the tools their last check listed (`describe_mcp_tools`). Reads no store.
std::vector<extension::McpConnectionNames> mcp_connection_names(const std::vector<ApiConnection>& connections);
// The same over connectors.db as it is now; nothing when the file does not exist yet. Reads
// the store: call it on the blocking pool.
Result<std::vector<extension::McpConnectionNames>> saved_mcp_connection_names();

}  // namespace qv::connectors
