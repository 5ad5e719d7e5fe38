// Check-backs through the real quonvelli binary and a scripted loopback provider: a turn's
// `check_back` call sets a watch the workspace lists, the scheduler's pass starts its look as
// a background task once it is due, the look's DONE ends the watch, and the ending reaches
// the windows and the companion's conversation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

bool has(const test::RecordedRequest& request, std::string_view text) {
  return request.body.find(text) != std::string::npos;
}

std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<Json> wait_event(test::WsClient& client, std::string_view name, std::chrono::seconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = client.next_event(1s);
    if (event && (*event)["event"] == name) return (*event)["payload"];
  }
  return std::nullopt;
}

TEST(CheckBacksEndToEnd, ATurnSetsAWatchWhoseLookEndsItInTheConversation) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (has(request, "You set this check-back on"))
      return test::FakeProvider::chat_completion("The pipeline shows build 42 finished.\nDONE: web-7 is live.");
    const Json body = Json::parse(request.body, nullptr, false);
    const Json& messages = body["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const std::string role = it->value("role", "");
      if (role == "tool") return test::FakeProvider::chat_completion("tool said " + it->value("content", ""));
      if (role == "assistant") break;
    }
    if (has(request, "keep an eye on my deploy"))
      return test::FakeProvider::chat_tool_calls(
          {{"call-cb", "check_back",
            R"({"action":"set","about":"the deploy of web-7 on the staging pipeline","done_when":"web-7 is live","in_minutes":5})"}});
    return test::FakeProvider::chat_completion("nothing to do");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  {
    // Quon brings its check-ins to the island, so its endings raise one.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings s = settings::load_settings();
    s.checkins.enabled = true;
    s.checkins.companion_id = "quon";
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = *keyed.island;
  auto& workspace = *keyed.workspace;

  const Json answer = island.call("chat_send", test::quon_chat_send_args("please keep an eye on my deploy"), 60s);
  const std::string text = answer.contains("ok") ? answer["ok"].value("text", "") : answer.dump();
  EXPECT_NE(text.find("I'll look again at "), std::string::npos) << text;
  ASSERT_TRUE(wait_event(workspace, "check-backs-changed")) << read_log(home);

  const Json listed = workspace.call("check_back_list", {{"companionId", "quon"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  const Json watch = listed["ok"][0];
  EXPECT_EQ(watch["callId"], "call-cb");
  EXPECT_EQ(watch["state"], "open");
  EXPECT_EQ(watch["wake"], Json({{"kind", "time"}}));
  const std::string id = watch["id"];
  EXPECT_EQ(workspace.call("check_back_list", {{"companionId", "someone"}})["ok"], Json::array());

  // Five minutes pass: the watch is due, and the next scheduler pass looks.
  {
    auto db = Db::open(home.data() / "Quonvelli" / "routines.db", kWalFullSync);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->run("UPDATE check_backs SET next_at=?2 WHERE id=?1", id,
                        static_cast<std::int64_t>(now_unix_ms()) - 1'000));
  }
  auto ended = wait_event(workspace, "check-back-ended", 90s);
  ASSERT_TRUE(ended) << read_log(home);
  EXPECT_EQ((*ended)["id"], id);
  EXPECT_EQ((*ended)["companionId"], "quon");
  EXPECT_EQ((*ended)["state"], "done");
  EXPECT_NE((*ended)["report"].get<std::string>().find("web-7 is live."), std::string::npos) << ended->dump();
  EXPECT_NE(read_log(home).find("ui  check-back look queued " + id + ": task "), std::string::npos) << read_log(home);

  bool looked_with_prompt = false;
  for (const auto& r : peer.requests())
    if (has(r, "You set this check-back on") && has(r, "About: the deploy of web-7 on the staging pipeline") &&
        has(r, "Last check: first check\\nCheck 1 of 12.") && has(r, "This is a check-back you set for yourself."))
      looked_with_prompt = true;
  EXPECT_TRUE(looked_with_prompt);

  Json message;
  ASSERT_TRUE(test::eventually(
      [&] {
        const Json history = island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
        if (!history.contains("ok")) return false;
        for (const auto& m : history["ok"])
          if (m.value("role", "") == "assistant" && m.value("content", "").find("web-7 is live.") != std::string::npos)
            message = m;
        return !message.is_null();
      },
      30s))
      << island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}}).dump();
  EXPECT_EQ(message["content"], "The pipeline shows build 42 finished.\n\nweb-7 is live.");

  EXPECT_EQ(workspace.call("check_back_list", {{"companionId", "quon"}})["ok"], Json::array());
  // The card's Cancel of a watch that already ended answers its end state; a stop finds nothing open.
  EXPECT_EQ(island.call("check_back_cancel", {{"companionId", "quon"}, {"callId", "call-cb"}})["ok"], "done");
  EXPECT_EQ(island.call("check_back_cancel", {{"companionId", "quon"}, {"callId", "  "}})["ok"], nullptr);
  EXPECT_EQ(island.call("check_back_stop", {{"companionId", "quon"}, {"id", id}})["ok"], false);
  EXPECT_EQ(keyed.program->stop(), 0) << read_log(home);

  // The stored end message carries its watch.
  auto memory = Db::open(home.data() / "Quonvelli" / "memory.db");
  ASSERT_TRUE(memory) << memory.error().message;
  auto st = memory->prepare("SELECT message FROM messages");
  ASSERT_TRUE(st);
  std::optional<Json> marker;
  while (*st->step()) {
    const Json m = Json::parse(st->text(0), nullptr, false);
    if (m.is_object() && m.contains("quonvelli_check_back")) marker = m["quonvelli_check_back"];
  }
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, Json({{"id", id}, {"state", "done"}, {"result", true}}));

  auto checkins = Db::open(home.data() / "Quonvelli" / "checkins.db");
  ASSERT_TRUE(checkins) << checkins.error().message;
  auto row = checkins->prepare("SELECT source, companion_id, title FROM checkins WHERE source_id=?1");
  ASSERT_TRUE(row);
  row->bind(1, id);
  ASSERT_TRUE(*row->step()) << read_log(home);
  EXPECT_EQ(row->text(0), "check_back_done");
  EXPECT_EQ(row->text(1), "quon");
  EXPECT_FALSE(row->text(2).empty());
}

}  // namespace
}  // namespace qv
