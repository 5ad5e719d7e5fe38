#include "app/mcp/import.h"

#include <fmt/format.h>

#include <map>

#include "app/core/json_faults.h"
#include "app/core/utf8.h"
#include "app/mcp/config.h"
#include "app/settings/credentials.h"

namespace qv::mcp {
namespace {

namespace fs = std::filesystem;

// The credential store's own limit on one secret: 64 pieces of 1000 characters.
constexpr std::size_t kMaxSecretChars = 64 * 1000;

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The first 64 characters; ASCII letters, digits and "_" kept, every other character one
// "-"; "-" trimmed from both ends.
std::string import_name(std::string_view raw) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < raw.size() && chars < 64; ++chars) {
    const auto lead = static_cast<unsigned char>(raw[i]);
    const std::size_t length = std::min(sequence_length(lead), raw.size() - i);
    out += length == 1 && is_name_char(lead) ? static_cast<char>(lead) : '-';
    i += length;
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

bool valid_secret_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_name_char(c); });
}

const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const OrderedJson& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The secret rule: references stay, other strings move to the credential store under the
// server's derived name, anything else is dropped. `all_secrets` skips the reference rule.
OrderedJson move_literals_to_secrets(ImportCandidate& candidate, const OrderedJson& map, bool all_secrets = false) {
  OrderedJson out = OrderedJson::object();
  if (!map.is_object()) return out;
  for (const auto& [key, value] : map.items()) {
    if (!value.is_string()) continue;
    const auto text = value.get<std::string>();
    if (!all_secrets && is_config_reference(text)) {
      out[key] = text;
      continue;
    }
    auto name = mcp_env_secret_name(candidate.name, key);
    out[key] = "${" + name + "}";
    candidate.secret_keys.push_back(name);
    candidate.secrets.emplace_back(std::move(name), text);
  }
  return out;
}

// The first header that would send a variable of this computer's environment to the server.
std::optional<std::string> environment_header(const OrderedJson& settings, const std::string& address) {
  const auto* headers = member(settings, "headers");
  if (headers == nullptr || !headers->is_object()) return std::nullopt;
  for (const auto& [key, value] : headers->items()) {
    if (!value.is_string()) continue;
    const auto text = value.get<std::string>();
    if (env_reference_name(text) && !is_op_reference(text))
      return fmt::format(
          "Header {} would send {} from this computer's environment to {}. Add it to mcp.json by hand if that is "
          "intended.",
          key, text, address);
  }
  return std::nullopt;
}

// Two keys of one server whose derived secret names meet would overwrite each other.
std::optional<std::string> own_secret_collision(const ImportCandidate& candidate) {
  for (std::size_t i = 0; i < candidate.secrets.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (candidate.secrets[i].first == candidate.secrets[j].first)
        return fmt::format("Two of its values would share the secret name {}.", candidate.secrets[i].first);
  return std::nullopt;
}

std::optional<std::string> blocked_reason(const ImportCandidate& candidate, const OrderedJson& settings,
                                          const std::optional<std::string>& address, bool has_command) {
  if (candidate.name.empty()) return "The name has no usable characters.";
  if (!address && !has_command) return "Neither a command nor a URL.";
  if (address)
    if (auto header = environment_header(settings, *address)) return header;
  OrderedJson alone = {{"mcpServers", {{candidate.name, candidate.config}}}};
  if (auto checked = parse_mcp_config(alone.dump()); !checked) return checked.error().message;
  return own_secret_collision(candidate);
}

ImportCandidate normalize_one(std::string_view source, std::string_view scope, const std::string& raw_name,
                              const OrderedJson& settings) {
  ImportCandidate c;
  c.source = source;
  c.scope = scope;
  c.name = import_name(raw_name);

  std::optional<std::string> address = member(settings, "url") ? string_member(settings, "url")
                                                                : string_member(settings, "serverUrl");
  std::optional<std::string> command = string_member(settings, "command");
  std::vector<std::string> args;
  if (const auto* list = member(settings, "args"); list && list->is_array())
    for (const auto& item : *list)
      if (item.is_string()) args.push_back(item.get<std::string>());
  if (const auto* list = member(settings, "command"); list && list->is_array() && !list->empty() &&
                                                      (*list)[0].is_string()) {
    command = (*list)[0].get<std::string>();
    args.clear();
    for (std::size_t i = 1; i < list->size(); ++i)
      if ((*list)[i].is_string()) args.push_back((*list)[i].get<std::string>());
  }

  // A switched-off Codex server keeps its switch instead of being turned on by the import.
  if (const auto* enabled = member(settings, "enabled");
      source == "codex" && enabled && enabled->is_boolean() && !enabled->get<bool>())
    c.config["enabled"] = false;

  if (address) {
    c.config["type"] = "http";
    c.config["url"] = *address;
    if (const auto* headers = member(settings, "headers")) {
      auto kept = move_literals_to_secrets(c, *headers);
      if (!kept.empty()) c.config["headers"] = std::move(kept);
    }
    c.target = *address;
  } else if (command) {
    c.config["command"] = *command;
    if (!args.empty()) c.config["args"] = args;
    if (auto cwd = string_member(settings, "cwd")) c.config["cwd"] = *cwd;
    const auto* environment = member(settings, "environment");
    const bool opencode_env = environment && environment->is_object() &&
                              std::any_of(environment->begin(), environment->end(),
                                          [](const OrderedJson& v) { return v.is_string(); });
    if (opencode_env) {
      auto moved = move_literals_to_secrets(c, *environment, true);
      c.config["env"] = std::move(moved);
    } else if (const auto* env = member(settings, "env")) {
      auto kept = move_literals_to_secrets(c, *env);
      if (!kept.empty()) c.config["env"] = std::move(kept);
    }
    c.target = *command;
    for (const auto& arg : args) c.target += " " + arg;
  }
  c.blocked = blocked_reason(c, settings, address, command.has_value());
  return c;
}

// Secret name -> the server of mcp.json whose value reaches the credential store through it.
std::map<std::string, std::string> config_secret_names(const OrderedJson& servers) {
  std::map<std::string, std::string> used;
  for (const auto& [server, entry] : servers.items()) {
    for (const char* field : {"env", "headers"}) {
      const auto* map = member(entry, field);
      if (map == nullptr || !map->is_object()) continue;
      for (const auto& [key, value] : map->items()) {
        if (!value.is_string()) continue;
        auto name = env_reference_name(value.get<std::string>());
        if (name && *name == mcp_env_secret_name(server, key)) used.emplace(*name, server);
      }
    }
  }
  return used;
}

// Blocks a candidate whose secret would overwrite the one another server reads. A server of
// the same name is left to the name check: only one of that name is ever added.
void block_shared_secret_names(std::vector<ImportCandidate>& candidates, const OrderedJson& servers) {
  const auto in_config = config_secret_names(servers);
  std::map<std::string, const ImportCandidate*> claimed;
  for (auto& c : candidates) {
    if (c.blocked || c.exists) continue;
    for (const auto& [name, value] : c.secrets) {
      if (auto found = in_config.find(name); found != in_config.end() && found->second != c.name) {
        c.blocked = fmt::format("The secret name {} is already used by MCP server {} in mcp.json.", name,
                                found->second);
        break;
      }
      if (auto found = claimed.find(name); found != claimed.end() && found->second->name != c.name) {
        c.blocked = fmt::format("The secret name {} is already used by {} in this import.", name,
                                found->second->key());
        break;
      }
    }
    if (c.blocked) continue;
    for (const auto& secret : c.secrets) claimed.emplace(secret.first, &c);
  }
}

// The JSON reader's own message, without nlohmann's "[json.exception...] " prefix.
std::string parser_message(std::string_view text) {
  auto fault = json_fault(text);
  if (!fault || fault->too_deep) return "the document nests too deeply";
  std::string_view what = fault->message;
  if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  return std::string(what);
}

bool is_settings_or_workspace(std::string_view window) { return window == "settings" || window == "workspace"; }

}  // namespace

OrderedJson ImportCandidate::preview_json() const {
  return {{"source", source},
          {"scope", scope},
          {"name", name},
          {"target", target},
          {"secretKeys", secret_keys},
          {"exists", exists},
          {"blocked", blocked ? OrderedJson(*blocked) : OrderedJson(nullptr)}};
}

bool is_config_reference(std::string_view value) {
  return is_op_reference(value) || env_reference_name(value).has_value();
}

void normalize_import_server(std::string_view source, std::string_view scope, const OrderedJson& servers,
                             std::vector<ImportCandidate>& out) {
  if (!servers.is_object()) return;
  for (const auto& [raw_name, settings] : servers.items()) {
    const auto* disabled = member(settings, "disabled");
    const auto* enabled = member(settings, "enabled");
    if (disabled && disabled->is_boolean() && disabled->get<bool>()) continue;
    if (source != "codex" && enabled && enabled->is_boolean() && !enabled->get<bool>()) continue;
    out.push_back(normalize_one(source, scope, raw_name, settings));
  }
}

std::vector<ImportCandidate> scan_mcp_imports(const ImportPlaces& places) {
  std::vector<ImportCandidate> found;
  if (!places.profile) return found;
  const fs::path& home = *places.profile;
  if (auto claude = read_agent_json(home / ".claude.json")) {
    if (const auto* servers = member(*claude, "mcpServers")) normalize_import_server("claude", "global", *servers, found);
    if (const auto* projects = member(*claude, "projects"); projects && projects->is_object())
      for (const auto& [path, project] : projects->items())
        if (const auto* servers = member(project, "mcpServers")) normalize_import_server("claude", path, *servers, found);
  }
  if (auto cursor = read_agent_json(home / ".cursor" / "mcp.json"))
    if (const auto* servers = member(*cursor, "mcpServers")) normalize_import_server("cursor", "global", *servers, found);
  const fs::path codex = places.codex_home.value_or(home / ".codex");
  if (auto servers = read_codex_servers(codex / "config.toml")) normalize_import_server("codex", "global", *servers, found);
  if (auto opencode = read_agent_json(home / ".config" / "opencode" / "opencode.json"))
    if (const auto* servers = member(*opencode, "mcp")) normalize_import_server("opencode", "global", *servers, found);

  OrderedJson configured = OrderedJson::object();
  if (auto text = read_mcp_config(places.data_dir)) {
    auto parsed = parse_ordered_json(*text, "MCP configuration");
    if (const auto* servers = parsed ? member(*parsed, "mcpServers") : nullptr; servers && servers->is_object())
      configured = *servers;
  }
  for (auto& c : found) c.exists = configured.contains(c.name);
  block_shared_secret_names(found, configured);
  return found;
}

Result<OrderedJson> mcp_import_preview(std::string_view window, const ImportPlaces& places) {
  if (!is_settings_or_workspace(window)) return fail(std::string(kOnlySettingsImport));
  auto candidates = scan_mcp_imports(places);
  OrderedJson rows = OrderedJson::array();
  for (const auto& c : candidates) rows.push_back(c.preview_json());
  return rows;
}

Result<std::vector<std::string>> mcp_import_apply(std::string_view window, const std::vector<std::string>& chosen,
                                                  const ImportPlaces& places, const settings::Credentials& credentials) {
  if (!is_settings_or_workspace(window)) return fail(std::string(kOnlySettingsImport));
  const auto candidates = scan_mcp_imports(places);
  auto text = read_mcp_config(places.data_dir);
  if (!text) return std::move(text).error();
  OrderedJson document = parse_ordered_json_or_discarded(*text);
  if (document.is_discarded()) return fail("Invalid mcp.json: " + parser_message(*text));
  if (!document.is_object() || !document.contains("mcpServers") || !document["mcpServers"].is_object())
    return fail("mcp.json needs an mcpServers object.");

  OrderedJson& servers = document["mcpServers"];
  std::vector<std::string> added;
  std::vector<std::pair<std::string, std::string>> secrets;
  for (const auto& key : chosen) {
    auto found = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.key() == key; });
    if (found == candidates.end() || found->blocked || servers.contains(found->name)) continue;
    servers[found->name] = found->config;
    secrets.insert(secrets.end(), found->secrets.begin(), found->secrets.end());
    added.push_back(found->name);
  }
  if (added.empty()) return added;

  const std::string written = document.dump(2);
  if (auto checked = parse_mcp_config(written); !checked) return checked.error();
  for (const auto& [name, value] : secrets) {
    if (!valid_secret_name(name)) return fail("Invalid MCP secret name.");
    if (utf8_length(value) > kMaxSecretChars) return fail("The credential is too large to store.");
    // The form the connection's reference lookup reads back.
    if (auto stored = settings::write_split_secret(credentials, "mcp-env-" + name, value); !stored)
      return stored.error();
  }
  if (auto saved = save_mcp_config(places.data_dir, written + "\n"); !saved) return saved.error();
  return added;
}

}  // namespace qv::mcp
