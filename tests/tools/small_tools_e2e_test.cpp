// The real quonvelli binary: the GIF picker's search and the place map over the IPC against
// loopback GIPHY and tile peers, and a chat turn whose scripted provider remembers, reacts
// and keeps a plan.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The eight signature bytes of a PNG followed by plain text: enough for the tile to come back as a
// data:image/png address, though no decoder could draw it.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "tile";

std::map<std::string, std::string> tool_results(const Json& body) {
  std::map<std::string, std::string> out;
  if (!body.contains("messages")) return out;
  // The role is tested first, so an assistant message whose content is null never reaches the
  // string read, which would throw on a null. If an id comes twice, the later message wins.
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
  return out;
}

TEST(SmallToolsEndToEnd, GifSearchPlaceMapAndATurnThatRemembersReactsAndPlans) {
  test::RawHttpServer services([](const test::RawRequest& r) {
    // One loopback server plays both services, told apart by the path. The title carries a bell
    // character and the sizes are strings; the search result checked below must hold "Cat wave"
    // and the numbers 200 and 150.
    if (r.target.starts_with("/v1/gifs/"))
      return test::RawReply::text(200, R"({"data":[{"title":"Cat\u0007 wave","images":{"fixed_width":{"url":"https://media.giphy.com/media/c/200w.gif","width":"200","height":"150"}}}]})");
    return test::RawReply::text(200, kPng);
  });
  test::FakeProvider peer;
  std::mutex mu;
  std::vector<Json> bodies;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    // The turn's first line is written beside it; "-" says nothing.
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    // The person's words stay in the history each round sends, so this text marks every round of
    // the turn, not just the first.
    const bool turn = request.body.find("remember that I am vegetarian") != std::string::npos;
    std::size_t n = 0;
    {
      // The handler runs outside the test's own thread, so the push and the count share one lock;
      // n is then this request's place in the turn, 1 for the first round.
      std::lock_guard lock(mu);
      if (turn) bodies.push_back(body);
      n = bodies.size();
    }
    if (turn && n == 1)
      return test::FakeProvider::chat_tool_calls({
          {"c_rem", "remember", R"({"action":"add","kind":"fact","text":"Is vegetarian","quote":"I am vegetarian"})"},
          {"c_react", "react_to_message", R"({"emoji":"🥦"})"},
          {"c_plan", "update_plan", R"({"items":[{"content":"Find recipes","status":"in_progress"}]})"},
          {"c_tasks", "task_control", R"({"action":"list"})"},
          {"c_gone", "task_control", R"({"action":"cancel","task_id":"nope"})"},
      });
    return test::FakeProvider::chat_completion("Noted, and here is a plan.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  // Both spellings are set because clients differ in which one they read; either keeps a proxy
  // configured on the machine from catching the loopback requests.
  test::RunningProgram program(home, {"QUONVELLI_GIPHY_URL=" + services.url(""), "QUONVELLI_TILES_URL=" + services.url(""),
                                    "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  auto island = program.connect("island");
  ASSERT_TRUE(island);

  // This has to come before the key is stored, while the search has nothing to send.
  EXPECT_EQ(island->call("gif_search", {{"query", "cats"}})["error"], "Add a GIPHY key to use GIFs.");
  ASSERT_TRUE(settings->call("secret_set", {{"key", "gif-giphy"}, {"value", "Gk42"}}).contains("ok"));
  ASSERT_TRUE(test::store_gateway_key(*settings));
  // The padded query must reach the service as q=cats. The ordered call keeps the members as sent,
  // so the dump below can be compared as text.
  auto gifs = island->call_ordered("gif_search", {{"query", "  cats  "}});
  ASSERT_TRUE(gifs.contains("ok")) << gifs.dump();
  // The members come in the order the GIF record writes them.
  EXPECT_EQ(gifs["ok"].dump(), R"([{"url":"https://media.giphy.com/media/c/200w.gif","title":"Cat wave","width":200,"height":150}])");
  // Read this before the map is asked for: the tiles come from the same server, and the last
  // request would then be a tile's.
  EXPECT_EQ(services.requests().back().target,
            "/v1/gifs/search?api_key=Gk42&limit=24&rating=pg-13&bundle=messaging_non_clips&q=cats");
  // The key is stored by now, so this refusal can only be about which window asks.
  const Json refused = settings->call("gif_search", {{"query", "cats"}});
  EXPECT_EQ(refused["error"], "Only the island and the workspace can search GIFs.") << refused.dump();

  auto map = island->call("place_map", Json::parse(R"({"request":{"points":[{"lon":-9.14,"lat":38.71}]}})"));
  ASSERT_TRUE(map.contains("ok")) << map.dump();
  ASSERT_TRUE(map["ok"].is_object()) << map.dump();
  EXPECT_EQ(map["ok"]["tiles"][0]["z"], 15);
  EXPECT_TRUE(map["ok"]["tiles"][0]["src"].get<std::string>().starts_with("data:image/png;base64,"));
  const Json no_map = settings->call("place_map", {{"request", Json::object()}});
  EXPECT_EQ(no_map["error"], "Only the chat can draw a map.") << no_map.dump();

  // The query holds the words the handler looks for and the exact quote the remember call gives.
  auto answer = island->call(
      "chat_send",
      {{"query", "Please remember that I am vegetarian and plan my week"}, {"context", nullptr}, {"companionId", "quon"}},
      30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  std::lock_guard lock(mu);
  // The first body shows what was offered; the second carries the five results back, so both must
  // exist before they are indexed.
  ASSERT_GE(bodies.size(), 2u);
  std::set<std::string> offered;
  for (const auto& tool : bodies[0]["tools"]) offered.insert(tool["function"]["name"]);
  for (std::string name : {"remember", "react_to_message", "send_gif", "weather_forecast", "find_places", "update_plan"})
    EXPECT_TRUE(offered.contains(name)) << name << " is not offered";
  auto results = tool_results(bodies[1]);
  EXPECT_EQ(results["c_rem"], R"({"saved":1,"kind":"fact","text":"Is vegetarian"})");
  EXPECT_EQ(results["c_react"], R"({"ok":true,"emoji":"🥦"})");
  EXPECT_EQ(results["c_plan"], R"({"ok":true,"plan":"[in_progress] Find recipes"})");
  EXPECT_EQ(results["c_tasks"], R"({"tasks":[]})");
  EXPECT_EQ(results["c_gone"], R"({"error":"That task is not active in this conversation."})");
  // The plan kept in round one is already part of the request for round two.
  EXPECT_NE(bodies[1].dump().find("Current plan (update it via update_plan"), std::string::npos);

  // The program is stopped before its database is opened, so the test reads what was really stored
  // and not what a running process still holds.
  program.stop();
  auto db = Db::open(home.memory_db());
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT companion_id,text,kind,state FROM memory_facts");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "quon");
  EXPECT_EQ(st->text(1), "Is vegetarian");
  EXPECT_EQ(st->text(3), "active");
  // The reaction is on the person's stored message, wherever the store keeps the thread's rows.
  std::string stored;
  // Both statements must prepare, so both tables have to exist, though the reaction may be found
  // in either.
  for (auto sql : {"SELECT message FROM messages WHERE provider='quon:conversation'",
                   "SELECT messages FROM conversations WHERE provider='quon:conversation'"}) {
    auto rows = db->prepare(sql);
    ASSERT_TRUE(rows);
    while (*rows->step()) stored += rows->text(0);
  }
  EXPECT_NE(stored.find(R"("quonvelli_agent_reaction":"🥦")"), std::string::npos) << stored;
}

}  // namespace
}  // namespace qv
