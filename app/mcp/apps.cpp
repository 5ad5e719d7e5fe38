/*
 * Turns loosely typed JSON into checked structs: a listed tool's `_meta` becomes an McpAppTool, a
 * stored card an McpAppCard, and the apps catalogue a list of AppRules. Card text passes the
 * parser that refuses repeated members, then the member reads, then the checks of digest, URI and
 * connector id; mcp_app_card_json writes the same member names back. The built-in catalogue is
 * parsed once into a static list, in which app_rules_for_url finds a server's entry by comparing
 * parsed URLs. Tool and card readers answer a failure with nullopt, the catalogue reader with an
 * Error sentence.
 */
#include "app/mcp/apps.h"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "app/core/json_repeats.h"
#include "app/core/text.h"
#include "app/mcp/apps_catalog.h"

namespace qv::mcp {
namespace {

// One wrong element refuses the whole list: ["a", 1] gives nullopt, while [] gives an empty list.
template <class J>
std::optional<std::vector<std::string>> text_list(const J& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.template get<std::string>());
  }
  return out;
}

// A template because cards are OrderedJson and the catalogue is Json. The pointer leads into `o`,
// so it must not outlive `o` or a change to it. A member holding null still gives a pointer; only
// a missing one gives nullptr.
template <class J>
const J* member(const J& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// For required members: missing and wrongly typed both answer false, and `out` then keeps its
// value.
bool read_text(const OrderedJson& o, const char* key, std::string& out) {
  const OrderedJson* v = member(o, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A list of domain texts; missing is empty, anything but an array of strings fails.
bool read_domains(const OrderedJson& o, const char* key, std::vector<std::string>& out) {
  const OrderedJson* v = member(o, key);
  if (!v) return true;
  auto list = text_list(*v);
  if (!list) return false;
  out = std::move(*list);
  return true;
}

// A missing flag succeeds and leaves `out` at its default, which is false in Permissions; a member
// of another type, null included, fails.
bool read_flag(const OrderedJson& o, const char* key, bool& out) {
  const OrderedJson* v = member(o, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "/mcp//" becomes "/mcp", and "/" becomes empty, so a bare host and a host with "/" compare equal
// in urls_match.
std::string path_without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<McpAppTool> read_mcp_app_meta(const OrderedJson& tool) {
  if (!tool.is_object()) return std::nullopt;
  auto meta = tool.find("_meta");
  if (meta == tool.end() || !meta->is_object()) return std::nullopt;
  auto ui = meta->find("ui");
  bool ui_object = ui != meta->end() && ui->is_object();
  const OrderedJson* uri = nullptr;
  // The nested member wins by being present, not by being valid: the flat key is looked up only
  // when `uri` is still null. A nested URI that fails the check therefore gives no facts, even
  // beside a valid flat one.
  if (ui_object)
    if (auto it = ui->find("resourceUri"); it != ui->end()) uri = &*it;
  if (!uri)
    if (auto it = meta->find("ui/resourceUri"); it != meta->end()) uri = &*it;
  if (!uri || !uri->is_string() || !is_ui_resource_uri(uri->get<std::string>())) return std::nullopt;
  McpAppTool facts;
  facts.resource_uri = uri->get<std::string>();
  // A missing, empty or non-array `visibility` leaves the tool open to the model. A filled list
  // makes it app-only unless it names "model": ["app"] gives true, ["app", "model"] gives false.
  if (ui_object) {
    auto visibility = ui->find("visibility");
    if (visibility != ui->end() && visibility->is_array() && !visibility->empty()) {
      facts.app_only = true;
      for (const auto& v : *visibility)
        if (v.is_string() && v.get<std::string>() == "model") facts.app_only = false;
    }
  }
  facts.meta = *meta;
  return facts;
}

bool is_ui_resource_uri(std::string_view text) {
  if (text.size() < 6 || text.size() > 512 || !text.starts_with("ui://")) return false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    char32_t cp = c;
    std::size_t n = 1;
    // The lead byte gives the length and its low bits start the code point. For E3 80 80, E3 >> 4
    // is 14, so n is 3 and cp starts at 3; two continuation bytes of zero bits shift it to 0x3000,
    // the ideographic space, which is refused. The bound on i + k keeps a sequence cut off at the
    // end from reading past the text.
    if (c >= 0xC0) {
      n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      cp = c & (0x7F >> n);
      for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    }
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
        cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85)
      return false;
    i += n;
  }
  return true;
}

// Upper-case digits fail here although is_hex takes them, so one digest has one accepted spelling.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The prefix picks the rule for the rest: "api:" needs exactly 32 hex digits of either case, 36
// characters in all, while "mcp:" alone fails because the name may not be empty. Any other prefix
// is refused.
bool is_valid_connector_id(std::string_view text) {
  if (text.starts_with("api:")) {
    auto rest = text.substr(4);
    return rest.size() == 32 && std::all_of(rest.begin(), rest.end(), is_hex);
  }
  if (text.starts_with("mcp:")) {
    auto rest = text.substr(4);
    return !rest.empty() && rest.size() <= 64 && std::all_of(rest.begin(), rest.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
  }
  return false;
}

// Repeats must be refused while parsing, because the parsed value can no longer show them.
std::optional<McpAppCard> read_mcp_app_card_text(std::string_view source) {
  auto parsed = parse_ordered_json(source, "MCP App card", RepeatedKeys::refused);
  if (!parsed) return std::nullopt;
  return read_mcp_app_card(*parsed);
}

// Fills `card` step by step but returns it only after the last check, so a caller gets a whole
// card or none. Members that are not read here are ignored.
std::optional<McpAppCard> read_mcp_app_card(const OrderedJson& v) {
  if (!v.is_object()) return std::nullopt;
  McpAppCard card;
  if (!read_text(v, "id", card.id) || !read_text(v, "companionId", card.companion_id) ||
      !read_text(v, "connector", card.connector) || !read_text(v, "serverName", card.server_name) ||
      !read_text(v, "toolName", card.tool_name) || !read_text(v, "resourceUri", card.resource_uri) ||
      !read_text(v, "documentSha256", card.document_sha256))
    return std::nullopt;
  const OrderedJson* csp = member(v, "csp");
  const OrderedJson* permissions = member(v, "permissions");
  const OrderedJson* border = member(v, "prefersBorder");
  const OrderedJson* input = member(v, "toolInput");
  const OrderedJson* result = member(v, "toolResult");
  const OrderedJson* at = member(v, "at");
  // `toolInput` and `toolResult` need only be present and may hold any JSON, null included. `at`
  // must be a non-negative whole number: -1 and 1.5 both fail.
  if (!csp || !csp->is_object() || !permissions || !permissions->is_object() || !border || !border->is_boolean() ||
      !input || !result || !at || !at->is_number_unsigned())
    return std::nullopt;
  if (!read_domains(*csp, "connectDomains", card.csp.connect_domains) ||
      !read_domains(*csp, "resourceDomains", card.csp.resource_domains) ||
      !read_domains(*csp, "frameDomains", card.csp.frame_domains) ||
      !read_domains(*csp, "baseUriDomains", card.csp.base_uri_domains))
    return std::nullopt;
  if (!read_flag(*permissions, "camera", card.permissions.camera) ||
      !read_flag(*permissions, "microphone", card.permissions.microphone) ||
      !read_flag(*permissions, "geolocation", card.permissions.geolocation) ||
      !read_flag(*permissions, "clipboardWrite", card.permissions.clipboard_write))
    return std::nullopt;
  card.prefers_border = border->get<bool>();
  card.tool_input = *input;
  card.tool_result = *result;
  card.at = at->get<std::uint64_t>();
  // The format checks run last, on texts already known to be strings.
  if (!is_sha256_hex(card.document_sha256) || !is_ui_resource_uri(card.resource_uri) ||
      !is_valid_connector_id(card.connector))
    return std::nullopt;
  return card;
}

// OrderedJson keeps insertion order, so the order of these assignments is the member order of the
// stored form. Names must stay in step with read_mcp_app_card, or cards written here would not
// read back.
OrderedJson mcp_app_card_json(const McpAppCard& card) {
  auto domains = [](const std::vector<std::string>& list) {
    OrderedJson out = OrderedJson::array();
    for (const auto& entry : list) out.push_back(entry);
    return out;
  };
  OrderedJson csp = OrderedJson::object();
  csp["connectDomains"] = domains(card.csp.connect_domains);
  csp["resourceDomains"] = domains(card.csp.resource_domains);
  csp["frameDomains"] = domains(card.csp.frame_domains);
  csp["baseUriDomains"] = domains(card.csp.base_uri_domains);
  OrderedJson permissions = OrderedJson::object();
  permissions["camera"] = card.permissions.camera;
  permissions["microphone"] = card.permissions.microphone;
  permissions["geolocation"] = card.permissions.geolocation;
  permissions["clipboardWrite"] = card.permissions.clipboard_write;
  OrderedJson out = OrderedJson::object();
  out["id"] = card.id;
  out["companionId"] = card.companion_id;
  out["connector"] = card.connector;
  out["serverName"] = card.server_name;
  out["toolName"] = card.tool_name;
  out["resourceUri"] = card.resource_uri;
  out["documentSha256"] = card.document_sha256;
  out["csp"] = std::move(csp);
  out["permissions"] = std::move(permissions);
  out["prefersBorder"] = card.prefers_border;
  out["toolInput"] = card.tool_input;
  out["toolResult"] = card.tool_result;
  out["at"] = card.at;
  return out;
}

Result<std::vector<AppRules>> read_apps_catalog_rules(std::string_view document) {
  auto parsed = parse_json_noting_repeats(document, "apps catalogue");
  if (!parsed) return parsed.error();
  // A repeat anywhere the parser notes it fails the whole document before any app is read.
  if (parsed->repeated_member) return Error(fmt::format("duplicate field `{}`", *parsed->repeated_member));
  const Json* doc = &parsed->value;
  // A document that is no object or lacks `apps` yields null here, which the next test reports
  // with the same sentence as an `apps` of the wrong type.
  Json apps = doc->is_object() && doc->contains("apps") ? (*doc)["apps"] : Json();
  if (!apps.is_array()) return Error("the apps catalogue's `apps` is not a list");
  std::vector<AppRules> out;
  for (const auto& app : apps) {
    if (!app.is_object()) return Error("an app of the catalogue is not an object");
    AppRules r;
    // Both lambdas treat a missing member as success and leave the field empty; a null member is
    // present and so an error.
    auto text = [&](const char* key, std::string& field) -> Result<void> {
      const Json* v = member(app, key);
      if (!v) return {};
      if (!v->is_string()) return Error(fmt::format("`{}` is not a string", key));
      field = v->get<std::string>();
      return {};
    };
    auto list = [&](const char* key, std::vector<std::string>& field) -> Result<void> {
      const Json* v = member(app, key);
      if (!v) return {};
      auto l = text_list(*v);
      if (!l) return Error(fmt::format("`{}` is not a list of strings", key));
      field = std::move(*l);
      return {};
    };
    // The braces run all five reads before the loop looks at the first result, so with several
    // faults the error of the earliest in this order is returned.
    for (auto checked : {text("url", r.url), text("logo", r.logo), list("freeTools", r.free_tools),
                         list("blockedTools", r.blocked_tools), list("stripResponseFields", r.strip_response_fields)})
      if (!checked) return checked.error();
    if (const Json* m = member(app, "metered")) {
      if (!m->is_boolean()) return Error("`metered` is not a boolean");
      r.metered = m->get<bool>();
    }
    // Here null counts as absent, unlike in the other members, and leaves the timeout unset.
    if (const Json* t = member(app, "toolTimeoutSeconds"); t && !t->is_null()) {
      if (!t->is_number_unsigned()) return Error("`toolTimeoutSeconds` is not a whole number");
      r.tool_timeout_seconds = t->get<std::uint64_t>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

const std::vector<AppRules>& load_apps_catalog_rules() {
  // The language runs a static local's initialiser once even when threads race to it, so no lock
  // is needed. The returned reference stays valid for the rest of the program's normal run.
  static const std::vector<AppRules> rules = [] {
    auto read = read_apps_catalog_rules(builtin_apps_catalog());
    if (!read) throw std::logic_error("the build validates the Apps catalog");
    return std::move(*read);
  }();
  return rules;
}

bool urls_match(const http::Url& a, const http::Url& b) {
  return a.scheme == b.scheme && ascii_lower(a.host) == ascii_lower(b.host) && a.port_or_default() == b.port_or_default() &&
         a.user == b.user && a.password == b.password &&
         path_without_trailing_slashes(a.path) == path_without_trailing_slashes(b.path);
}

// Parsing both sides lets urls_match compare parts instead of text. An unreadable `url` gets the
// empty rules; an app with an empty or unreadable URL is passed over. The first match wins, so
// catalogue order matters when two apps name one endpoint.
AppRules app_rules_for_url(std::string_view url, const std::vector<AppRules>& apps) {
  auto parsed = http::parse_web_url(url);
  if (!parsed) return {};
  for (const auto& app : apps) {
    if (app.url.empty()) continue;
    auto candidate = http::parse_web_url(app.url);
    if (candidate && urls_match(*parsed, *candidate)) return app;
  }
  return {};
}

AppRules app_rules_for_url(std::string_view url) { return app_rules_for_url(url, load_apps_catalog_rules()); }

}  // namespace qv::mcp
