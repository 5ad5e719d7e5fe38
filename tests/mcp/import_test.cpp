// The import of coding agents' MCP servers: each agent's file in its real form written into
// a temporary profile folder, the blocked reasons, and the apply against a real mcp.json in
// a temporary data folder with a memory credential store (and once the real Secret Service).
#include "app/mcp/import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/core/files.h"
#include "app/core/random.h"
#include "app/mcp/probe.h"
#include "app/platform/credentials.h"
#include "app/settings/credentials.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace qv::mcp {
namespace {

namespace fs = std::filesystem;

// One temporary computer for a test: a profile folder with the agents' files and a data folder
// with mcp.json. Neither folder exists until something is written to it, so a fresh one stands for
// a user with no agents and no configuration.
struct Home {
  test::TempDir dir;
  fs::path profile() const { return dir.path() / "profile"; }
  fs::path data() const { return dir.path() / "data"; }
  // With nothing given in the middle, the Codex file is looked for in .codex under the profile,
  // which is where the scan cases put it.
  ImportPlaces places() const { return {profile(), std::nullopt, data()}; }

  // Creates the missing parent folders and replaces what the file held. Binary mode matters
  // because some texts begin with byte-order marks or depend on their exact line ends.
  void write(const fs::path& path, std::string_view text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void agent(const std::string& relative, std::string_view text) const { write(profile() / relative, text); }
  void config(std::string_view text) const { write(data() / "mcp.json", text); }
  // Gives the same "(missing)" text when the file does not exist and when it can't be read.
  // Comparing two calls therefore works even where a folder stands in place of the file.
  std::string config_text() const {
    auto text = read_file(data() / "mcp.json");
    return text ? *text : "(missing)";
  }
};

// Each call gives a new, empty store. A test that wants to see what an apply stored must keep the
// object it passed in.
settings::Credentials memory_credentials() {
  return settings::Credentials(std::shared_ptr<platform::CredentialStore>(platform::make_memory_credential_store()));
}

// Looks under the "mcp-env-" prefix that the import stores with. A failed read and an absent
// secret both come back as nothing, so a check for nothing does not tell them apart.
std::optional<std::string> stored(const settings::Credentials& credentials, const std::string& name) {
  auto value = settings::read_split_secret(credentials, "mcp-env-" + name);
  return value ? *value : std::nullopt;
}

// What a test compares: the key, the entry, the target, the secrets and the reason.
OrderedJson summary(const std::vector<ImportCandidate>& candidates) {
  // Candidates go into an array in the order the scan found them, so the expected texts pin that
  // order too.
  OrderedJson out = OrderedJson::array();
  for (const auto& c : candidates) {
    OrderedJson secrets = OrderedJson::array();
    // Puts the secret values into the comparison. The preview rows leave them out, so the scan is
    // where a test can see which value belongs to which name.
    for (const auto& [name, value] : c.secrets) secrets.push_back({name, value});
    out.push_back({{"key", c.key()},
                   {"target", c.target},
                   {"config", c.config},
                   {"secretKeys", c.secret_keys},
                   {"secrets", secrets},
                   {"blocked", c.blocked ? OrderedJson(*c.blocked) : OrderedJson(nullptr)}});
  }
  return out;
}

constexpr std::string_view kClaude = R"({
  "numStartups": 12,
  "mcpServers": {
    "linear": {"type": "http", "url": "https://mcp.linear.app/mcp",
               "headers": {"Authorization": "Bearer lin-123", "X-Team": "op://vault/team/id", "X-N": 7}}
  },
  "projects": {
    "/home/u/app": {"allowedTools": [], "mcpServers": {"linear": {"type": "sse", "url": "https://mcp.linear.app/sse"}}},
    "/home/u/web": {"mcpServers": {"files": {"type": "stdio", "command": "npx",
        "args": ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"],
        "env": {"API_KEY": "k-1", "HOME_DIR": "${HOME}", "OP": "op://vault/item/field", "N": 3}}}},
    "/home/u/none": {"mcpServers": []}
  }
})";

// Starts with two byte-order marks, both of which have to go before the text parses as JSON. The
// last two servers are switched off in the two ways the scan knows, disabled true and enabled
// false, and neither becomes a candidate.
constexpr std::string_view kCursor =
    "\xEF\xBB\xBF\xEF\xBB\xBF"
    R"({"mcpServers": {
  "ctx": {"url": "https://ctx.example.com/mcp"},
  "gh": {"command": "docker", "args": ["run", "-i", "--rm", "ghcr.io/github/github-mcp-server"],
         "env": {"GITHUB_PERSONAL_ACCESS_TOKEN": "ghp_cursor"}},
  "old": {"command": "node", "disabled": true},
  "off": {"command": "node", "enabled": false}
}})";

// Valid TOML, so the regular parser reads it. In the server named mixed, one number in args drops
// the whole list and one in env drops the whole table, leaving just the command. This is stricter
// than the JSON files, where only the number itself is dropped. The name "docs site" has to become
// docs-site, and the table under profiles must not be taken for a server.
constexpr std::string_view kCodex = R"(# Codex settings
model = "o3"

[mcp_servers.github]
command = "npx"
args = ["-y", "@modelcontextprotocol/server-github"]
startup_timeout_sec = 20

[mcp_servers.github.env]
GITHUB_TOKEN = "ghp_codex"

[mcp_servers."docs site"]
url = 'https://docs.example.com/mcp'
http_headers = { "X-Key" = "k\"q\\n" }

[mcp_servers.paused]
command = "uvx"
args = [
  "mcp-server-time",
  "--local-timezone=UTC",
]
enabled = false

[mcp_servers.mixed]
command = "srv"
args = ["a", 1]
env = { A = "x", B = 2 }

[profiles.fast]
command = "not-a-server"
)";

// Not TOML (a bare word as a value, a table given twice): read a line at a time.
constexpr std::string_view kBrokenCodex = R"(model = o3
[mcp_servers.github]
command = "npx"
args = ["-y", "server-github"]  # inline comment
startup_timeout_sec = 20
cwd = "unclosed

[mcp_servers.github.env]
GITHUB_TOKEN = "ghp_\\x\"y"

[[mcp_servers.listed]]
command = "not-read"

[mcp_servers."docs site"]
url = 'https://docs.example.com/mcp'
http_headers = { "X-Key" = "k1" }

[mcp_servers.paused]
command = "uvx"
args = [
  "mcp-server-time", # the tool
  "--local-timezone=UTC",
]
enabled = false

[mcp_servers.mixed]
command = "srv"
args = ["a", 1]
env = { A = "x", B = 2 }

[mcp_servers.github]
[profiles.fast]
command = "not-a-server"
)";

// The command is a list here: its first element becomes the command and the rest the args. The
// value ${DB_TOKEN} is stored as a literal secret under LOCAL_DB_TOKEN_REF, whereas the same form
// in a Claude file is kept as a reference.
constexpr std::string_view kOpenCode = R"({
  "$schema": "https://opencode.ai/config.json",
  "mcp": {
    "sentry": {"type": "remote", "url": "https://mcp.sentry.dev/mcp", "headers": {"Authorization": "Bearer s-1"},
               "enabled": true},
    "local-db": {"type": "local", "command": ["bunx", "db-mcp", "--ro"],
                 "environment": {"DB_URL": "postgres://u:p@h/db", "TOKEN_REF": "${DB_TOKEN}", "N": 1}},
    "off": {"type": "local", "command": ["x"], "enabled": false}
  }
})";

// Compares complete candidates, secret values included, so a change in what one agent's reader
// keeps or drops shows up as a difference in its row.
TEST(McpImportScan, ReadsEachAgentsFileInItsOwnForm) {
  struct Case {
    std::string label;
    std::string file;  // under the profile folder
    std::string_view text;
    std::string expected;
  };
  // The type sse comes out as http in the Claude rows. In the line-by-line rows the last of a
  // repeated key wins, so "again" replaces "node" and ["y"] replaces ["x"]. In the long broken
  // file the unclosed cwd and the double-bracket table are skipped, and the second, empty github
  // header does not clear what the first one gave. The switch of paused is kept as false.
  const std::vector<Case> cases = {
      {"Claude Code: global, two projects, a literal bearer and env literals", ".claude.json", kClaude,
       R"([
        {"key": "claude:global:linear", "target": "https://mcp.linear.app/mcp",
         "config": {"type": "http", "url": "https://mcp.linear.app/mcp",
                    "headers": {"Authorization": "${LINEAR_AUTHORIZATION}", "X-Team": "op://vault/team/id"}},
         "secretKeys": ["LINEAR_AUTHORIZATION"], "secrets": [["LINEAR_AUTHORIZATION", "Bearer lin-123"]], "blocked": null},
        {"key": "claude:/home/u/app:linear", "target": "https://mcp.linear.app/sse",
         "config": {"type": "http", "url": "https://mcp.linear.app/sse"},
         "secretKeys": [], "secrets": [], "blocked": null},
        {"key": "claude:/home/u/web:files", "target": "npx -y @modelcontextprotocol/server-filesystem /tmp",
         "config": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"],
                    "env": {"API_KEY": "${FILES_API_KEY}", "HOME_DIR": "${HOME}", "OP": "op://vault/item/field"}},
         "secretKeys": ["FILES_API_KEY"], "secrets": [["FILES_API_KEY", "k-1"]], "blocked": null}
       ])"},
      {"Cursor: byte-order marks, switched-off servers left out", ".cursor/mcp.json", kCursor,
       R"([
        {"key": "cursor:global:ctx", "target": "https://ctx.example.com/mcp",
         "config": {"type": "http", "url": "https://ctx.example.com/mcp"},
         "secretKeys": [], "secrets": [], "blocked": null},
        {"key": "cursor:global:gh", "target": "docker run -i --rm ghcr.io/github/github-mcp-server",
         "config": {"command": "docker", "args": ["run", "-i", "--rm", "ghcr.io/github/github-mcp-server"],
                    "env": {"GITHUB_PERSONAL_ACCESS_TOKEN": "${GH_GITHUB_PERSONAL_ACCESS_TOKEN}"}},
         "secretKeys": ["GH_GITHUB_PERSONAL_ACCESS_TOKEN"],
         "secrets": [["GH_GITHUB_PERSONAL_ACCESS_TOKEN", "ghp_cursor"]], "blocked": null}
       ])"},
      {"Codex: sub-tables, quoted names, multi-line arrays, the switch kept", ".codex/config.toml", kCodex,
       R"([
        {"key": "codex:global:github", "target": "npx -y @modelcontextprotocol/server-github",
         "config": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-github"],
                    "env": {"GITHUB_TOKEN": "${GITHUB_GITHUB_TOKEN}"}},
         "secretKeys": ["GITHUB_GITHUB_TOKEN"], "secrets": [["GITHUB_GITHUB_TOKEN", "ghp_codex"]], "blocked": null},
        {"key": "codex:global:docs-site", "target": "https://docs.example.com/mcp",
         "config": {"type": "http", "url": "https://docs.example.com/mcp", "headers": {"X-Key": "${DOCS_SITE_X_KEY}"}},
         "secretKeys": ["DOCS_SITE_X_KEY"], "secrets": [["DOCS_SITE_X_KEY", "k\"q\\n"]], "blocked": null},
        {"key": "codex:global:paused", "target": "uvx mcp-server-time --local-timezone=UTC",
         "config": {"enabled": false, "command": "uvx", "args": ["mcp-server-time", "--local-timezone=UTC"]},
         "secretKeys": [], "secrets": [], "blocked": null},
        {"key": "codex:global:mixed", "target": "srv", "config": {"command": "srv"},
         "secretKeys": [], "secrets": [], "blocked": null}
       ])"},
      {"OpenCode: command lists and every environment string a secret", ".config/opencode/opencode.json", kOpenCode,
       R"([
        {"key": "opencode:global:sentry", "target": "https://mcp.sentry.dev/mcp",
         "config": {"type": "http", "url": "https://mcp.sentry.dev/mcp", "headers": {"Authorization": "${SENTRY_AUTHORIZATION}"}},
         "secretKeys": ["SENTRY_AUTHORIZATION"], "secrets": [["SENTRY_AUTHORIZATION", "Bearer s-1"]], "blocked": null},
        {"key": "opencode:global:local-db", "target": "bunx db-mcp --ro",
         "config": {"command": "bunx", "args": ["db-mcp", "--ro"],
                    "env": {"DB_URL": "${LOCAL_DB_DB_URL}", "TOKEN_REF": "${LOCAL_DB_TOKEN_REF}"}},
         "secretKeys": ["LOCAL_DB_DB_URL", "LOCAL_DB_TOKEN_REF"],
         "secrets": [["LOCAL_DB_DB_URL", "postgres://u:p@h/db"], ["LOCAL_DB_TOKEN_REF", "${DB_TOKEN}"]], "blocked": null}
       ])"},
      {"unreadable JSON", ".claude.json", R"({"mcpServers": {"a": {"command": "node"}})", "[]"},
      {"servers member not an object", ".cursor/mcp.json", R"({"mcpServers": [{"command": "node"}]})", "[]"},
      {"not TOML: a key given twice, read line by line", ".codex/config.toml",
       "[mcp_servers.a]\ncommand = \"node\"\ncommand = \"again\"\n",
       R"([{"key": "codex:global:a", "target": "again", "config": {"command": "again"},
            "secretKeys": [], "secrets": [], "blocked": null}])"},
      {"not TOML: lines and keys trimmed of Unicode white space", ".codex/config.toml",
       "\u3000[mcp_servers.a]\n\u00a0command\u2003= \"node\"\u00a0\nargs = [\"x\"]\nargs = [\"y\"]\n",
       R"([{"key": "codex:global:a", "target": "node y", "config": {"command": "node", "args": ["y"]},
            "secretKeys": [], "secrets": [], "blocked": null}])"},
      {"not TOML: the lines that are understood are taken", ".codex/config.toml", kBrokenCodex,
       R"([
        {"key": "codex:global:github", "target": "npx -y server-github",
         "config": {"command": "npx", "args": ["-y", "server-github"], "env": {"GITHUB_TOKEN": "${GITHUB_GITHUB_TOKEN}"}},
         "secretKeys": ["GITHUB_GITHUB_TOKEN"], "secrets": [["GITHUB_GITHUB_TOKEN", "ghp_\\x\"y"]], "blocked": null},
        {"key": "codex:global:docs-site", "target": "https://docs.example.com/mcp",
         "config": {"type": "http", "url": "https://docs.example.com/mcp", "headers": {"X-Key": "${DOCS_SITE_X_KEY}"}},
         "secretKeys": ["DOCS_SITE_X_KEY"], "secrets": [["DOCS_SITE_X_KEY", "k1"]], "blocked": null},
        {"key": "codex:global:paused", "target": "uvx mcp-server-time --local-timezone=UTC",
         "config": {"enabled": false, "command": "uvx", "args": ["mcp-server-time", "--local-timezone=UTC"]},
         "secretKeys": [], "secrets": [], "blocked": null},
        {"key": "codex:global:mixed", "target": "srv", "config": {"command": "srv"},
         "secretKeys": [], "secrets": [], "blocked": null}
       ])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new home for each row, so the file of one agent can't add candidates to the next.
    Home home;
    home.agent(c.file, c.text);
    // Both sides are compared as parsed values, so the layout of the expected text is free while
    // its content is exact.
    EXPECT_EQ(summary(scan_mcp_imports(home.places())), OrderedJson::parse(c.expected));
  }
}

// The agents' files are written in the reverse of the expected order, so the result can't simply
// follow the order in which they were created.
TEST(McpImportScan, ReadsTheSourcesInOrderAndMarksExistingNames) {
  Home home;
  home.agent(".config/opencode/opencode.json", kOpenCode);
  home.agent(".codex/config.toml", "[mcp_servers.time]\ncommand = \"uvx\"\n");
  home.agent(".cursor/mcp.json", kCursor);
  home.agent(".claude.json", kClaude);
  // Has the name ctx but another URL. The name alone decides whether a candidate counts as
  // existing.
  home.config(R"({"mcpServers": {"ctx": {"url": "https://other.example.com/mcp"}}})");
  std::vector<std::string> keys, existing;
  for (const auto& c : scan_mcp_imports(home.places())) {
    keys.push_back(c.key());
    // An existing server stays in the list of keys and is only marked, so the user still sees it.
    if (c.exists) existing.push_back(c.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"claude:global:linear", "claude:/home/u/app:linear",
                                            "claude:/home/u/web:files", "cursor:global:ctx", "cursor:global:gh",
                                            "codex:global:time", "opencode:global:sentry", "opencode:global:local-db"}));
  EXPECT_EQ(existing, std::vector<std::string>{"cursor:global:ctx"});
}

// Each file holds a server named after its place, so the keys tell which of the files was read.
TEST(McpImportScan, FindsTheProfileAndCodexHomeFromTheEnvironment) {
  Home home;
  home.agent(".claude.json", R"({"mcpServers": {"from-profile": {"command": "node"}}})");
  home.agent(".codex/config.toml", "[mcp_servers.in-dot-codex]\ncommand = \"node\"\n");
  home.write(home.dir.path() / "codex-home" / "config.toml", "[mcp_servers.in-codex-home]\ncommand = \"node\"\n");
  // Scans with the places it is given and does not look at the environment itself.
  auto keys = [](const ImportPlaces& places) {
    std::vector<std::string> out;
    for (const auto& c : scan_mcp_imports(places)) out.push_back(c.key());
    return out;
  };
  {
    // The variables are set until the end of the block. USERPROFILE is unset here, so HOME
    // supplies the profile, and CODEX_HOME takes the place of the .codex folder under it.
    test::ScopedEnv profile("USERPROFILE", std::nullopt), fallback("HOME", home.profile().string()),
        codex("CODEX_HOME", (home.dir.path() / "codex-home").string());
    const auto places = import_places_from_environment();
    EXPECT_EQ(places.profile, home.profile());
    // The server in .codex is missing from the list: the two Codex folders are alternatives and
    // are not both read.
    EXPECT_EQ(keys(places), (std::vector<std::string>{"claude:global:from-profile", "codex:global:in-codex-home"}));
  }
  {
    // USERPROFILE goes before HOME, which points to a folder that does not exist and would give
    // nothing. An empty CODEX_HOME counts as not set, so .codex is read again.
    test::ScopedEnv profile("USERPROFILE", home.profile().string()), other("HOME", "/nonexistent-qv-home"),
        codex("CODEX_HOME", "");
    EXPECT_EQ(keys(import_places_from_environment()),
              (std::vector<std::string>{"claude:global:from-profile", "codex:global:in-dot-codex"}));
  }
  {
    // No profile at all: nothing is read, not even CODEX_HOME.
    test::ScopedEnv profile("USERPROFILE", ""), fallback("HOME", std::nullopt),
        codex("CODEX_HOME", (home.dir.path() / "codex-home").string());
    // An empty USERPROFILE with no HOME leaves no profile. The Codex file exists at the path
    // CODEX_HOME names, which makes the empty result meaningful.
    const auto places = import_places_from_environment();
    EXPECT_FALSE(places.profile);
    EXPECT_TRUE(keys(places).empty());
    // Having no profile is not a failure: the preview succeeds with an empty list.
    EXPECT_EQ(mcp_import_preview("settings", places)->dump(), "[]");
  }
}

// Characters outside the rule turn into hyphens, and hyphens at either end are removed, so "my
// server!" gives my-server and "café" gives caf. The ö in "Wörk" takes two bytes in UTF-8 but
// leaves a single hyphen. Names longer than 64 are cut to 64, the limit the parser sets.
TEST(McpImportScan, NameRuleKeepsLettersDigitsAndUnderscores) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my server!", "my-server"}, {"--x--", "x"},       {"a.b/c_d", "a-b-c_d"},
      {"café", "caf"},             {"日本", ""},         {std::string(70, 'a'), std::string(64, 'a')},
      {"Wörk", "W-rk"},
  };
  for (const auto& [raw, name] : cases) {
    SCOPED_TRACE(raw);
    // An object with one server under the raw name, in the shape the agents' readers pass on.
    OrderedJson servers = {{raw, {{"command", "node"}}}};
    std::vector<ImportCandidate> out;
    normalize_import_server("claude", "global", servers, out);
    // A name with nothing usable still gives a candidate, so that the preview can show the reason.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, name);
    if (name.empty()) {
      // The reason replaces the name rule of mcp.json, which would otherwise complain about an
      // empty name.
      EXPECT_EQ(out[0].blocked, "The name has no usable characters.");
    }
  }
}

// A row sets up one or two agents' files and perhaps an mcp.json, then looks at a single
// candidate. Rows without a reason are the near misses: they look like a collision or a forbidden
// reference and must stay importable.
TEST(McpImportScan, BlocksWhatCannotBeImportedWithItsReason) {
  struct Case {
    std::string label;
    std::string claude;        // the servers object of .claude.json
    std::string cursor;        // the servers object of .cursor/mcp.json, or empty
    std::string config;        // mcp.json, or empty
    std::string key;           // the candidate looked at
    std::optional<std::string> blocked;
  };
  // Both GitHub rows hold ${GITHUB_TOKEN} in mcp.json. Under TOKEN it equals the name the import
  // would give that server's own value, so storing a new secret there would change what that
  // server receives. Under OTHER the derived name would be GITHUB_OTHER, so the reference means a
  // variable the user chose and does not block. In the last row both candidates derive A_K, but
  // they share the server name too, and only one of them can be added.
  const std::vector<Case> cases = {
      {"no usable name", R"({"!!!": {"command": "node"}})", "", "", "claude:global:", "The name has no usable characters."},
      {"neither command nor URL", R"({"a": {"args": ["x"]}})", "", "", "claude:global:a", "Neither a command nor a URL."},
      {"settings not an object", R"({"a": "node"})", "", "", "claude:global:a", "Neither a command nor a URL."},
      {"a header from the environment", R"({"a": {"url": "https://a.example.com/mcp", "headers": {"X-Plain": "lit", "X-Key": "${MY_KEY}", "X-B": "${B}"}}})",
       "", "", "claude:global:a",
       "Header X-Key would send ${MY_KEY} from this computer's environment to https://a.example.com/mcp. Add it to "
       "mcp.json by hand if that is intended."},
      {"the same reference in a local env is kept", R"({"a": {"command": "node", "env": {"K": "${MY_KEY}"}}})", "", "",
       "claude:global:a", std::nullopt},
      {"a shell", R"({"sh": {"command": "bash", "args": ["-c", "npx x"]}})", "", "", "claude:global:sh",
       "MCP server sh: configure a server executable directly, without a shell."},
      {"a URL with credentials", R"({"c": {"url": "https://u:p@a.example.com/mcp"}})", "", "", "claude:global:c",
       "MCP server c: use an http/https URL without embedded credentials."},
      {"two keys of one server meet in one secret name", R"({"s": {"command": "node", "env": {"A-B": "1", "A_B": "2"}}})",
       "", "", "claude:global:s", "Two of its values would share the secret name S_A_B."},
      {"a server of mcp.json reads that secret name", R"({"github": {"command": "node", "env": {"TOKEN": "ghp_1"}}})", "",
       R"({"mcpServers": {"GitHub": {"command": "node", "env": {"TOKEN": "${GITHUB_TOKEN}"}}}})", "claude:global:github",
       "The secret name GITHUB_TOKEN is already used by MCP server GitHub in mcp.json."},
      {"a server of mcp.json with its own variable is no collision", R"({"github": {"command": "node", "env": {"TOKEN": "ghp_1"}}})",
       "", R"({"mcpServers": {"GitHub": {"command": "node", "env": {"OTHER": "${GITHUB_TOKEN}"}}}})",
       "claude:global:github", std::nullopt},
      {"an earlier candidate of another name", R"({"a-b": {"command": "node", "env": {"K": "1"}}})",
       R"({"a_b": {"command": "node", "env": {"K": "2"}}})", "", "cursor:global:a_b",
       "The secret name A_B_K is already used by claude:global:a-b in this import."},
      {"an earlier candidate of the same name leaves it to the name", R"({"a": {"command": "node", "env": {"K": "1"}}})",
       R"({"a": {"command": "node", "env": {"K": "2"}}})", "", "cursor:global:a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Home home;
    // The servers object is pasted in as text, so each row controls exactly what the agent's file
    // says, down to a server that is a plain string.
    home.agent(".claude.json", R"({"mcpServers": )" + c.claude + "}");
    if (!c.cursor.empty()) home.agent(".cursor/mcp.json", R"({"mcpServers": )" + c.cursor + "}");
    if (!c.config.empty()) home.config(c.config);
    // Goes through the preview, not the scan, so the reasons are checked as a window receives
    // them. The workspace window is accepted here as settings is elsewhere.
    auto rows = mcp_import_preview("workspace", home.places());
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    // Points into the rows of this iteration, which outlive it. It stays null when no row matches.
    const OrderedJson* row = nullptr;
    for (const auto& r : *rows)
      if (r["source"].get<std::string>() + ":" + r["scope"].get<std::string>() + ":" + r["name"].get<std::string>() ==
          c.key)
        row = &r;
    // Must be an assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_NE(row, nullptr) << rows->dump();
    // A row without a reason requires an explicit null, so a candidate blocked for some other
    // cause fails as well.
    EXPECT_EQ((*row)["blocked"], c.blocked ? OrderedJson(*c.blocked) : OrderedJson(nullptr));
  }
}

// The answer names the secrets so that the user knows what will be stored, but their values must
// not reach the window.
TEST(McpImportPreview, AnswersTheRowsWithoutSecretValues) {
  Home home;
  home.agent(".claude.json", kClaude);
  // Only the name files is taken, so the exists mark has to be true in that one row even though it
  // comes from a project scope.
  home.config(R"({"mcpServers": {"files": {"command": "node"}}})");
  // The window is checked although the files are in place, so the refusal can't come from having
  // nothing to show.
  EXPECT_EQ(mcp_import_preview("island", home.places()).error().message, "Only Settings can import MCP servers.");
  auto rows = mcp_import_preview("settings", home.places());
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // Compares the text as sent, which also fixes the member order and shows that no further member,
  // such as the secrets, is included.
  EXPECT_EQ(rows->dump(),
            R"([{"source":"claude","scope":"global","name":"linear","target":"https://mcp.linear.app/mcp","secretKeys":["LINEAR_AUTHORIZATION"],"exists":false,"blocked":null},)"
            R"({"source":"claude","scope":"/home/u/app","name":"linear","target":"https://mcp.linear.app/sse","secretKeys":[],"exists":false,"blocked":null},)"
            R"({"source":"claude","scope":"/home/u/web","name":"files","target":"npx -y @modelcontextprotocol/server-filesystem /tmp","secretKeys":["FILES_API_KEY"],"exists":true,"blocked":null}])");
  EXPECT_EQ(rows->dump().find("lin-123"), std::string::npos);
}

// ---- apply ----

struct Applied {
  // The answer of the apply itself: the names added, or the error.
  Result<std::vector<std::string>> names;
  // The text of mcp.json after the apply, or "(missing)" if there is none.
  std::string config;
};

// Runs the apply as the settings window, then reads the file. The file is read after a failure
// too, so a test can show that a refused apply changed nothing.
Applied apply_chosen(const Home& home, const std::vector<std::string>& chosen, const settings::Credentials& credentials) {
  auto names = mcp_import_apply("settings", chosen, home.places(), credentials);
  return {std::move(names), home.config_text()};
}

TEST(McpImportApply, AddsTheChosenServersAndStoresTheirSecrets) {
  Home home;
  home.agent(".claude.json", kClaude);
  // The members note and z do not belong to the import. They stand on both sides of the servers,
  // so losing or moving them would show in the text.
  home.config(R"({"note": "kept", "mcpServers": {"old": {"command": "node"}}, "z": [1]})");
  auto credentials = memory_credentials();
  // The chosen order differs from the order of the scan, where linear comes first. The list also
  // holds a second linear from a project and a key that matches no candidate.
  auto applied = apply_chosen(
      home, {"claude:/home/u/web:files", "claude:global:linear", "claude:/home/u/app:linear", "claude:nowhere:x"},
      credentials);
  ASSERT_TRUE(applied.names.ok()) << applied.names.error().message;
  // The names follow the order of the choice, and so do the servers in the file. The project's
  // linear is passed over because the first linear took the name within this same apply, and the
  // unknown key is ignored.
  EXPECT_EQ(*applied.names, (std::vector<std::string>{"files", "linear"}));  // the second linear: name taken
  // The file is written out again with two-space indentation. The server that was there keeps its
  // place and the new ones follow it.
  EXPECT_EQ(applied.config, R"({
  "note": "kept",
  "mcpServers": {
    "old": {
      "command": "node"
    },
    "files": {
      "command": "npx",
      "args": [
        "-y",
        "@modelcontextprotocol/server-filesystem",
        "/tmp"
      ],
      "env": {
        "API_KEY": "${FILES_API_KEY}",
        "HOME_DIR": "${HOME}",
        "OP": "op://vault/item/field"
      }
    },
    "linear": {
      "type": "http",
      "url": "https://mcp.linear.app/mcp",
      "headers": {
        "Authorization": "${LINEAR_AUTHORIZATION}",
        "X-Team": "op://vault/team/id"
      }
    }
  },
  "z": [
    1
  ]
}
)");
  // The stored values are the agents' literals, with "Bearer " still in front, since the reference
  // stands for the complete header value.
  EXPECT_EQ(stored(credentials, "FILES_API_KEY"), "k-1");
  EXPECT_EQ(stored(credentials, "LINEAR_AUTHORIZATION"), "Bearer lin-123");

  // A connection finds the secret through its reference, as the settings' status check does.
  ProbeEnvironment environment;
  // Reads from the same store the apply wrote to, so the lookup depends on both sides using the
  // same name.
  environment.secrets = stored_probe_secrets(credentials, nullptr);
  // A reference that is not found shows up as "?" in the failure message instead of ending the
  // test with an exception.
  EXPECT_EQ(resolve_env_reference("${LINEAR_AUTHORIZATION}", "linear", "Authorization", environment).value_or("?"),
            "Bearer lin-123");

  // A second apply of the same keys finds the names taken.
  auto again = apply_chosen(home, {"claude:global:linear"}, credentials);
  EXPECT_TRUE(again.names.ok() && again.names->empty());
  // The file is already in the written layout, so this checks that the content stayed the same. It
  // does not tell whether the file was written again.
  EXPECT_EQ(again.config, applied.config);
}

// Each of the two servers has a literal that would become a secret. Being passed over must keep
// the secret out of the store as well as the server out of the file.
TEST(McpImportApply, OnlyBlockedOrExistingKeysChangeNothing) {
  Home home;
  home.agent(".claude.json", R"({"mcpServers": {"sh": {"command": "bash", "env": {"T": "t-1"}}, "kept": {"command": "node", "env": {"T": "t-2"}}}})");
  // Written without line breaks on purpose. An apply that saved the file although nothing was
  // added would change its layout, and the comparison below would catch it.
  const std::string original = R"({"mcpServers": {"kept": {"command": "node"}}})";
  home.config(original);
  auto credentials = memory_credentials();
  auto applied = apply_chosen(home, {"claude:global:sh", "claude:global:kept"}, credentials);
  ASSERT_TRUE(applied.names.ok()) << applied.names.error().message;
  // Choosing nothing importable is a success with an empty list, not an error.
  EXPECT_TRUE(applied.names->empty());
  EXPECT_EQ(applied.config, original);
  // These are the names the two literals would have been stored under, made from the server and
  // the key T.
  EXPECT_EQ(stored(credentials, "SH_T"), std::nullopt);
  EXPECT_EQ(stored(credentials, "KEPT_T"), std::nullopt);
}

// The preview does not fix what will be imported. The apply takes keys alone and reads the agents'
// files for itself.
TEST(McpImportApply, ScansAgainAndImportsTheServersAsTheyNowStand) {
  Home home;
  home.agent(".claude.json", R"({"mcpServers": {"a": {"command": "node", "args": ["a.js"]}, "b": {"command": "node"}, "c": {"command": "node"}}})");
  auto credentials = memory_credentials();
  ASSERT_TRUE(mcp_import_preview("settings", home.places()).ok());
  // After the preview: a's command changes and gains a secret, c vanishes, d appears.
  home.agent(".claude.json", R"({"mcpServers": {"a": {"command": "deno", "args": ["a.js"], "env": {"T": "t-9"}}, "b": {"command": "node"}, "d": {"command": "node"}}})");
  // The chosen order is a, c, d, b. The server c has vanished and is dropped without an error,
  // while d was never in a preview and is taken.
  auto names = mcp_import_apply("settings", {"claude:global:a", "claude:global:c", "claude:global:d", "claude:global:b"},
                                home.places(), credentials);
  ASSERT_TRUE(names.ok()) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "d", "b"}));
  const auto written = OrderedJson::parse(home.config_text());
  // Both the new command and the secret that appeared after the preview are there, so no part of
  // the old entry was reused.
  EXPECT_EQ(written["mcpServers"]["a"].dump(), R"({"command":"deno","args":["a.js"],"env":{"T":"${A_T}"}})");
  EXPECT_EQ(stored(credentials, "A_T"), "t-9");

  // No preview at all: the keys alone choose.
  Home fresh;
  // This home has no mcp.json either, so the apply has to start from an empty configuration and
  // create the file.
  fresh.agent(".claude.json", R"({"mcpServers": {"b": {"command": "node"}}})");
  auto unseen = mcp_import_apply("settings", {"claude:global:b"}, fresh.places(), credentials);
  ASSERT_TRUE(unseen.ok()) << unseen.error().message;
  EXPECT_EQ(*unseen, std::vector<std::string>{"b"});
  EXPECT_EQ(OrderedJson::parse(fresh.config_text())["mcpServers"].dump(), R"({"b":{"command":"node"}})");
}

// A store that refuses every write, as a locked keyring does.
class RefusingStore : public platform::CredentialStore {
 public:
  // Reads succeed and find nothing, so the refused write is the only failure the import can meet.
  Result<std::optional<std::string>> read(std::string_view) override { return std::optional<std::string>(); }
  Result<void> write(std::string_view, std::string_view) override { return fail("The keyring is locked."); }
  // Removal succeeds, so clearing up after the failed write can't replace the message the test
  // expects.
  Result<void> remove(std::string_view) override { return ok(); }
};

// The cases break the apply at different stages: reading mcp.json, parsing it, validating the
// combined text and storing the secret. At each of them the file must stay as it was and the
// store's or parser's own sentence must be passed on.
TEST(McpImportApply, FailuresAnswerTheirSentenceAndLeaveMcpJsonAlone) {
  // Twenty servers, s0 to s19, are just within the limit. The file is valid by itself, and only
  // the server being imported makes it 21.
  const std::string twenty = [] {
    std::string servers;
    for (int i = 0; i < 20; ++i) servers += (i ? "," : "") + std::string("\"s") + std::to_string(i) + "\": {\"command\": \"node\"}";
    return R"({"mcpServers": {)" + servers + "}}";
  }();
  // One failing setup and the sentence it must produce. The secret is placed in the chosen
  // server's env under K.
  struct Case {
    std::string label;
    std::optional<std::string> config;  // mcp.json's text; none: a folder stands there
    std::string secret;                 // the literal of the chosen server's env
    bool refusing_store = false;
    std::string error;
    bool prefix = false;
  };
  // The largest secret has 64,001 characters. The mcp.json it goes with is valid, so the failure
  // can come only from the size of the secret.
  const std::vector<Case> cases = {
      {"unreadable mcp.json", std::nullopt, "v", false, "Could not read mcp.json: ", true},
      {"mcp.json not JSON", "{\"mcpServers\": ", "v", false, "Invalid mcp.json: ", true},
      {"no mcpServers object", R"({"servers": {}})", "v", false, "mcp.json needs an mcpServers object."},
      {"the combined file fails validation", twenty, "v", false, "Configure at most 20 MCP servers."},
      {"the store refuses", R"({"mcpServers": {}})", "v", true, "The keyring is locked."},
      {"a secret too large to store", R"({"mcpServers": {}})", std::string(64'001, 's'), false,
       "The credential is too large to store."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Home home;
    home.agent(".claude.json", R"({"mcpServers": {"new": {"command": "node", "env": {"K": ")" + c.secret + R"("}}}})");
    // A folder with the file's name can't be read as a file, yet it is not missing either. A
    // missing file would count as an empty configuration and the import would succeed.
    if (c.config) home.config(*c.config);
    else fs::create_directories(home.data() / "mcp.json");
    // For the folder case this is "(missing)", and it has to be the same after the apply.
    const std::string before = home.config_text();
    // A new store for each case, so a secret found afterwards can only come from this apply.
    auto credentials = c.refusing_store ? settings::Credentials(std::make_shared<RefusingStore>()) : memory_credentials();
    auto applied = apply_chosen(home, {"claude:global:new"}, credentials);
    ASSERT_FALSE(applied.names.ok());
    if (c.prefix) {
      EXPECT_TRUE(applied.names.error().message.starts_with(c.error)) << applied.names.error().message;
    } else {
      EXPECT_EQ(applied.names.error().message, c.error);
    }
    EXPECT_EQ(home.config_text(), before);
    // The refusing store answers each read with nothing, so the check would prove nothing there.
    // With the memory store it shows that a failed import leaves no secret without a server.
    if (!c.refusing_store) {
      EXPECT_EQ(stored(credentials, "NEW_K"), std::nullopt);
    }
  }
}

// The server is importable, so the window name is the only reason for the refusal. The empty name
// is included because an unknown window must be refused as well.
TEST(McpImportApply, RefusesOtherWindows) {
  Home home;
  home.agent(".claude.json", R"({"mcpServers": {"b": {"command": "node"}}})");
  for (const char* window : {"island", "transcript", "secure-login", ""}) {
    SCOPED_TRACE(window);
    auto names = mcp_import_apply(window, {"claude:global:b"}, home.places(), memory_credentials());
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().message, "Only Settings can import MCP servers.");
  }
  // No configuration was created, so the refusal came before the first write.
  EXPECT_EQ(home.config_text(), "(missing)");
}

// Checks with a real keyring what the memory store can't show: that a long value comes back whole
// through the service.
TEST(McpImportApply, StoresALargeSecretInTheRealSecretService) {
  QV_REQUIRE_TEST_KEYRING();
  auto opened = platform::open_secret_service_store(std::chrono::seconds(10));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const settings::Credentials credentials(std::shared_ptr<platform::CredentialStore>(std::move(opened).value()));
  // The random part keeps the secret name apart from those of other runs, since the keyring may
  // outlive this process.
  const std::string server = "imp" + random_hex(6);
  const std::string token(3000, 't');
  Home home;
  home.agent(".cursor/mcp.json", R"({"mcpServers": {")" + server + R"(": {"url": "https://a.example.com/mcp", "headers": {"Authorization": ")" + token + R"("}}}})");
  auto applied = apply_chosen(home, {"cursor:global:" + server}, credentials);
  ASSERT_TRUE(applied.names.ok()) << applied.names.error().message;
  // Computes the name with the function the import's names follow, so the random server name does
  // not have to be spelled out in capitals here.
  const std::string name = mcp_env_secret_name(server, "Authorization");
  EXPECT_EQ(applied.config.find(token), std::string::npos);
  ProbeEnvironment environment;
  environment.secrets = stored_probe_secrets(credentials, nullptr);
  // Reads the value back through the reference, the way a connection would, and compares all 3000
  // characters.
  EXPECT_EQ(resolve_env_reference("${" + name + "}", server, "Authorization", environment).value_or("?"), token);
  // The keyring keeps what is stored in it, so the secret is removed here, under the same prefixed
  // name it was stored with.
  EXPECT_TRUE(settings::remove_split_secret(credentials, "mcp-env-" + name).ok());
}

}  // namespace
}  // namespace qv::mcp
