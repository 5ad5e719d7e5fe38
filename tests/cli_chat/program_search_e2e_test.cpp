// Where the running program looks for a companion's coding-agent program: the chat providers'
// list, the Control section's routing check, engine choice (a companion draft) and the chat
// turn all ask one search, so a `claude` that it refuses (one another account could change,
// or a folder above it, or a link on the way) is missing for every one of them and never
// runs (an access ACL that lets another account write counts as such); the same script in a
// folder of the user's own answers all of them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli_chat/agent_home.h"
#include "tests/support/acl.h"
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

std::vector<std::string> environment(const test::TempDir& user, const fs::path& bin) {
  return {"HOME=" + user.path().string(), "PATH=" + bin.string() + ":/usr/bin:/bin"};
}

// A folder `bin` on PATH holding `claude`; `aside` is a folder off the PATH for a link's target.
struct Place {
  fs::path bin;
  fs::path aside;
  fs::path ran;
};

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

void own_by_nobody(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kNobody, kNoGroup), 0) << path; }

TEST(CodingAgentProgramSearch, EveryLookupOfTheProgramGivesTheSameAnswer) {
  // Tests run as root, so another account's entry is nobody's.
  ASSERT_EQ(::geteuid(), 0u) << "the table needs to give entries to another account";
  struct Case {
    std::string name;
    std::function<void(const Place&)> make;
    bool found;
  };
  const auto agent_in_bin = [](const Place& p) { write_agent(p.bin, "claude", p.ran); };
  const std::vector<Case> cases = {
      {"a folder of the user's own (inside the sticky temp folder)", agent_in_bin, true},
      {"a link to a program of the user's own",
       [](const Place& p) {
         write_agent(p.aside, "claude", p.ran);
         fs::create_symlink(p.aside / "claude", p.bin / "claude");
       },
       true},
      {"a folder only this account's own group (of one) may write to",
       [&](const Place& p) {
         agent_in_bin(p);
         ASSERT_EQ(::chown(p.bin.c_str(), 0, 0), 0);
         fs::permissions(p.bin, kOwnFolder | fs::perms::group_write);
       },
       true},
      {"a folder every user may write to",
       [&](const Place& p) {
         agent_in_bin(p);
         fs::permissions(p.bin, fs::perms::all);
       },
       false},
      {"a folder owned by another account",
       [&](const Place& p) {
         agent_in_bin(p);
         own_by_nobody(p.bin);
       },
       false},
      {"a folder its group may write to",
       [&](const Place& p) {
         agent_in_bin(p);
         ASSERT_EQ(::chown(p.bin.c_str(), 0, kNoGroup), 0);
         fs::permissions(p.bin, kOwnFolder | fs::perms::group_write);
       },
       false},
      {"a folder of the user's own holding another account's program",
       [&](const Place& p) {
         agent_in_bin(p);
         own_by_nobody(p.bin / "claude");
       },
       false},
      {"a folder of the user's own holding a link to another account's program",
       [](const Place& p) {
         write_agent(p.aside, "claude", p.ran);
         own_by_nobody(p.aside / "claude");
         fs::create_symlink(p.aside / "claude", p.bin / "claude");
       },
       false},
      {"a link to a folder another account owns",
       [](const Place& p) {
         write_agent(p.aside, "claude", p.ran);
         own_by_nobody(p.aside);
         fs::create_symlink(p.aside / "claude", p.bin / "claude");
       },
       false},
      {"a folder an ACL lets another account write to",
       [&](const Place& p) {
         agent_in_bin(p);
         ASSERT_TRUE(test::grant_acl(p.bin, "u:nobody:rwx"));
       },
       false},
      {"a folder an ACL lets another group write to",
       [&](const Place& p) {
         agent_in_bin(p);
         ASSERT_TRUE(test::grant_acl(p.bin, "g:nogroup:rwx"));
       },
       false},
      {"a program an ACL lets another account write",
       [&](const Place& p) {
         agent_in_bin(p);
         ASSERT_TRUE(test::grant_acl(p.bin / "claude", "u:nobody:rwx"));
       },
       false},
      {"a folder of the user's own inside a folder an ACL lets another account write to",
       [](const Place& p) {
         ASSERT_TRUE(test::grant_acl(p.bin, "u:nobody:rwx"));
         fs::create_directory(p.bin / "inner");
         fs::permissions(p.bin / "inner", kOwnFolder);
         write_agent(p.bin / "inner", "claude", p.ran);
       },
       false},
      {"a folder an ACL lets another account only read and enter, and its own group of one write to",
       [&](const Place& p) {
         agent_in_bin(p);
         ASSERT_EQ(::chown(p.bin.c_str(), 0, 0), 0);
         ASSERT_TRUE(test::grant_acl(p.bin, "u:nobody:rx"));
         ASSERT_TRUE(test::grant_acl(p.bin, "g::rwx"));
       },
       true},
      {"a folder whose ACL mask takes another account's write away",
       [&](const Place& p) {
         agent_in_bin(p);
         ASSERT_TRUE(test::grant_acl(p.bin, "u:nobody:rwx"));
         ASSERT_TRUE(test::grant_acl(p.bin, "m::rx"));
       },
       true},
      {"a folder of the user's own inside a folder every user may write to",
       [](const Place& p) {
         fs::permissions(p.bin, fs::perms::all);
         fs::create_directory(p.bin / "inner");
         fs::permissions(p.bin / "inner", kOwnFolder);
         write_agent(p.bin / "inner", "claude", p.ran);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProgramHome home;
    test::TempDir user, bin, aside, marks;
    fs::permissions(bin.path(), kOwnFolder);
    fs::permissions(aside.path(), kOwnFolder);
    const fs::path ran = marks / "ran";
    const Place place{bin.path(), aside.path(), ran};
    c.make(place);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path on_path = fs::exists(bin.path() / "inner") ? bin.path() / "inner" : bin.path();
    ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "custom", .provider = "claude-code", .model = ""}));
    test::RunningProgram program(home, environment(user, on_path));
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
      EXPECT_EQ(turn.value("error", ""),
                "Claude Code is not installed on this computer. Install it and sign in, then try again.")
          << turn.dump();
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
  test::RunningProgram program(home, environment(user, bin.path()));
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
