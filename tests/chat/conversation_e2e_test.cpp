// The conversation, folder, reaction, goal and history commands through the real quonvelli
// binary over the IPC, on its own chat store; and a restart after an interrupted
// companion exchange.
#include <gtest/gtest.h>

#include <string>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Home = test::ProgramHome;
using Program = test::RunningProgram;

constexpr std::string_view kCompanion = "quon";

Json args(std::initializer_list<std::pair<const std::string, Json>> extra) {
  Json a = {{"companionId", kCompanion}, {"provider", "custom"}};
  for (const auto& [k, v] : extra) a[k] = v;
  return a;
}

std::string error_of(const Json& answer) { return answer.value("error", std::string("(no error) ") + answer.dump()); }

TEST(ConversationEndToEnd, FoldersTitlesReactionsAndGoalsOverTheIpc) {
  Home home;
  ASSERT_TRUE(test::seed_companion(home, {.model = std::nullopt}));
  Program program(home);
  auto island = program.connect("island");
  auto settings = program.connect("settings");
  auto transcript = program.connect("transcript");
  ASSERT_TRUE(island && settings && transcript);

  auto created = island->call("chat_conversation_new", args({}));
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string session = created["ok"]["activeId"];
  auto folder = island->call("chat_folder_create", args({{"name", "  Side   projects "}}));
  ASSERT_TRUE(folder.contains("ok")) << folder.dump();
  ASSERT_EQ(folder["ok"]["folders"].size(), 1u);
  EXPECT_EQ(folder["ok"]["folders"][0]["name"], "Side projects");
  const std::string folder_id = folder["ok"]["folders"][0]["id"];
  auto renamed = island->call("chat_conversation_rename", args({{"sessionId", session}, {"title", " Plans "}}));
  ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
  auto moved = island->call("chat_conversation_move", args({{"sessionId", session}, {"folder", folder_id}}));
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  // The listing read afresh keeps the edits, keys in their order on the wire.
  auto listing = island->call_ordered("chat_conversations", args({}));
  ASSERT_TRUE(listing.contains("ok")) << listing.dump();
  const auto& row = listing["ok"]["sessions"][0];
  EXPECT_EQ(dump_json(row), dump_json(OrderedJson{{"id", session},
                                                  {"title", "Plans"},
                                                  {"updatedAt", row["updatedAt"]},
                                                  {"archived", false},
                                                  {"active", true},
                                                  {"preview", nullptr},
                                                  {"folder", folder_id}}));

  struct Refusal {
    std::string window, command;
    Json args;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"island", "chat_conversations", {{"companionId", kCompanion}, {"provider", "anthropic"}},
       "The companion's provider changed. Refresh the chat."},
      {"island", "chat_folder_delete", args({{"folderId", "missing"}}), "Folder not found."},
      {"settings", "chat_react", args({{"sessionId", session}, {"messageId", "x"}, {"reaction", "👍"}}),
       "Only chat windows can react to messages."},
      {"island", "chat_react", args({{"sessionId", session}, {"messageId", "x"}, {"reaction", "👍"}}),
       "This message is no longer available."},
      {"transcript", "coding_process_list", args({}), "Only Chat can inspect coding processes."},
      {"island", "coding_process_status", args({{"processId", "p1"}, {"offset", 0}}), "Unknown process ID."},
      {"island", "goal_action", args({{"action", "start"}, {"objective", "  "}, {"verification", nullptr}}),
       "Describe the goal after /goal."},
  };
  for (const auto& r : refusals) {
    auto& client = r.window == "settings" ? *settings : r.window == "transcript" ? *transcript : *island;
    EXPECT_EQ(error_of(client.call(r.command, r.args)), r.error) << r.command << " from " << r.window;
  }

  auto goal = island->call_ordered("goal_action", args({{"action", "start"}, {"objective", "Ship it"}, {"verification", nullptr}}));
  ASSERT_TRUE(goal.contains("ok")) << goal.dump();
  EXPECT_EQ(dump_json(goal["ok"]), R"({"conversationId":")" + session +
                                       R"(","objective":"Ship it","verification":"","status":"active","note":"","steps":0,"maxSteps":20})");
  EXPECT_EQ(island->call("goal_get", args({}))["ok"]["objective"], "Ship it");
  EXPECT_EQ(island->call("plan_get", args({}))["ok"], (Json{{"conversationId", session}, {"items", Json::array()}}));
  EXPECT_EQ(island->call("chat_history", args({}))["ok"], Json::array());
  EXPECT_EQ(island->call("companion_peer_thread", {{"companionId", kCompanion}, {"peerId", "nobody"}})["ok"],
            Json::array());
  EXPECT_EQ(transcript->call("gif_available")["ok"], false);
  EXPECT_EQ(island->call("gif_available")["ok"], false);
  EXPECT_EQ(island->call("places_available")["ok"], true);

  auto providers = island->call_ordered("chat_providers");
  ASSERT_TRUE(providers.contains("ok")) << providers.dump();
  const auto& list = providers["ok"];
  ASSERT_GE(list.size(), 6u);
  const auto custom = list[list.size() - 6];
  EXPECT_EQ(custom["id"], "custom");
  EXPECT_EQ(custom["isCustom"], true);
  EXPECT_EQ(list[list.size() - 5]["id"], "moa");
  EXPECT_EQ(list[list.size() - 5]["unavailable"], "Create a council in Settings → Council");
  EXPECT_EQ(list.back()["id"], "gemini-cli");
  std::vector<std::string> keys;
  for (auto it = custom.begin(); it != custom.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "dialect", "baseUrl", "defaultModel", "envVar", "accent",
                                            "keyless", "unavailable", "keyPresent", "isCustom", "oauth"}));
  // A stored GIF key turns the probe on for the chat windows only.
  ASSERT_TRUE(settings->call("secret_set", {{"key", "gif-giphy"}, {"value", "k"}}).contains("ok"));
  EXPECT_EQ(island->call("gif_available")["ok"], true);
  EXPECT_EQ(transcript->call("gif_available")["ok"], false);
  EXPECT_EQ(program.stop(), 0);
}

TEST(ConversationEndToEnd, ARestartAfterAnInterruptedExchangeRestoresItsTurnsOnce) {
  Home home;
  const auto seeded = test::seed_companion(home, {.model = std::nullopt});
  ASSERT_TRUE(seeded);
  const std::string name = seeded->name;
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto db = companions::CompanionsStore().lend();
    ASSERT_TRUE(db.ok());
    // Stored before the exchange's conversation was recorded, and cut off while running.
    ASSERT_TRUE(db->exec("INSERT INTO exchanges(id,origin_id,target_id,origin_provider,prompt,status,created_at) "
                         "VALUES ('ex1','quon','nova','custom','ask','running',1000);"
                         "INSERT INTO exchange_turns(exchange_id,step,speaker_id,text) VALUES "
                         "('ex1',0,'quon','Nova, what do you think?'),('ex1',1,'nova','I agree.');")
                    .ok());
  }
  for (int start = 0; start < 2; ++start) {
    Program program(home);
    auto island = program.connect("island");
    ASSERT_TRUE(island);
    auto history = island->call("chat_history", args({}));
    ASSERT_TRUE(history.contains("ok")) << history.dump();
    ASSERT_EQ(history["ok"].size(), 2u) << "start " << start << ": " << history.dump();
    EXPECT_EQ(history["ok"][0]["content"], "Nova, what do you think?");
    EXPECT_EQ(history["ok"][0]["exchange"]["speakerName"], name);
    EXPECT_EQ(history["ok"][1]["exchange"]["id"], "ex1");
    EXPECT_EQ(history["ok"][1]["exchange"]["step"], 1);
    EXPECT_EQ(program.stop(), 0);
  }
  auto memory = Db::open(home.memory_db(), DbOptions{.read_only = true});
  ASSERT_TRUE(memory.ok());
  auto rows = memory->prepare("SELECT COUNT(*) FROM messages WHERE provider='quon:conversation'");
  ASSERT_TRUE(rows.ok() && *rows->step());
  EXPECT_EQ(rows->int64(0), 2);
  auto companions_db = Db::open(home.data() / "Quonvelli" / "companions.db", DbOptions{.read_only = true});
  ASSERT_TRUE(companions_db.ok());
  auto st = companions_db->prepare("SELECT status, origin_session_id IS NOT NULL FROM exchanges WHERE id='ex1'");
  ASSERT_TRUE(st.ok() && *st->step());
  EXPECT_EQ(st->text(0), "interrupted");
  EXPECT_EQ(st->int64(1), 1);
}

}  // namespace
}  // namespace qv
