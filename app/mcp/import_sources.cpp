// The coding agents' files as the import reads them: JSON files, and Codex's config.toml
// through a real TOML reader, so multi-line arrays and literal strings read as Codex reads
// them, or line by line when that reader refuses the file.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <toml++/toml.h>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"
#include "app/mcp/import.h"

namespace qv::mcp {
namespace {

namespace fs = std::filesystem;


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

// A file the full reader refuses is read a line at a time, taking only what is understood:
// headers of `mcp_servers.` tables, and keys whose value is a quoted string, an array of
// them or an inline table of them (plus `enabled` true or false, and an array that goes on
// over the next lines, as the full reader takes them).
class CodexLines {
 public:
  // Each line is kept without the Unicode white space around it.
  explicit CodexLines(std::string_view text) {
    std::size_t at = 0;
    while (at <= text.size()) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      lines_.push_back(trim(text.substr(at, end - at)));
      at = end + 1;
    }
  }

  OrderedJson servers() {
    OrderedJson servers = OrderedJson::object();
    std::optional<std::string> server, sub;
    for (next_ = 0; next_ < lines_.size();) {
      const std::string_view line = lines_[next_++];
      if (line.empty() || line.starts_with('#')) continue;
      if (line.starts_with('[') && line.ends_with(']')) {
        server.reset();
        sub.reset();
        header(line.substr(1, line.size() - 2), server, sub);
        if (server && !servers.contains(*server)) servers[*server] = OrderedJson::object();
        continue;
      }
      const std::size_t equals = line.find('=');
      if (!server || equals == std::string_view::npos) continue;
      const std::string key = unquoted_key(line.substr(0, equals));
      auto value = read_value(trim(line.substr(equals + 1)), key);
      if (!value) continue;
      OrderedJson& table = servers[*server];
      if (!sub) {
        table[key] = std::move(*value);
        continue;
      }
      OrderedJson& inner = table[*sub];
      if (inner.is_null()) inner = OrderedJson::object();
      if (inner.is_object()) inner[key] = std::move(*value);
    }
    for (auto& [name, table] : servers.items()) {
      if (!table.contains("http_headers")) continue;
      OrderedJson headers = std::move(table["http_headers"]);
      table.erase("http_headers");
      table.erase("headers");
      table["headers"] = std::move(headers);
    }
    return servers;
  }

 private:
  static std::string unquoted_key(std::string_view text) {
    std::string key = trim(text);
    const std::size_t first = key.find_first_not_of('"');
    if (first == std::string::npos) return {};
    return key.substr(first, key.find_last_not_of('"') - first + 1);
  }

  static void header(std::string_view inside, std::optional<std::string>& server, std::optional<std::string>& sub) {
    static constexpr std::string_view kPrefix = "mcp_servers.";
    if (!inside.starts_with(kPrefix)) return;
    const std::string trimmed = trim(inside.substr(kPrefix.size()));
    std::string_view rest = trimmed;
    std::optional<std::string_view> after;
    if (rest.starts_with('"')) {
      const std::size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return;
      server = std::string(rest.substr(1, close - 1));
      if (close + 1 < rest.size() && rest[close + 1] == '.') after = rest.substr(close + 2);
    } else {
      const std::size_t dot = rest.find('.');
      server = trim(rest.substr(0, dot));
      if (dot != std::string_view::npos) after = rest.substr(dot + 1);
    }
    if (after) sub = trim(*after);
  }

  // A quoted string at the start of `rest`, which moves past it; none when it is not closed.
  static std::optional<std::string> quoted(std::string_view& rest) {
    const char quote = rest.front();
    std::string out;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == quote) {
        rest.remove_prefix(i + 1);
        return out;
      }
      if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
        const char e = rest[++i];
        if (e == '"') out += '"';
        else if (e == '\\') out += '\\';
        else if (e == 'n') out += '\n';
        else if (e == 't') out += '\t';
        else {
          out += '\\';
          out += e;
        }
        continue;
      }
      out += c;
    }
    return std::nullopt;
  }

  static bool quote_at(std::string_view rest) { return !rest.empty() && (rest.front() == '"' || rest.front() == '\''); }

  static void skip_separators(std::string_view& rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ',' || rest.front() == '\r'))
      rest.remove_prefix(1);
  }

  std::optional<OrderedJson> read_value(std::string_view rest, const std::string& key) {
    if (quote_at(rest)) {
      auto text = quoted(rest);
      if (!text) return std::nullopt;
      return OrderedJson(std::move(*text));
    }
    if (rest.starts_with('[')) return read_array(rest.substr(1));
    if (rest.starts_with('{')) return read_table(rest.substr(1));
    if (key == "enabled" && (rest == "true" || rest == "false" || rest.starts_with("true ") || rest.starts_with("false ") ||
                             rest.starts_with("true#") || rest.starts_with("false#")))
      return OrderedJson(rest.starts_with("true"));
    return std::nullopt;
  }

  std::optional<OrderedJson> read_array(std::string_view rest) {
    OrderedJson out = OrderedJson::array();
    while (true) {
      skip_separators(rest);
      if (rest.empty() || rest.starts_with('#')) {
        // An array left open goes on over the next lines, as the full reader takes it.
        if (next_ >= lines_.size()) return out;
        const std::string_view line = lines_[next_];
        if (line.starts_with('[') && line.ends_with(']') && !quote_at(trim(line.substr(1)))) return out;
        ++next_;
        rest = line;
        continue;
      }
      if (rest.starts_with(']')) return out;
      if (!quote_at(rest)) return std::nullopt;
      auto text = quoted(rest);
      if (!text) return std::nullopt;
      out.push_back(std::move(*text));
    }
  }

  static std::optional<OrderedJson> read_table(std::string_view rest) {
    OrderedJson out = OrderedJson::object();
    std::string value;  // what `rest` reads on from after a key's "="
    while (true) {
      skip_separators(rest);
      if (rest.empty() || rest.starts_with('}')) return out;
      const std::size_t equals = rest.find('=');
      if (equals == std::string_view::npos) return std::nullopt;
      const std::string key = unquoted_key(rest.substr(0, equals));
      value = trim(rest.substr(equals + 1));
      rest = value;
      if (!quote_at(rest)) return std::nullopt;
      auto text = quoted(rest);
      if (!text) return std::nullopt;
      out[key] = std::move(*text);
    }
  }

  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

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
    return CodexLines(*text).servers();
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
