// The real quonvelli binary imports a coding agent's MCP servers over the IPC: the preview
// lists them, the apply writes mcp.json with a reference in place of the literal token,
// keeps the token in the program's credential store and announces `mcp-config-changed`;
// the server then receives the token when the settings check it.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/files.h"
#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Follows one token through the whole import: from the agent's file, past the preview and
// mcp.json, into the credential store and out again in a request header. The steps share one
// running program and one data folder, so each relies on the state the step before it left.
TEST(McpImportEndToEnd, PreviewApplyEventAndStoredSecretThroughTheRealProgram) {
  // Refuses each request with a 401. The status check therefore fails, but the request still
  // arrives with its headers, and the error it causes can be searched for the token.
  test::RawHttpServer server([](const test::RawRequest&) { return test::RawReply::text(401, "no"); });
  test::ProgramHome home;
  const auto profile = home.root.path() / "profile";
  std::filesystem::create_directories(profile);
  // The stream is a temporary, so it is closed at the end of this statement and the file is
  // complete before the program starts.
  std::ofstream(profile / ".claude.json") << Json{
      {"mcpServers",
       {{"loopback", {{"type", "http"}, {"url", server.url("/mcp")}, {"headers", {{"Authorization", "Bearer tok-e2e-7"}}}}},
        {"shell", {{"command", "bash"}, {"args", {"-c", "x"}}}}}}}.dump();

  // CODEX_HOME names a folder that is not created, so no Codex entries join the preview. The proxy
  // exceptions, given in both spellings, keep a proxy set on the machine from taking the requests
  // meant for the loopback server.
  test::RunningProgram program(home, {"USERPROFILE=" + profile.string(),
                                      "CODEX_HOME=" + (home.root.path() / "no-codex").string(),
                                      "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // A second window is connected before the import, so it can be checked both for the refusal and
  // for receiving the event.
  auto island = program.connect("island");
  ASSERT_TRUE(island);

  // The refusal depends on which window asks, not on what it asks for: the same call succeeds from
  // settings on the next line.
  EXPECT_EQ(island->call("mcp_import_preview")["error"], "Only Settings can import MCP servers.");
  // The ordered variant keeps the members as they were sent, which the comparison of dumped text
  // below needs.
  auto preview = settings->call_ordered("mcp_import_preview");
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  // The blocked shell server is still listed, with its reason, so that the user can see why it
  // can't be chosen. The token appears only as the name of its secret, built from the server and
  // header names.
  EXPECT_EQ(preview["ok"].dump(),
            R"([{"source":"claude","scope":"global","name":"loopback","target":")" + server.url("/mcp") +
                R"(","secretKeys":["LOOPBACK_AUTHORIZATION"],"exists":false,"blocked":null},)"
                R"({"source":"claude","scope":"global","name":"shell","target":"bash -c x","secretKeys":[],"exists":false,)"
                R"("blocked":"MCP server shell: configure a server executable directly, without a shell."}])");

  // A key is source, scope and name joined by colons. The blocked server is chosen first on
  // purpose: it has to be passed over without failing the call or stopping the one after it.
  auto applied = settings->call("mcp_import_apply", {{"chosen", {"claude:global:shell", "claude:global:loopback"}}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"], Json::array({"loopback"}));
  EXPECT_TRUE(settings->next_event_named("mcp-config-changed", 10s).has_value());
  // The event reaches the other window as well, although that window may not import.
  EXPECT_TRUE(island->next_event_named("mcp-config-changed", 10s).has_value());

  auto written = read_file(home.data() / "Quonvelli" / "mcp.json");
  ASSERT_TRUE(written.ok()) << written.error().message;
  // The literal must be nowhere in the file, not just absent from the header that is checked next.
  EXPECT_EQ(written->find("tok-e2e-7"), std::string::npos) << *written;
  const auto config = Json::parse(*written);
  EXPECT_EQ(config["mcpServers"]["loopback"]["headers"]["Authorization"], "${LOOPBACK_AUTHORIZATION}");

  // The status check resolves the reference from the credential store: the server sees the token.
  auto statuses = settings->call("mcp_statuses", {{"text", *written}}, 60s);
  ASSERT_TRUE(statuses.contains("ok")) << statuses.dump();
  // The request list is read only after at least one request has arrived, since front() on an
  // empty list is undefined.
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer tok-e2e-7");
  // Loopback is the only server in the file, so it is the first status. Its error comes from the
  // 401 and must not repeat the token that was sent.
  EXPECT_EQ(statuses["ok"][0]["error"].get<std::string>().find("tok-e2e-7"), std::string::npos);

  // A second apply finds the name taken: nothing written, no event.
  auto again = settings->call("mcp_import_apply", {{"chosen", {"claude:global:loopback"}}});
  // A name that is already taken is not an error. The answer is a successful empty list.
  EXPECT_EQ(again["ok"], Json::array());
  EXPECT_EQ(*read_file(home.data() / "Quonvelli" / "mcp.json"), *written);
}

// The apply scans the agents' files again: a key chosen without a preview in this run is
// imported, and an entry changed since a preview is imported as it now stands.
TEST(McpImportEndToEnd, TheApplyImportsTheServersAsTheyStandWithoutAPreview) {
  test::ProgramHome home;
  const auto profile = home.root.path() / "profile";
  std::filesystem::create_directories(profile / ".cursor");
  // Each call replaces the whole file, so a server that is not passed again is gone from it.
  const auto write_cursor = [&](const Json& servers) {
    std::ofstream(profile / ".cursor" / "mcp.json") << Json{{"mcpServers", servers}}.dump();
  };
  // Written before the program starts, so the first apply finds it although no preview was asked
  // for.
  write_cursor({{"time", {{"command", "uvx"}, {"args", {"mcp-server-time"}}}}});
  test::RunningProgram program(home, {"USERPROFILE=" + profile.string(),
                                      "CODEX_HOME=" + (home.root.path() / "no-codex").string()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);

  auto applied = settings->call("mcp_import_apply", {{"chosen", {"cursor:global:time"}}});
  EXPECT_EQ(applied["ok"], Json::array({"time"})) << applied.dump();
  EXPECT_TRUE(settings->next_event_named("mcp-config-changed", 10s).has_value());

  auto preview = settings->call("mcp_import_preview");
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  // Changes the file behind the preview: time loses its arguments and clock is new. Only clock is
  // chosen afterwards.
  write_cursor({{"time", {{"command", "uvx"}}}, {"clock", {{"command", "uvx"}, {"args", {"mcp-server-time", "--utc"}}}}});
  applied = settings->call("mcp_import_apply", {{"chosen", {"cursor:global:clock"}}});
  EXPECT_EQ(applied["ok"], Json::array({"clock"})) << applied.dump();

  auto written = read_file(home.data() / "Quonvelli" / "mcp.json");
  ASSERT_TRUE(written.ok()) << written.error().message;
  // The entry for time keeps the arguments it was first imported with, because an apply touches
  // only the chosen servers. The entry for clock could not have come from the preview, which was
  // taken before it existed.
  EXPECT_EQ(Json::parse(*written)["mcpServers"],
            Json::parse(R"({"time": {"command": "uvx", "args": ["mcp-server-time"]},
                            "clock": {"command": "uvx", "args": ["mcp-server-time", "--utc"]}})"));
}

// A config.toml that is not TOML (a bare word as a value) still gives the servers its
// understood lines describe.
TEST(McpImportEndToEnd, ACodexFileThatIsNotTomlIsReadLineByLine) {
  test::ProgramHome home;
  const auto codex = home.root.path() / "codex-home";
  std::filesystem::create_directories(codex);
  // The first line alone makes the whole file invalid TOML, since a string value needs quotes. The
  // table below it is well formed and has to be found all the same.
  std::ofstream(codex / "config.toml") << "model = o3\n[mcp_servers.time]\ncommand = \"uvx\"\nargs = [\"mcp-server-time\"]\n";
  // With USERPROFILE empty, HOME supplies the profile. That folder is never created, so the Codex
  // file is the only source and the preview must have exactly one row.
  test::RunningProgram program(home, {"USERPROFILE=", "HOME=" + (home.root.path() / "profile").string(),
                                      "CODEX_HOME=" + codex.string()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  auto preview = settings->call("mcp_import_preview");
  // The size is asserted before the first row is read, so a missing row ends the test with the
  // dumped answer.
  ASSERT_EQ(preview["ok"].size(), 1u) << preview.dump();
  EXPECT_EQ(preview["ok"][0]["name"], "time");
  EXPECT_EQ(preview["ok"][0]["target"], "uvx mcp-server-time");
  EXPECT_TRUE(preview["ok"][0]["blocked"].is_null()) << preview.dump();
}

TEST(McpImportEndToEnd, ACodexServerSwitchedOffStaysOff) {
  test::ProgramHome home;
  const auto codex = home.root.path() / "codex-home";
  std::filesystem::create_directories(codex);
  // This file is valid TOML, including the array over several lines and the comma after its last
  // element.
  std::ofstream(codex / "config.toml") << "[mcp_servers.paused]\ncommand = \"uvx\"\nargs = [\n  \"mcp-server-time\",\n]\nenabled = false\n";
  test::RunningProgram program(home, {"USERPROFILE=", "HOME=" + (home.root.path() / "profile").string(),
                                      "CODEX_HOME=" + codex.string()});
  ASSERT_TRUE(program.started());
  // Connects as workspace, a second window name that is allowed to import.
  auto settings = program.connect("workspace");
  ASSERT_TRUE(settings);
  auto preview = settings->call("mcp_import_preview");
  // A Codex server that is switched off is still offered.
  ASSERT_EQ(preview["ok"].size(), 1u) << preview.dump();
  EXPECT_EQ(preview["ok"][0]["target"], "uvx mcp-server-time");
  auto applied = settings->call("mcp_import_apply", {{"chosen", {"codex:global:paused"}}});
  EXPECT_EQ(applied["ok"], Json::array({"paused"})) << applied.dump();
  auto written = read_file(home.data() / "Quonvelli" / "mcp.json");
  ASSERT_TRUE(written.ok());
  // The switch has to be written along with the command. Without it the server would count as
  // enabled, because a missing switch means on.
  EXPECT_EQ(Json::parse(*written)["mcpServers"]["paused"],
            Json::parse(R"({"enabled": false, "command": "uvx", "args": ["mcp-server-time"]})"));
  auto statuses = settings->call("mcp_statuses", {{"text", *written}}, 30s);
  // The status answer shows that the written switch is understood when the file is read back, not
  // just stored.
  EXPECT_EQ(statuses["ok"][0]["state"], "disabled") << statuses.dump();
}

}  // namespace
}  // namespace qv
