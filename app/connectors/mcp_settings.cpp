/*
 * Checks a saved connection's MCP transport settings and keeps count of changes to its
 * credentials. The settings pass two sets of rules: those written here, then those of mcp.json,
 * applied to a copy wrapped as a file with one server. Secrets are accepted only as placeholders,
 * so no check needs a credential store. The count lives in one process-wide table: a
 * CredentialChange marks its connection busy while it exists, and connection_save_guard gives a
 * reader the number to compare later.
 */
#include "app/connectors/mcp_settings.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app/connectors/connector_google.h"
#include "app/connectors/connectors.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/text.h"
#include "app/core/thread_annotations.h"

namespace qv::connectors {
namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// RFC 9110 token characters.
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(is_name_byte(c) || std::string_view("!#$%&'*+-.^`|~").find(c) != std::string_view::npos)) return false;
  return true;
}

const char* const kAuthRefused = "Use environment credentials for stdio, or supported HTTP authentication for remote MCP.";

struct Generation {
  std::uint64_t generation = 0;
  bool busy = false;
};

class CredentialGenerations {
 public:
  // The entry is created on first use with generation 0, so a first change makes it 1 here and 2
  // in end(). A refused begin leaves the number and the busy flag of the running change as they
  // were.
  Result<void> begin(const std::string& id) {
    MutexLock lock(mu_);
    Generation& g = entries_[id];
    if (g.busy) return fail("This connection's credentials are already being updated. Try again after saving finishes.");
    ++g.generation;
    g.busy = true;
    return ok();
  }
  void end(const std::string& id) {
    MutexLock lock(mu_);
    Generation& g = entries_[id];
    ++g.generation;
    g.busy = false;
  }
  Result<std::uint64_t> current(const std::string& id) {
    MutexLock lock(mu_);
    auto it = entries_.find(id);
    // An unknown id reads as 0, the number a new entry starts from, so a reader that came before
    // the first change still sees a difference after it.
    if (it == entries_.end()) return std::uint64_t{0};
    if (it->second.busy) return fail("This connection's credentials are changing. Start a new turn after saving finishes.");
    return it->second.generation;
  }

 private:
  Mutex mu_;
  std::map<std::string, Generation> entries_ GUARDED_BY(mu_);
};

// Allocated and not deleted, so a CredentialChange released during program exit still finds the
// lock and the map alive.
CredentialGenerations& credential_generations() {
  static CredentialGenerations* registry = new CredentialGenerations();  // kept until exit
  return *registry;
}

}  // namespace

std::optional<std::string> is_secret_placeholder(std::string_view value) {
  constexpr std::string_view kStart = "${secret:";
  // The prefix takes 9 bytes and the brace 1, so a name of 1 to 80 bytes gives 11 to 90 in all.
  if (value.size() < 11 || value.size() > 90 || !value.starts_with(kStart) || !value.ends_with('}')) return std::nullopt;
  const std::string_view name = value.substr(kStart.size(), value.size() - kStart.size() - 1);
  for (char c : name)
    if (!is_name_byte(c)) return std::nullopt;
  return std::string(name);
}

Result<http::Url> check_mcp_url(std::string_view text, bool credentials_present) {
  auto parsed = http::parse_web_url(text);
  if (!parsed) return fail("Enter a valid MCP endpoint.");
  // The query is dropped; a fragment stays and is refused below.
  std::string without_query(text);
  const std::size_t hash = without_query.find('#');
  const std::size_t question = without_query.substr(0, hash).find('?');
  if (question != std::string::npos)
    without_query.erase(question, (hash == std::string::npos ? without_query.size() : hash) - question);
  return check_endpoint_url(without_query, credentials_present);
}

Result<mcp::ServerConfig> check_mcp_settings(const ApiConnection& connection) {
  const OrderedJson& settings = connection.document;
  if (!settings.is_object()) return fail("MCP transport settings must be a JSON object.");
  for (const auto& [key, value] : settings.items())
    if (key != "type" && key != "command" && key != "args" && key != "cwd" && key != "env" && key != "headers")
      return fail("MCP settings accept type, command, args, cwd, env and headers. Store credentials in the credential fields.");
  // Read as a server entry of mcp.json reads it, so a null `type`, `command` or `cwd` is absent
  // (the reader keeps no member order: its maps are sorted by name).
  auto plain = parse_json(settings.dump(), "MCP transport settings");
  if (!plain) return fail("Invalid MCP transport settings.");
  auto config = mcp::read_server_entry("native", *plain);
  if (!config) return fail("Invalid MCP transport settings.");
  // A command makes this a stdio connection, which has no address and no HTTP authentication; its
  // secrets go through env.
  if (config->command) {
    if (!connection.endpoint.empty()) return fail("A stdio MCP connection must leave its URL empty.");
    if (connection.auth != "none") return fail(kAuthRefused);
  } else {
    const std::string& auth = connection.auth;
    if (auth != "bearer" && auth != "header" && auth != "basic" && auth != "oauth" && auth != "none")
      return fail(kAuthRefused);
    // Configured headers count as credentials even when auth is "none", so the endpoint is judged
    // as one that receives secrets.
    const bool credentials = auth != "none" || !config->headers.empty();
    if (auto url = check_mcp_url(connection.endpoint, credentials); !url) return std::move(url).error();
  }
  for (const auto& [name, value] : config->headers) {
    if (!is_header_name(name)) return fail("Invalid MCP credential header name.");
    // HTTP header names ignore case, so "Host" and "HOST" are both caught by the lower-case list.
    const std::string lower = ascii_lower(name);
    for (const char* routing : {"host", "cookie", "connection", "content-length", "transfer-encoding", "proxy-authorization"})
      if (lower == routing) return fail("MCP credentials cannot use routing or transport headers.");
  }
  for (const auto* values : {&config->env, &config->headers})
    for (const auto& [key, value] : *values)
      if (!is_secret_placeholder(value) && !mcp::env_reference_name(value))
        return fail(fmt::format("MCP field {} must use ${{secret:NAME}} or ${{NAME}}, never a stored secret.", key));

  // Every rule of mcp.json applies too; secret placeholders, which the file does not take,
  // stand in as an environment reference.
  OrderedJson copy = settings;
  for (const char* key : {"env", "headers"}) {
    if (!copy.contains(key)) continue;
    for (auto it = copy[key].begin(); it != copy[key].end(); ++it)
      if (it->is_string() && is_secret_placeholder(it->get_ref<const std::string&>())) *it = "${QUONVELLI_VALIDATION}";
  }
  // A "url" key in the settings was refused above, so the connection's endpoint is the one address
  // the parser sees.
  if (!config->command) copy["url"] = connection.endpoint;
  const OrderedJson file = {{"mcpServers", {{"native", std::move(copy)}}}};
  if (auto parsed = mcp::parse_mcp_config(dump_json(file)); !parsed) return std::move(parsed).error();
  // The configuration read from the untouched settings is returned, not the one from the copy, so
  // its placeholders are still there to be resolved.
  return std::move(config).value();
}

CredentialChange::~CredentialChange() {
  // A moved-from change holds no id, so end() runs once for one successful begin().
  if (id_) credential_generations().end(*id_);
}

Result<CredentialChange> begin_credential_change(std::string_view id) {
  std::string key(id);
  // On refusal no CredentialChange is built, since its destructor would clear the busy flag of the
  // change that is still running.
  if (auto r = credential_generations().begin(key); !r) return std::move(r).error();
  return CredentialChange(std::move(key));
}

Result<std::uint64_t> connection_save_guard(std::string_view id) { return credential_generations().current(std::string(id)); }

}  // namespace qv::connectors
