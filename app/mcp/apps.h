#pragma once
// MCP Apps and the apps catalogue: the interface facts of a listed tool, the MCP App cards
// kept with chat messages and their checks, and the rules (`AppRules`) that a server gets
// from the catalogue app whose URL names the same endpoint.
//
// Thread safety: pure functions; the built-in rules list is made once, by the first caller,
// and read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/url.h"

namespace qv::mcp {

// ---- interface facts of a tool ----

struct McpAppTool {
  std::string resource_uri;  // passes is_ui_resource_uri
  bool app_only = false;     // for the app's interface only, not for the model
  OrderedJson meta;          // the tool's whole `_meta`
};

// From `_meta.ui.resourceUri`, else the flat `_meta["ui/resourceUri"]`; none without a valid URI.
std::optional<McpAppTool> read_mcp_app_meta(const OrderedJson& tool);

// ---- cards ----

struct Csp {
  std::vector<std::string> connect_domains, resource_domains, frame_domains, base_uri_domains;
};
struct Permissions {
  bool camera = false, microphone = false, geolocation = false, clipboard_write = false;
};
struct McpAppCard {
  std::string id, companion_id, connector, server_name, tool_name, resource_uri, document_sha256;
  Csp csp;
  Permissions permissions;
  bool prefers_border = false;
  OrderedJson tool_input;  // in the order the call and the server gave
  OrderedJson tool_result;
  std::uint64_t at = 0;
};

// The card a stored value holds, or none (a missing member, a wrong type, a failed check of
// the connector id, the resource URI or the digest). A parsed value no longer shows a
// repeated member; `read_mcp_app_card_text` reads the card's JSON text and refuses one.
std::optional<McpAppCard> read_mcp_app_card(const OrderedJson& value);
std::optional<McpAppCard> read_mcp_app_card_text(std::string_view source);

// The card's stored form, which the history shows too, in its members' order.
OrderedJson mcp_app_card_json(const McpAppCard& card);

// 6 to 512 bytes, "ui://", no control character and no white space.
bool is_ui_resource_uri(std::string_view text);
// 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);
// "api:" and 32 hex digits, or "mcp:" and 1 to 64 of letters, digits, "-", "_".
bool is_valid_connector_id(std::string_view text);

// ---- the catalogue's rules ----

struct AppRules {
  std::string url;
  std::string logo;
  bool metered = false;
  std::vector<std::string> free_tools;
  std::vector<std::string> blocked_tools;
  std::optional<std::uint64_t> tool_timeout_seconds;
  std::vector<std::string> strip_response_fields;
  bool operator==(const AppRules&) const = default;
};

// The rules of every app of a catalogue document, in its order; an error when the document
// does not parse or an app does not read (a repeated member: "duplicate field `{}`").
Result<std::vector<AppRules>> read_apps_catalog_rules(std::string_view document);

// The built-in catalogue's rules, read once per process.
const std::vector<AppRules>& load_apps_catalog_rules();

// Same scheme, host, port (defaults filled), user, password and path without trailing "/".
bool urls_match(const http::Url& a, const http::Url& b);

// A copy of the first app's rules whose URL matches `url`, else the empty rules.
AppRules app_rules_for_url(std::string_view url, const std::vector<AppRules>& apps);
AppRules app_rules_for_url(std::string_view url);

}  // namespace qv::mcp
