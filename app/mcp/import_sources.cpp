// The coding agents' files as the import reads them: JSON files, and Codex's config.toml
// through a real TOML reader, so multi-line arrays and literal strings read as Codex reads
// them.
#include <algorithm>
#include <cstdlib>
#include <tuple>

#include <toml++/toml.h>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/mcp/import.h"

namespace qv::mcp {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

using Position = std::tuple<std::uint32_t, std::uint32_t>;

// Where a key stands in the file; keys the reader made up (none seen) go last.
Position position_of(const toml::key& key) {
  const auto& begin = key.source().begin;
  if (begin.line == 0) return {UINT32_MAX, UINT32_MAX};
  return {begin.line, begin.column};
}

// The members of a table in the order the file writes them.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> members;
  for (const auto& [key, node] : table) members.emplace_back(&key, &node);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return position_of(*a.first) < position_of(*b.first); });
  return members;
}

// Strings only: an array or table holding anything else is left out whole.
std::optional<OrderedJson> string_array(const toml::array& array) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : array) {
    const auto* text = item.as_string();
    if (text == nullptr) return std::nullopt;
    out.push_back(text->get());
  }
  return out;
}

std::optional<OrderedJson> string_table(const toml::table& table) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, node] : in_file_order(table)) {
    const auto* text = node->as_string();
    if (text == nullptr) return std::nullopt;
    out[std::string(key->str())] = text->get();
  }
  return out;
}

OrderedJson server_settings(const toml::table& table) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, node] : in_file_order(table)) {
    std::string name(key->str());
    if (const auto* text = node->as_string()) {
      out[name] = text->get();
    } else if (const auto* array = node->as_array()) {
      if (auto strings = string_array(*array)) out[name] = std::move(*strings);
    } else if (const auto* sub = node->as_table()) {
      if (auto strings = string_table(*sub)) out[name] = std::move(*strings);
    } else if (const auto* flag = node->as_boolean(); flag && name == "enabled") {
      out[name] = flag->get();
    }
  }
  if (out.contains("http_headers")) {
    OrderedJson headers = std::move(out["http_headers"]);
    out.erase("http_headers");
    out.erase("headers");
    out["headers"] = std::move(headers);
  }
  return out;
}

}  // namespace

ImportPlaces import_places_from_environment() {
  ImportPlaces places;
  places.profile = env_folder("USERPROFILE");
  if (!places.profile) places.profile = env_folder("HOME");
  places.codex_home = env_folder("CODEX_HOME");
  places.data_dir = app_data_dir();
  return places;
}

std::optional<OrderedJson> read_agent_json(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  std::string_view body = *text;
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  auto parsed = parse_ordered_json(body, "agent configuration");
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<OrderedJson> read_codex_servers(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  toml::table document;
  try {
    document = toml::parse(*text, path.string());
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  OrderedJson servers = OrderedJson::object();
  const auto* tables = document["mcp_servers"].as_table();
  if (tables == nullptr) return servers;
  for (const auto& [key, node] : in_file_order(*tables)) {
    // A server written as anything but a table has no settings the import can use.
    const auto* table = node->as_table();
    servers[std::string(key->str())] = table ? server_settings(*table) : OrderedJson::object();
  }
  return servers;
}

}  // namespace qv::mcp
