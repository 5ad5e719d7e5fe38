/*
 * Turns the text of mcp.json into typed server definitions, reads and writes that file, and makes
 * error text fit to show. Parsing takes two passes over the servers: the first settles the JSON
 * type of each field, the second applies the rules that tie fields together, so a wrong type
 * anywhere is reported before a broken rule. Saving runs the same parse before it touches the
 * disk, while reading returns raw text checked only for UTF-8, which the caller still has to
 * parse. The redaction helpers take the secrets as an argument, and no function here keeps state
 * between calls.
 */
#include "app/mcp/config.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/core/base64.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/json_faults.h"
#include "app/core/secret_views.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"
#include "app/settings/secrets.h"

namespace qv::mcp {
namespace {

Error fail(std::string message) { return Error(std::move(message)); }

// Compares plain ASCII ranges, so the locale has no say and the bytes of a multi-byte UTF-8
// character do not pass.
bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The limit counts bytes, which equals characters here because only ASCII gets through.
bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

// The default branch takes the signed, unsigned and floating forms that nlohmann keeps as separate
// types.
std::string_view json_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a number";
  }
}

// A missing key and an explicit null both succeed with an empty optional; only a value of another
// type is an error.
Result<std::optional<std::string>> optional_text(const Json& server, std::string_view name, const char* key) {
  auto it = server.find(key);
  if (it == server.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(fmt::format("Invalid MCP server: `{}` of {} must be a string or null, not {}.", key, debug_quoted(name),
                            json_type(*it)));
  return std::optional<std::string>(it->get<std::string>());
}

// Stricter than optional_text: a missing key gives an empty map, but an explicit null is refused
// like any other value that is not an object.
Result<std::map<std::string, std::string>> text_map(const Json& server, std::string_view name, const char* key) {
  std::map<std::string, std::string> out;
  auto it = server.find(key);
  if (it == server.end()) return out;
  if (!it->is_object())
    return fail(fmt::format("Invalid MCP server: `{}` of {} must be an object of strings, not {}.", key,
                            debug_quoted(name), json_type(*it)));
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string())
      return fail(fmt::format("Invalid MCP server: `{}.{}` of {} must be a string, not {}.", key, k, debug_quoted(name),
                              json_type(v)));
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

// Fields are read in a fixed order and the first wrong type ends the read, so an entry with
// several faults reports one. Keys not looked up here are passed over without an error.
Result<ServerConfig> read_server_entry(std::string_view name, const Json& server) {
  if (!server.is_object())
    return fail(fmt::format("Invalid MCP server: {} must be an object, not {}.", debug_quoted(name), json_type(server)));
  ServerConfig c;
  // Null leaves the field unset, which is_enabled() reads as true.
  if (auto it = server.find("enabled"); it != server.end() && !it->is_null()) {
    if (!it->is_boolean())
      return fail(fmt::format("Invalid MCP server: `enabled` of {} must be a boolean or null, not {}.",
                              debug_quoted(name), json_type(*it)));
    c.enabled = it->get<bool>();
  }
  auto type = optional_text(server, name, "type");
  // This tests the Result, not the optional inside it: an absent field is a success that holds
  // nothing.
  if (!type) return type.error();
  c.type = std::move(*type);
  auto command = optional_text(server, name, "command");
  if (!command) return command.error();
  c.command = std::move(*command);
  // Null is refused here too; leaving the key out is the way to pass no arguments.
  if (auto it = server.find("args"); it != server.end()) {
    if (!it->is_array())
      return fail(fmt::format("Invalid MCP server: `args` of {} must be an array of strings, not {}.",
                              debug_quoted(name), json_type(*it)));
    for (const auto& a : *it) {
      if (!a.is_string())
        return fail(fmt::format("Invalid MCP server: `args` of {} holds {}, not a string.", debug_quoted(name),
                                json_type(a)));
      c.args.push_back(a.get<std::string>());
    }
  }
  auto cwd = optional_text(server, name, "cwd");
  if (!cwd) return cwd.error();
  c.cwd = std::move(*cwd);
  auto env = text_map(server, name, "env");
  if (!env) return env.error();
  c.env = std::move(*env);
  auto url = optional_text(server, name, "url");
  if (!url) return url.error();
  c.url = std::move(*url);
  auto headers = text_map(server, name, "headers");
  if (!headers) return headers.error();
  c.headers = std::move(*headers);
  return c;
}

namespace {

// A field holding only white space counts as not given.
bool given(const std::optional<std::string>& field) { return field && !trim(*field).empty(); }

// Compares the whole last path component, lower-cased, after cutting at either kind of slash:
// "C:\Tools\PowerShell.EXE" becomes "powershell.exe" and matches, while "bash-server" does not.
bool is_shell(std::string_view command) {
  auto cut = command.find_last_of("/\\");
  std::string base(cut == std::string_view::npos ? command : command.substr(cut + 1));
  for (char& ch : base)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static constexpr std::array<std::string_view, 8> kShells = {"cmd", "cmd.exe", "powershell", "powershell.exe",
                                                               "pwsh", "pwsh.exe", "sh", "bash"};
  return std::find(kShells.begin(), kShells.end(), base) != kShells.end();
}

bool is_reference(std::string_view value) { return env_reference_name(value) || is_op_reference(value); }

// Applies to disabled servers as well, since nothing here looks at `enabled`. The checks run from
// the name to the values, and the first failure is the one returned.
Result<void> check_server(const std::string& name, const ServerConfig& c) {
  if (!valid_server_name(name))
    return fail(fmt::format("MCP server name {} must use 1–64 letters, digits, _ or -.", debug_quoted(name)));
  // Catches a field that is present but blank, which would otherwise be reported as if it had been
  // left out.
  if ((c.command && trim(*c.command).empty()) || (c.url && trim(*c.url).empty()))
    return fail(fmt::format("MCP server {}: command and url cannot be empty.", name));
  bool has_command = given(c.command), has_url = given(c.url);
  // Equal flags mean either both or neither were given, and one comparison refuses both cases.
  if (has_command == has_url) return fail(fmt::format("MCP server {}: set exactly one of command or url.", name));
  if (has_command && is_shell(*c.command))
    return fail(fmt::format("MCP server {}: configure a server executable directly, without a shell.", name));
  // The kind of server follows from which field is set; `type` is optional and may only confirm
  // it. A url with type "sse" fails with "type must be http."
  std::string_view expected = has_command ? "stdio" : "http";
  if (c.type && *c.type != expected) return fail(fmt::format("MCP server {}: type must be {}.", name, expected));
  if (has_url) {
    // Only the parse sees the trimmed address; the stored url keeps its text as written.
    auto parsed = http::parse_web_url(trim(*c.url));
    // Without libcurl no address reads: say that, not that this one is wrong.
    if (!parsed)
      if (auto missing = http::web_unavailable()) return fail(fmt::format("MCP server {}: {}", name, *missing));
    if (!parsed || parsed->host.empty())
      return fail(fmt::format("MCP server {}: invalid URL: {}", name,
                              parsed ? "the address has no host" : "the text is not an absolute address"));
    if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->user.empty() || !parsed->password.empty())
      return fail(fmt::format("MCP server {}: use an http/https URL without embedded credentials.", name));
  }
  if (has_command && !c.headers.empty())
    return fail(fmt::format("MCP server {}: headers only apply to HTTP servers.", name));
  // The sentence names the key and leaves the value out, because a refused value may be a literal
  // secret.
  for (const auto* values : {&c.env, &c.headers})
    for (const auto& [key, value] : *values)
      if (!is_reference(value))
        return fail(fmt::format(
            "MCP server {}: {} must refer to an environment variable as ${{NAME}} or to 1Password as "
            "op://vault/item/field; store secrets outside mcp.json.",
            name, key));
  return {};
}

// The reader's message without nlohmann's "[json.exception...] " prefix.
std::string syntax_message(std::string_view text) {
  // Reads the text a second time to get the details of the fault. Finding no syntax fault in a
  // document that was already refused is reported as too much nesting.
  auto fault = json_fault(text);
  if (!fault || fault->too_deep) return "the document nests too deeply";
  std::string_view what = fault->message;
  if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  return std::string(what);
}

// Lets the JSON writer do the escaping, then drops the two outer quotes: a"b gives a\"b. Invalid
// UTF-8 is replaced, because the default error handler would throw.
std::string json_string_body(std::string_view s) {
  std::string quoted = Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

void replace_all(std::string& text, std::string_view needle) {
  // An empty needle would match at every position and the loop would not end.
  if (needle.empty()) return;
  static constexpr std::string_view kMark = "[redacted]";
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), kMark);
    // Resumes after the mark, so a needle that occurs inside "[redacted]" cannot match its own
    // replacement forever.
    at += kMark.size();
  }
}

}  // namespace

Result<ServerMap> parse_mcp_config(std::string_view text) {
  // Checked before parsing, so the size bounds the work: 65,536 bytes pass and 65,537 do not.
  if (text.size() > kMaxConfigBytes) return fail("MCP configuration exceeds 64 KB.");
  auto doc = parse_json(text, "MCP configuration");
  if (!doc) return fail("Invalid MCP JSON: " + syntax_message(text));
  if (!doc->is_object() || !doc->contains("mcpServers") || !(*doc)["mcpServers"].is_object())
    return fail("MCP JSON needs an mcpServers object.");
  ServerMap servers;
  for (const auto& [name, value] : (*doc)["mcpServers"].items()) {
    auto server = read_server_entry(name, value);
    if (!server) return server.error();
    servers.emplace(name, std::move(*server));
  }
  if (servers.size() > kMaxServers) return fail("Configure at most 20 MCP servers.");
  // Runs once every entry has been read. The map is sorted, so the failure reported is that of the
  // first bad name in byte order, whatever the order in the document.
  for (const auto& [name, server] : servers)
    if (auto checked = check_server(name, server); !checked) return checked.error();
  return servers;
}

std::string empty_mcp_config_text() { return OrderedJson{{"mcpServers", OrderedJson::object()}}.dump(2) + "\n"; }

Result<std::string> read_mcp_config(const std::filesystem::path& data_dir) {
  auto path = data_dir / "mcp.json";
  std::error_code ec;
  // symlink_status does not follow links, so a link to a missing target counts as existing and
  // goes on to read_file instead of passing for an empty document.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // Only a file that is really absent gives the empty document. Other errors, such as a denied
    // folder, fall through so that the read decides.
    if (!ec || ec == std::errc::no_such_file_or_directory) return empty_mcp_config_text();
  }
  auto text = read_file(path);
  if (!text) return fail("Could not read mcp.json: " + text.error().message);
  if (!is_valid_utf8(*text)) return fail("Could not read mcp.json: the file is not valid UTF-8");
  return text;
}

Result<void> save_mcp_config(const std::filesystem::path& data_dir, std::string_view text) {
  // Must come first: a refused text leaves both the folder and the existing file untouched.
  if (auto parsed = parse_mcp_config(text); !parsed) return parsed.error();
  if (auto made = create_private_dirs(data_dir); !made)
    return fail("Could not prepare MCP config directory: " + made.error().message);
  // Mode 0600 lets only the owner read and write the file.
  if (auto written = write_file_atomic(data_dir / "mcp.json", text, 0600); !written)
    return fail("Could not save mcp.json: " + written.error().message);
  return {};
}

std::optional<std::string> env_reference_name(std::string_view value) {
  // Four bytes is the shortest form, "${A}", so "${}" is refused. Nothing is trimmed, and a
  // surrounding space makes the value no reference.
  if (value.size() < 4 || !value.starts_with("${") || !value.ends_with("}")) return std::nullopt;
  // Leaves out the two opening bytes and the closing brace: "${API_KEY}" has 10 bytes, and 7 of
  // them from offset 2 are the name.
  auto name = value.substr(2, value.size() - 3);
  if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_ascii_alnum(c) || c == '_'; }))
    return std::nullopt;
  return std::string(name);
}

bool is_op_reference(std::string_view value) { return settings::is_op_reference(value); }

// Server "my-srv" and key "api.key" give "MY_SRV_API_KEY". It works on bytes, so a two-byte UTF-8
// letter becomes two underscores.
std::string mcp_env_secret_name(std::string_view server, std::string_view key) {
  std::string out;
  for (std::string_view part : {server, std::string_view("_"), key}) {
    for (unsigned char c : part) {
      // Tested before each byte is added, so a long name stops at exactly 64.
      if (out.size() == 64) return out;
      if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
      else if (is_ascii_alnum(c)) out += static_cast<char>(c);
      else out += '_';
    }
  }
  return out;
}

std::string clip_text_500(std::string_view text) { return cut_chars_with(text, 500, "… [cut]"); }

std::string redact_secret_forms(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> needles;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::vector<std::string_view> values{secret};
    // For "user:pass" the part "pass" is searched for on its own too, since a message may quote
    // only that. A colon at the very end adds nothing, as the rest would be empty.
    if (auto colon = secret.find(':'); colon != std::string::npos && colon + 1 < secret.size())
      values.push_back(std::string_view(secret).substr(colon + 1));
    for (auto v : values) {
      needles.emplace_back(v);
      needles.push_back(base64_encode(v));
      needles.push_back(json_string_body(v));
      needles.push_back(http::form_encode_part(v));
    }
  }
  // Longer forms first, so a shorter one never breaks a longer one apart before it is found.
  std::stable_sort(needles.begin(), needles.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& needle : needles) replace_all(out, needle);
  // What a reader decodes (escapes, references, percent-encoding of any case, hex, base64 at
  // any offset) may spell a secret too.
  return redact_decoded_secrets(out, needles);
}

std::string redact_mcp_error(std::string_view text, const std::vector<std::string>& secrets) {
  // Redaction has to come before the cut: cutting first could split a secret at character 500 and
  // leave a beginning that no longer matches.
  return clip_text_500(redact_secret_forms(text, secrets));
}

}  // namespace qv::mcp
