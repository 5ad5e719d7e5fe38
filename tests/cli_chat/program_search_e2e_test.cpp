// Where the running program looks for a companion's coding-agent program: the chat providers'
// list, the Control section's routing check, engine choice (a companion draft) and the chat
// turn all ask one search, so a `claude` that it refuses, in a folder every user may write
// to, is missing for every one of them and never runs; the same script in a folder of the
// user's own answers all of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli_chat/agent_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A draft's reply, so that both a chat turn and a companion draft can take the one answer.
constexpr std::string_view kAnswer = R"({"name":"Rae","instructions":"Sort the inbox.","color":"#aabbcc"})";

constexpr fs::perms kOwnFolder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;

// A program `name` that leaves `ran` behind and answers every run with one result event.
void write_agent(const fs::path& folder, const std::string& name, const fs::path& ran) {
  OrderedJson result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", kAnswer}};
  test::write_text(folder / name, "#!/bin/sh\n/bin/touch '" + ran.string() + "'\n/bin/cat > /dev/null\nprintf '%s\\n' '" +
                                      result.dump() + "'\n");
  fs::permissions(folder / name, kOwnFolder);
}

OrderedJson provider_entry(test::WsClient& island, std::string_view id) {
  const OrderedJson providers = island.call_ordered("chat_providers");
  for (const auto& entry : providers.value("ok", OrderedJson::array()))
    if (entry.value("id", "") == id) return entry;
  ADD_FAILURE() << "no " << id << " entry: " << providers.dump();
  return OrderedJson::object();
}

std::vector<std::string> environment(const test::TempDir& user, const test::TempDir& bin) {
  return {"HOME=" + user.path().string(), "PATH=" + bin.path().string() + ":/usr/bin:/bin"};
}

TEST(CodingAgentProgramSearch, EveryLookupOfTheProgramGivesTheSameAnswer) {
  struct Case {
    std::string name;
    fs::perms folder;
    bool found;
  };
  const std::vector<Case> cases = {
      {"a folder of the user's own", kOwnFolder, true},
      {"a folder every user may write to", fs::perms::all, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProgramHome home;
    test::TempDir user, bin, marks;
    const fs::path ran = marks / "ran";
    write_agent(bin.path(), "claude", ran);
    fs::permissions(bin.path(), c.folder);
    ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "custom", .provider = "claude-code", .model = ""}));
    test::RunningProgram program(home, environment(user, bin));
    ASSERT_TRUE(program.started());
    auto island = program.connect("island");
    auto settings = program.connect("settings");
    ASSERT_TRUE(island && settings);

    const OrderedJson entry = provider_entry(*island, "claude-code");
    EXPECT_EQ(entry.value("keyPresent", !c.found), c.found) << entry.dump();
    EXPECT_EQ(entry.value("unavailable", OrderedJson()),
              c.found ? OrderedJson() : OrderedJson("Install Claude Code and sign in with `claude` once."));
    const Json modes = settings->call("control_modes");
    EXPECT_EQ(modes["ok"].value("roomRouterCliAvailable", !c.found), c.found) << modes.dump();

    const Json draft = island->call("companion_draft", {{"templateId", "quon"}, {"description", "Help me with my mail"}}, 60s);
    const Json turn = test::send_from_island(*island);
    if (c.found) {
      EXPECT_EQ(draft["ok"].value("name", ""), "Rae") << draft.dump();
      EXPECT_EQ(turn["ok"].value("text", ""), kAnswer) << turn.dump();
      EXPECT_TRUE(fs::exists(ran));
    } else {
      EXPECT_EQ(draft.value("error", ""),
                "Claude Code is not installed on this computer. Install it and sign in, then try again.")
          << draft.dump();
      EXPECT_EQ(turn.value("error", ""), "Claude Code is not installed on this computer.") << turn.dump();
      EXPECT_FALSE(fs::exists(ran)) << "the refused program ran";
    }
    EXPECT_EQ(program.stop(), 0);
  }
}

// Routing decisions run only through Claude Code or Codex, so the other two engines' programs
// do not make the Control section offer them, though a companion may use either.
TEST(CodingAgentProgramSearch, OnlyClaudeCodeOrCodexMakesRoutingAvailable) {
  test::ProgramHome home;
  test::TempDir user, bin, marks;
  for (const char* name : {"gemini", "opencode"}) write_agent(bin.path(), name, marks / "ran");
  test::RunningProgram program(home, environment(user, bin));
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto settings = program.connect("settings");
  ASSERT_TRUE(island && settings);
  for (const char* id : {"gemini-cli", "opencode-cli"}) EXPECT_EQ(provider_entry(*island, id)["keyPresent"], true) << id;
  const Json modes = settings->call("control_modes");
  EXPECT_EQ(modes["ok"]["roomRouterCliAvailable"], false) << modes.dump();
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
