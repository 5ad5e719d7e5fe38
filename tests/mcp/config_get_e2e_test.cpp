// The real quonvelli binary shows the settings window mcp.json as the file holds it: the
// default text while there is no file (and no file written), the text the user saved or wrote
// unchanged and unparsed, the read failures in their sentence, and only to Settings and the
// workspace.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"

namespace qv {
namespace {

void write_config_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(McpConfigGetEndToEnd, TheSettingsWindowReadsTheFileBackAsItsText) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(settings && workspace);
  const auto file = home.data() / "Quonvelli" / "mcp.json";

  auto missing = settings->call("mcp_config_get");
  ASSERT_TRUE(missing.contains("ok")) << missing.dump();
  EXPECT_EQ(missing["ok"], "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(missing["ok"].get<std::string>().size(), 23u);
  EXPECT_FALSE(std::filesystem::exists(file)) << "reading writes nothing";

  for (const char* window : {"island", "transcript"}) {
    SCOPED_TRACE(window);
    auto other = program.connect(window);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->call("mcp_config_get")["error"], "Only Settings can read MCP configuration.");
  }

  const std::string saved = "{\"mcpServers\": {\"b\": {\"command\": \"node\"},\n  \"a\": {\"url\": \"https://x.test\"}}}";
  ASSERT_TRUE(settings->call("mcp_config_save", {{"text", saved}}).contains("ok"));
  EXPECT_EQ(settings->call("mcp_config_get")["ok"], saved) << "the text as saved, key order and spacing kept";
  EXPECT_EQ(workspace->call("mcp_config_get")["ok"], saved);

  // What the user wrote by hand comes back even when it would not pass the checks.
  const std::string hand = "{ \"mcpServers\": { \"sh\": { \"command\": \"bash\" } ,";
  write_config_bytes(file, hand);
  EXPECT_EQ(settings->call("mcp_config_get")["ok"], hand);

  write_config_bytes(file, "{\"mcpServers\": {\"\xff\xfe\": {}}}");
  EXPECT_EQ(settings->call("mcp_config_get")["error"], "Could not read mcp.json: the file is not valid UTF-8");

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  const std::string unreadable = settings->call("mcp_config_get")["error"];
  EXPECT_TRUE(unreadable.starts_with("Could not read mcp.json: ")) << unreadable;
  EXPECT_GT(unreadable.size(), std::string("Could not read mcp.json: ").size()) << "the system's reason follows";
}

}  // namespace
}  // namespace qv
