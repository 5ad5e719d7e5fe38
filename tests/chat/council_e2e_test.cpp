// A council turn through the real quonvelli binary: the settings window saves a council, the
// companion answers through it, a voice's advice reaches the speaker, a failing voice is
// reported, and the record of the consultation is stored with the turn.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The good voice replies with this exact text, so the same words must turn up in the speaker's
// request and in the stored record's excerpt.
constexpr std::string_view kAdvice = "Check the return fares before answering.";

bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

Json slot(std::string model) { return Json{{"provider", "custom"}, {"model", std::move(model)}}; }

// The council records stored in the companion's conversation.
std::vector<Json> council_records(const test::ProgramHome& home) {
  std::vector<Json> out;
  // Read-only, because the running program owns this file and the test must not write to it.
  auto memory = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!memory) return out;
  auto rows = memory->prepare("SELECT message FROM messages WHERE provider='quon:conversation'");
  if (!rows) return out;
  while (true) {
    auto row = rows->step();
    // An error and the end of the rows both stop the loop; what was collected so far is returned.
    if (!row || !*row) break;
    Json m = Json::parse(rows->text(0), nullptr, false);
    // Parsing is told not to throw, so a malformed message gives a value that is no object and is
    // passed over. The record sits under its own key beside the marker in customType.
    if (m.is_object() && m.value("customType", "") == "quonvelli.moa") out.push_back(m["quonvelli_moa"]);
  }
  return out;
}

TEST(CouncilEndToEnd, ACompanionOnACouncilAnswersWithItsVoicesAdvice) {
  test::FakeProvider peer;
  // One fake peer plays all the roles. The two voices are told apart by model name; a request
  // holding the reference header is the speaker's, and anything else the program asks for gets a
  // bare dash.
  peer.set_handler([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string model = body.is_object() ? body.value("model", "") : "";
    if (model == "voice-good") return test::FakeProvider::chat_completion(std::string(kAdvice));
    if (model == "voice-broken") return test::FakeProvider::error(400, "no such model");
    if (has(request.body, "[Mixture of Agents reference context]"))
      return test::FakeProvider::chat_completion("The cheapest return is on Tuesday.");
    return test::FakeProvider::chat_completion("-");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  {
    // The overrides last for this block only: the companion is loaded and saved under the test's
    // home, and the test process has its own variables back before the program starts.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    companions::CompanionSettings cs;
    cs.chat_provider = "custom";
    auto companion = companions::load_companion(companions::CompanionsStore(), "quon", cs);
    ASSERT_TRUE(companion.ok()) << companion.error().message;
    // A council is chosen like a model: the provider is "moa" and the model is the preset's name,
    // which must match the key under "presets" in the config saved below.
    companion->provider = "moa";
    companion->model = "fares";
    ASSERT_TRUE(companions::save_companion(companions::CompanionsStore(), *companion, cs).ok());
  }
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.settings);

  const Json config = {
      {"defaultPreset", "fares"},
      {"presets",
       {{"fares",
         {{"aggregator", slot("scripted-model")},
          {"referenceModels", Json::array({slot("voice-good"), slot("voice-broken")})},
          {"referenceTimeoutSecs", 30}}}}}};
  const Json saved = keyed.settings->call("moa_config_save", {{"config", config}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  const Json answered = keyed.island->call(
      "chat_send", {{"query", "Find the cheapest return to Porto"}, {"context", nullptr}, {"companionId", "quon"}}, 60s);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["text"], "The cheapest return is on Tuesday.");

  // The speaker's request ends with the advice of the voice that answered.
  std::string speaker;
  // The last match wins, so the checks below look at the newest request that carried the reference
  // text.
  for (const auto& r : peer.requests())
    if (has(r.body, "[Mixture of Agents reference context]")) speaker = r.body;
  ASSERT_FALSE(speaker.empty());
  const Json body = Json::parse(speaker);
  EXPECT_EQ(body["model"], "scripted-model");
  const std::string last = body["messages"].back()["content"];
  EXPECT_NE(last.find("Preset: fares"), std::string::npos) << last;
  // A voice that answered has its text on the line after its heading; an unavailable one has its
  // reason on the heading line itself.
  EXPECT_NE(last.find(std::string(":\n") + std::string(kAdvice)), std::string::npos) << last;
  EXPECT_NE(last.find("Voice 2 — "), std::string::npos) << last;

  std::vector<Json> records;
  // The record is read through a second connection to the store, so the test polls for up to ten
  // seconds instead of expecting it the moment the answer arrives.
  ASSERT_TRUE(test::eventually(
      [&] {
        records = council_records(home);
        return !records.empty();
      },
      10s));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["preset"], "fares");
  ASSERT_EQ(records[0]["voices"].size(), 2u);
  // The record keeps the order of referenceModels: voice-good first, voice-broken second.
  EXPECT_EQ(records[0]["voices"][0]["status"], "ok");
  EXPECT_EQ(records[0]["voices"][0]["excerpt"], kAdvice);
  EXPECT_EQ(records[0]["voices"][1]["status"], "failed");
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
