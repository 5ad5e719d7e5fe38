/*
 * Describes two ready-made apps and turns a chosen one into a saved connection.
 * `connect_integration_app` compares the id with the same strings that `integration_app_catalog`
 * gives out, so the two must change together. It first tries the choice out, by a listing with the
 * 1Password token or by Notion's OAuth discovery, then builds the record and passes it to
 * `save_on_pool`. A failure in the trial returns before the save is started.
 */
#include "app/connectors/app_catalogue.h"

#include <utility>

#include "app/async/runtime.h"
#include "app/connectors/connectors.h"
#include "app/connectors/oauth_discovery.h"
#include "app/connectors/onepassword.h"
#include "app/connectors/save_connection.h"
#include "app/core/clock.h"

namespace qv::connectors {
namespace {

// Both bounds are in bytes and inclusive. The lower one is the length of the prefix, so the prefix
// alone passes the form check and is left for the listing to test.
constexpr std::size_t kMinTokenBytes = 4;
constexpr std::size_t kMaxTokenBytes = 32'768;

OrderedJson endpoint(std::string_view id, std::string_view name, std::string_view description) {
  OrderedJson e = OrderedJson::object();
  e["id"] = id;
  e["name"] = name;
  e["description"] = description;
  e["supported"] = true;
  e["reasons"] = OrderedJson::array();
  return e;
}

// The single category is wrapped in an array, since the key holds a list.
OrderedJson app(std::string_view id, std::string_view name, std::string_view description, std::string_view category,
                std::string_view homepage, std::string_view auth_type) {
  OrderedJson a = OrderedJson::object();
  a["id"] = id;
  a["name"] = name;
  a["description"] = description;
  a["categories"] = OrderedJson::array({category});
  a["homepage"] = homepage;
  a["authType"] = auth_type;
  return a;
}

// Code points below 32 and 127 to 159; the text is valid UTF-8, so the C1 range is the
// lead byte 0xC2 before 0x80 to 0x9F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Read as unsigned, because bytes from 0x80 up could otherwise be negative and count as below
    // 32.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) return true;
    // The bytes C2 85 are caught as a control character, while C2 A9 and C3 A9 pass as ordinary
    // letters or signs.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The record says that a bearer token is used but does not hold it; the token goes to the save
// routine beside it.
ApiConnection onepassword_record(std::string name) {
  ApiConnection record;
  record.name = std::move(name);
  record.kind = "openapi";
  record.endpoint = std::string(kOnePasswordEndpoint);
  record.enabled = true;
  record.document = onepassword_api_document();
  record.auth = "bearer";
  return record;
}

// The document holds just the transport type, and the discovered OAuth settings go into the
// record. No credential is saved with it.
ApiConnection notion_record(std::string name, oauth::Config config) {
  ApiConnection record;
  record.name = std::move(name);
  record.kind = "mcp";
  record.endpoint = std::string(kNotionMcpEndpoint);
  record.enabled = true;
  OrderedJson transport = OrderedJson::object();
  transport["type"] = "http";
  record.document = std::move(transport);
  record.auth = "oauth";
  record.oauth = std::move(config);
  return record;
}

// The save routine blocks on the database and the credential store.
Task<Result<ConnectorView>> save_on_pool(AppConnectServices& services, ApiConnection record,
                                         std::optional<std::string> credential) {
  // `mutable` lets the work move its captured record and credential out, so it can run once only.
  // `services` is captured by reference and must live until the save ends; the caller keeps it by
  // awaiting.
  auto work = [&services, record = std::move(record), credential = std::move(credential)]() mutable {
    // The division turns milliseconds into whole seconds and drops the rest: 1,999 becomes 1.
    return save_connection(services.store, std::move(record), std::move(credential), std::nullopt,
                           now_unix_ms() / 1000);
  };
  auto saving = services.runtime->run_blocking(std::move(work));
  co_return co_await std::move(saving);
}

}  // namespace

OrderedJson integration_app_catalog() {
  OrderedJson notion = app("notion-mcp", "Notion",
                           "Search pages and databases, create and update content in your workspace.", "Productivity",
                           "https://www.notion.com", "oauth");
  // Empty, and no credential schema follows: the user types no secret for this app, as its
  // authorisation is OAuth.
  notion["endpoints"] = OrderedJson::array();

  OrderedJson onepassword =
      app("1password", "1Password", "Find vaults and item metadata through a dedicated, read-only service account.",
          "Password managers", "https://1password.com", "service_token");
  OrderedJson api_key = OrderedJson::object();
  api_key["type"] = "string";
  api_key["description"] = "Service account token";
  OrderedJson properties = OrderedJson::object();
  properties["apiKey"] = std::move(api_key);
  OrderedJson schema = OrderedJson::object();
  schema["properties"] = std::move(properties);
  // Describes the one value to be typed, the token, under the key "apiKey".
  onepassword["credentialSchema"] = std::move(schema);
  onepassword["endpoints"] = OrderedJson::array(
      {endpoint("listVaults", "List vaults", "List the vaults shared with your service account."),
       endpoint("listItems", "List items",
                "Find item names and IDs in a shared vault. Passwords and fields are never returned.")});
  return OrderedJson::array({std::move(notion), std::move(onepassword)});
}

// Nothing is trimmed, so a token pasted with a line break at its end is refused as holding a
// control character. All failures give the same sentence, which shows the expected prefix.
Result<void> check_onepassword_token_form(std::string_view token) {
  if (token.size() < kMinTokenBytes || token.size() > kMaxTokenBytes || !token.starts_with(kOnePasswordTokenPrefix) ||
      has_control_character(token))
    return fail("Enter a 1Password service account token (" + std::string(kOnePasswordTokenPrefix) + "\u2026).");
  return ok();
}

Task<Result<ConnectorView>> connect_integration_app(std::string provider_id, std::string name, std::string credential,
                                                    AppConnectServices services) {
  if (provider_id == "1password") {
    // Checked first, so a mistyped token is refused without starting the 1Password program.
    if (auto form = check_onepassword_token_form(credential); !form) co_return std::move(form).error();
    // Only that the token works matters; what it lists is dropped.
    auto listing = run_onepassword_listing(*services.runtime, credential, std::nullopt);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::move(listed).error();
    // The credential is moved only here, because the listing above needed it too.
    auto saving = save_on_pool(services, onepassword_record(std::move(name)), std::move(credential));
    co_return co_await std::move(saving);
  }
  if (provider_id == "notion-mcp") {
    // Comes before the record is built, since the settings it finds are part of that record. The
    // typed credential is not used on this branch.
    auto discovery = oauth::discover_mcp_oauth(std::string(kNotionMcpEndpoint), std::nullopt, services.network);
    auto config = co_await std::move(discovery);
    if (!config) co_return std::move(config).error();
    auto saving = save_on_pool(services, notion_record(std::move(name), std::move(config).value()), std::nullopt);
    co_return co_await std::move(saving);
  }
  // An id outside the two is refused before any request or save.
  co_return fail("Unknown first-party app.");
}

}  // namespace qv::connectors
