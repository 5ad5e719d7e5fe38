// The access check before every MCP call: a session opened at the start of a turn is refused
// once the companion lost the connection or server, a saved connection changed or got new
// credentials, or the server's entry of mcp.json was edited, disabled or removed; rewriting
// the same entry in another key order keeps it usable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/companions/companions.h"
#include "app/connectors/connectors.h"
#include "app/connectors/connectors_db.h"
#include "app/connectors/mcp_access.h"
#include "app/connectors/mcp_check.h"
#include "app/connectors/mcp_settings.h"
#include "app/core/random.h"
#include "app/settings/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/connectors/entries.h"

namespace qv::connectors {
namespace {

// Several cases edit this text by searching for exact pieces of it, such as "/srv" followed by a
// quote and bracket for the last argument. If a piece is no longer found, replace() throws and the
// case fails instead of testing an unedited file.
const char* const kConfig = R"({"mcpServers": {
  "files": {"command": "files-server", "args": ["--root", "/srv"], "env": {"A": "${A}", "B": "${B}"},
            "cwd": "/srv"},
  "other": {"url": "https://mcp.example.com/mcp"}}})";
// The same servers, every object written in another key order.
const char* const kConfigReordered = R"({"mcpServers": {
  "other": {"url": "https://mcp.example.com/mcp"},
  "files": {"cwd": "/srv", "env": {"B": "${B}", "A": "${A}"}, "args": ["--root", "/srv"],
            "command": "files-server"}}})";

// One companion with access to both kinds of connector: "files" from mcp.json and a saved
// connection. Tests open a session first, then change the files or rows behind it and check that
// same session again.
struct Access {
  qv::test::TempAppDirs dirs;
  companions::CompanionsStore store;
  companions::Companion companion;
  ApiConnection saved;

  // The check under settings.json as it is now.
  Result<void> check(const std::optional<std::string>& companion_id, const McpSession& session) const {
    return check_companion_mcp_access(companion_id, session, store, settings::load_settings());
  }

  // The data folder has to exist before mcp.json can be written into it, and the connection needs
  // its id before the companion can refer to it.
  Access() {
    std::filesystem::create_directories(dirs.data());
    write_config(kConfig);
    saved.id = random_hex(16);
    saved.name = "Tracker";
    saved.kind = "mcp";
    saved.endpoint = "https://tracker.example.com/mcp";
    saved.enabled = true;
    saved.document = OrderedJson::object();
    EXPECT_TRUE(write_connection_row(saved).ok());
    companion = test::mira();
    companion.mcp_tools = true;
    // The prefix tells the two kinds apart: "api:" with the id of a saved connection, "mcp:" with
    // the name of a server in mcp.json.
    companion.connector_ids = {"api:" + saved.id, "mcp:files"};
    save();
  }
  // Takes back the stored form of the companion, so that a second save, as in drop(), starts from
  // what the store holds.
  void save() {
    auto stored = companions::save_companion(store, companion, companions::CompanionSettings{});
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    companion = std::move(stored).value();
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next check reads it.
  void write_config(std::string_view text) { std::ofstream(dirs.data() / "mcp.json") << text; }
  void drop(const std::string& entry) {
    std::erase(companion.connector_ids, entry);
    save();
  }

  // The sessions as a turn opens them: the server's settings as read then, the connection's
  // copy with its credential generation.
  McpSession config_session() const {
    // `connection` stays null, which marks a server of mcp.json. The settings come from the
    // constant text and not from the file, so rewriting the file leaves the session as it was
    // opened.
    McpSession s;
    s.name = "files";
    s.config = mcp::parse_mcp_config(kConfig).value().at("files");
    return s;
  }
  // The session owns a separate copy of the connection, so later edits of `saved` cannot reach it
  // and show up as a difference. The generation is read now; a credential change after this point
  // makes it out of date.
  McpSession connection_session() const {
    McpSession s;
    s.name = saved.name;
    s.config = check_mcp_settings(saved).value();
    s.connection = std::make_shared<const ApiConnection>(saved);
    s.generation = connection_save_guard(saved.id).value();
    return s;
  }
};

// For a server of mcp.json the refusal tells an edited entry from lost access. For a saved
// connection those two share one sentence, and only changed credentials have their own.
constexpr std::string_view kServerChanged =
    "This connector changed, is disabled or was removed. Start a new turn. No action was taken.";
constexpr std::string_view kServerRevoked = "This companion no longer has access to the connector. No action was taken.";
constexpr std::string_view kConnectionChanged =
    "This companion's MCP connection changed or access was revoked. Start a new turn. No action was taken.";
constexpr std::string_view kCredentialsChanged =
    "MCP credentials changed or OAuth was disconnected. Start a new turn. No action was taken.";

// Each case opens a session, proves it is allowed, makes one change and checks again. The rows
// with an empty refusal matter too: key order and edits to another server must not end a running
// session.
TEST(McpAccess, EveryCallRechecksTheCompanionAndTheServer) {
  struct Case {
    std::string why;
    bool saved_connection;
    std::function<void(Access&)> change;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"a server of mcp.json, unchanged", false, [](Access&) {}, ""},
      {"the same file in another key order", false, [](Access& a) { a.write_config(kConfigReordered); }, ""},
      {"another server edited", false,
       [](Access& a) {
         auto text = std::string(kConfig);
         // Both host names have 15 characters, and only the entry "other" holds this one, so
         // "files" is untouched and its session stays allowed.
         text.replace(text.find("mcp.example.com"), 15, "mcp.example.org");
         a.write_config(text);
       },
       ""},
      {"only its args edited", false,
       [](Access& a) {
         auto text = std::string(kConfig);
         // The search includes the closing quote and bracket so that it finds the argument and not
         // the cwd, which is also "/srv"; only the four characters of the path are replaced.
         text.replace(text.find("/srv\"]"), 4, "/home");
         a.write_config(text);
       },
       std::string(kServerChanged)},
      {"one env value edited", false,
       [](Access& a) {
         auto text = std::string(kConfig);
         text.replace(text.find("${B}"), 4, "${C}");
         a.write_config(text);
       },
       std::string(kServerChanged)},
      {"switched off", false,
       [](Access& a) {
         auto text = std::string(kConfig);
         // A replaced length of 0 makes this an insertion in front of "command", the first key of
         // the "files" entry.
         text.replace(text.find("\"command\""), 0, "\"enabled\": false, ");
         a.write_config(text);
       },
       std::string(kServerChanged)},
      {"removed from the file", false,
       [](Access& a) { a.write_config(R"({"mcpServers": {"other": {"url": "https://mcp.example.com/mcp"}}})"); },
       std::string(kServerChanged)},
      {"mcp.json deleted", false, [](Access& a) { std::filesystem::remove(a.dirs.data() / "mcp.json"); },
       std::string(kServerChanged)},
      {"mcp.json unreadable", false, [](Access& a) { a.write_config("{"); }, "Invalid MCP JSON"},
      {"the server taken from the companion", false, [](Access& a) { a.drop("mcp:files"); },
       std::string(kServerRevoked)},
      {"the companion's MCP tools switched off", false,
       [](Access& a) {
         a.companion.mcp_tools = false;
         a.save();
       },
       std::string(kServerRevoked)},
      {"the companion deleted", false,
       [](Access& a) { ASSERT_TRUE(companions::delete_companion_rows(a.store, a.companion.id).ok()); },
       "Companion no longer exists."},
      {"a saved connection, unchanged", true, [](Access&) {}, ""},
      {"the connection renamed", true,
       [](Access& a) {
         // The name plays no part in reaching the server, yet changing it is enough: the saved row
         // must still match the session's copy.
         a.saved.name = "Renamed";
         ASSERT_TRUE(write_connection_row(a.saved).ok());
       },
       std::string(kConnectionChanged)},
      {"the connection disabled", true,
       [](Access& a) {
         a.saved.enabled = false;
         ASSERT_TRUE(write_connection_row(a.saved).ok());
       },
       std::string(kConnectionChanged)},
      {"the connection taken from the companion", true, [](Access& a) { a.drop("api:" + a.saved.id); },
       std::string(kConnectionChanged)},
      {"the connection's MCP tools switched off", true,
       [](Access& a) {
         a.companion.mcp_tools = false;
         a.save();
       },
       std::string(kConnectionChanged)},
      {"its credentials saved", true, [](Access& a) { ASSERT_TRUE(begin_credential_change(a.saved.id).ok()); },
       std::string(kCredentialsChanged)},
      {"the connection deleted", true,
       [](Access& a) {
         // The row is deleted directly in the database while the companion still lists the
         // connection, so the refusal is about the missing connection and not about lost access.
         auto db = open_connectors_db();
         ASSERT_TRUE(db.ok());
         ASSERT_TRUE(db->run("DELETE FROM connections WHERE id=?1", a.saved.id).ok());
       },
       "This connection no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // New folders, rows and ids for each case, since the changes damage or delete what the next
    // case relies on.
    Access a;
    const McpSession session = c.saved_connection ? a.connection_session() : a.config_session();
    // Without this first check a session that was never allowed would pass for one refused because
    // of the change.
    ASSERT_TRUE(a.check(a.companion.id, session).ok()) << "allowed when opened";
    c.change(a);
    auto checked = a.check(a.companion.id, session);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      // Only the beginning is compared, so a case can leave out details that follow, as the one
      // for unreadable JSON may.
      EXPECT_TRUE(checked.error().message.starts_with(c.refusal)) << checked.error().message;
    }
  }
}

// Two refusals that the table cannot express: a call without any companion, and a credential
// change that is still open while the check runs.
TEST(McpAccess, RefusalsOutsideTheSession) {
  Access a;
  EXPECT_EQ(a.check(std::nullopt, a.config_session()).error().message,
            "No companion authorized this connector.");
  // A save still running: the registry's own sentence.
  const McpSession session = a.connection_session();
  // Keeping the result in a variable keeps the change open during the check. The case table
  // discards it within the statement, so there the change is already over and the session is
  // refused for its old generation instead. The session must be opened before this line, as its
  // generation is read then.
  auto change = begin_credential_change(a.saved.id);
  ASSERT_TRUE(change.ok());
  EXPECT_EQ(a.check(a.companion.id, session).error().message,
            "This connection's credentials are changing. Start a new turn after saving finishes.");
}

// The lookup needs the exact name, case included, and returns a pointer into `servers`, not a
// copy, so the map has to outlive it.
TEST(McpAccess, ServerEntriesCompareFieldByField) {
  const auto servers = mcp::parse_mcp_config(kConfig).value();
  EXPECT_EQ(find_mcp_server(servers, "files"), &servers.at("files"));
  EXPECT_EQ(find_mcp_server(servers, "Files"), nullptr);
  EXPECT_EQ(find_mcp_server(servers, "file"), nullptr);

  McpSession session;
  session.config = servers.at("files");
  struct Case {
    std::string why;
    std::function<void(mcp::ServerConfig&)> change;
    bool unchanged;
  };
  // Each change is made to the entry alone while the session keeps the settings it was opened
  // with. Setting `enabled` to true therefore counts as a difference, because the text leaves it
  // out, and swapping two args does as well, since their order is part of the command.
  const std::vector<Case> cases = {
      {"equal", [](mcp::ServerConfig&) {}, true},
      {"enabled written on both", [](mcp::ServerConfig& e) { e.enabled = true; }, false},
      {"disabled", [](mcp::ServerConfig& e) { e.enabled = false; }, false},
      {"a type", [](mcp::ServerConfig& e) { e.type = "stdio"; }, false},
      {"another command", [](mcp::ServerConfig& e) { e.command = "files-server2"; }, false},
      {"args reordered", [](mcp::ServerConfig& e) { std::swap(e.args[0], e.args[1]); }, false},
      {"one more arg", [](mcp::ServerConfig& e) { e.args.push_back("-v"); }, false},
      {"no cwd", [](mcp::ServerConfig& e) { e.cwd.reset(); }, false},
      {"one more env name", [](mcp::ServerConfig& e) { e.env["C"] = "${C}"; }, false},
      {"a url", [](mcp::ServerConfig& e) { e.url = "https://x.example.com"; }, false},
      {"a header", [](mcp::ServerConfig& e) { e.headers["X"] = "${X}"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    mcp::ServerConfig entry = servers.at("files");
    c.change(entry);
    EXPECT_EQ(mcp_server_unchanged(entry, session), c.unchanged);
  }
  // Both sides enabled explicitly is equal again; a session of a disabled entry never matches.
  session.config.enabled = true;
  mcp::ServerConfig entry = servers.at("files");
  entry.enabled = true;
  EXPECT_TRUE(mcp_server_unchanged(entry, session));
  // The two entries are equal in every field here, so the mismatch comes from the false value
  // itself and not from the comparison.
  session.config.enabled = false;
  entry.enabled = false;
  EXPECT_FALSE(mcp_server_unchanged(entry, session));
}

}  // namespace
}  // namespace qv::connectors
