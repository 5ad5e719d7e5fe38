// Key order on the wire: the real quonvelli binary, read over its loopback WebSocket. Pages
// and peers compare these payloads as text, so members must come in their record's order.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

const Keys kSettingsKeys = {
    "checkins",         "appLanguage",        "soundEnabled",
    "soundVolume",      "autoCloseInterval",  "doubleClickHideSeconds",
    "absenceInterval",  "screen",             "autostart",
    "stealthMode",      "randomEmotes",       "showTurnActivity",
    "animations",       "hooksInstalled",     "quonColor",
    "chatProvider",     "providerModels",     "decisionModels",
    "moa",              "customBaseUrl",      "customModel",
    "customDialect",    "model",              "computerUse",
    "codingTools",      "theme",              "glassAppearance",
    "approvalPolicy",   "reviewRules",        "translationLanguage",
    "speechModel",      "callSpeechModel",    "speechLanguage",
    "speakerDiarizationEnabled", "autoAnswerEnabled", "meetingMode",
    "callPushToTalk",   "speechUseGpu",       "speechVocabulary",
    "removedSpeechModels", "voiceEngine",     "elevenLabsVoice",
    "elevenLabsModel",  "backgroundTasksMax", "pausedAll",
    "memoryLearning",   "skillLearningMode",  "routineQuiet",
    "updateCheck",      "checkBacks",         "autonomyLimit",
    "roomRouterCli",    "roomReflection",     "islandVisible",
    "shortcuts",        "weatherCards",       "placesCards"};
const Keys kCheckinsKeys = {"enabled", "companionId", "maxPerDay", "minGapMinutes", "quietStart", "quietEnd", "muted"};
const Keys kDecisionKeys = {"enabled", "active", "routes"};
const Keys kMoaKeys = {"defaultPreset", "privacyFilter", "presets"};
const Keys kShortcutKeys = {"toggleIsland", "openStudio", "talk"};
const Keys kBackupKeys = {"day", "files", "bytes"};
const Keys kStoredKeyKeys = {"id", "group", "name", "kinds", "place", "reference", "removal"};
const Keys kKeyTestKeys = {"ok", "outcome", "status", "label"};
const Keys kReceiptKeys = {"runId", "companion", "provider", "model", "tokens",
                           "rounds", "durationMs", "fallback", "cut", "at"};
const Keys kTokenKeys = {"input", "cacheRead", "cacheWrite", "output"};
const Keys kRunKeys = {"companionId", "provider", "conversationId", "running"};
const Keys kIntentKeys = {"conversationId", "text", "phase"};

Keys keys_of(const OrderedJson& object) {
  Keys keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}


// The first event of that name, skipping others; null when none comes.
OrderedJson event_named(test::WsClient& client, std::string_view name) {
  while (auto event = client.next_event_ordered(10s))
    if ((*event)["event"] == name) return (*event)["payload"];
  return nullptr;
}


TEST(WireOrder, PayloadsComeInTheirRecordsKeyOrder) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.path().ends_with("/models")) return test::FakeProvider::model_list({"scripted-model"});
    // The first round says what it is about to do and calls a tool; the next one answers.
    if (request.body.find(R"("role":"tool")") == std::string::npos)
      return test::FakeProvider::chat_tool_calls({{"call-1", "no_such_tool", "{}"}}, "Looking that up.",
                                                 std::make_pair(10, 2));
    return test::FakeProvider::chat_completion("Hello.", "stop", std::make_pair(12, 3));
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);

  // The whole record in the boot answer, and as the event every window gets after a save.
  auto boot = settings->call_ordered("boot");
  ASSERT_TRUE(boot.contains("ok")) << boot.dump();
  EXPECT_EQ(keys_of(boot["ok"]["settings"]), kSettingsKeys);
  OrderedJson record = boot["ok"]["settings"];
  const bool emotes = !record["randomEmotes"].get<bool>();
  record["randomEmotes"] = emotes;
  auto saved = settings->call("save_settings", {{"settings", Json(record)}, {"settingsPage", true}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  auto changed = event_named(*island, "settings-changed");
  EXPECT_EQ(keys_of(changed), kSettingsKeys);
  EXPECT_EQ(keys_of(changed["checkins"]), kCheckinsKeys);
  EXPECT_EQ(keys_of(changed["decisionModels"]), kDecisionKeys);
  EXPECT_EQ(keys_of(changed["moa"]), kMoaKeys);
  EXPECT_EQ(keys_of(changed["shortcuts"]), kShortcutKeys);
  EXPECT_EQ(changed["randomEmotes"], emotes);

  auto backup = settings->call_ordered("backup_now", Json::object(), 20s);
  ASSERT_TRUE(backup.contains("ok")) << backup.dump();
  EXPECT_EQ(keys_of(backup["ok"]), kBackupKeys);
  auto listed = settings->call_ordered("backup_list");
  ASSERT_TRUE(listed["ok"].is_array() && !listed["ok"].empty()) << listed.dump();
  EXPECT_EQ(keys_of(listed["ok"][0]), kBackupKeys);

  auto stored = settings->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-loopback"}});
  ASSERT_TRUE(stored.contains("ok")) << stored.dump();
  auto keys = settings->call_ordered("stored_keys_list");
  ASSERT_TRUE(keys["ok"].is_array() && !keys["ok"].empty()) << keys.dump();
  EXPECT_EQ(keys_of(keys["ok"][0]), kStoredKeyKeys);
  EXPECT_EQ(keys_of(keys["ok"][0]["removal"]), (Keys{"kind", "key"}));

  auto tested = settings->call_ordered("provider_key_test", {{"id", "custom"}, {"key", "sk-test"}}, 20s);
  ASSERT_TRUE(tested.contains("ok")) << tested.dump();
  EXPECT_EQ(keys_of(tested["ok"]), kKeyTestKeys);
  EXPECT_EQ(tested["ok"]["ok"], true) << tested.dump();

  auto sent = island->call_ordered(
      "chat_send", {{"query", "Say hello"}, {"context", nullptr}, {"companionId", "quon"}}, 30s);
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  // The turn's events as the island reads them: the run starting and ending, the step it
  // announced, and the receipt.
  std::vector<OrderedJson> runs;
  OrderedJson intent, receipt;
  while (runs.size() < 2 || receipt.is_null() || intent.is_null()) {
    auto event = island->next_event_ordered(10s);
    if (!event) break;
    const auto& name = (*event)["event"];
    if (name == "chat-run-changed") runs.push_back((*event)["payload"]);
    if (name == "chat-progress" && (*event)["payload"].value("phase", "") == "intent") intent = (*event)["payload"];
    if (name == "chat-receipt") receipt = (*event)["payload"];
  }
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) EXPECT_EQ(keys_of(run), kRunKeys) << run.dump();
  EXPECT_EQ(runs[0]["running"], true);
  EXPECT_EQ(runs[1]["running"], false);
  EXPECT_EQ(keys_of(intent), kIntentKeys) << intent.dump();
  EXPECT_EQ(intent["text"], "Looking that up.");
  EXPECT_EQ(keys_of(receipt), kReceiptKeys);
  EXPECT_EQ(keys_of(receipt["tokens"]), kTokenKeys);

  // The queue command answers the queued-turn list; nothing waits here.
  auto queue = island->call_ordered("chat_queue");
  ASSERT_TRUE(queue.contains("ok")) << queue.dump();
  EXPECT_EQ(queue["ok"], OrderedJson::array());
}

}  // namespace
}  // namespace qv
