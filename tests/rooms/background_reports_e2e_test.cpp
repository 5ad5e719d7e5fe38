// Background work a room's or a group's member hands off, through the real quonvelli binary
// over the IPC against a scripted loopback provider: the member's turn runs long and hands
// the rest of its work to a side task, whose report comes back into the room (with the steps
// it took) or into the group's run (answering the member's message that handed the work
// off), not into the companion's own conversation; a background child of its own is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <iterator>
#include <map>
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
using test::FakeProvider;

constexpr std::string_view kSideRoom = "You are speaking in a room, and the room already heard you are on this";
constexpr std::string_view kSideGroup = "You are speaking in a group. The group already heard you are on this";
constexpr std::string_view kReport = "Three flights to Lisbon leave tomorrow.";
constexpr std::string_view kAck = "I'll look for flights and post them here.";

bool has(const test::RecordedRequest& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

bool offers_tool(const test::RecordedRequest& r, std::string_view name) {
  const Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("tools")) return false;
  for (const auto& tool : body["tools"])
    if (tool.is_object() && tool.contains("function") && tool["function"].value("name", "") == name) return true;
  return false;
}

std::string add_companion(const test::ProgramHome& home, const std::string& name) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  companions::CompanionSettings cs;
  cs.chat_provider = "custom";
  companions::Companion c;
  c.name = name;
  c.color = "#112233";
  c.theme = "fern";
  c.provider = "custom";
  c.model = "scripted-model";
  auto saved = companions::save_companion(companions::CompanionsStore(), c, cs);
  EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message);
  return saved.ok() ? saved->id : std::string();
}

// The member's turn (told apart by `member_marker`) works inline until it is reminded that
// the person is waiting, then says what is left and hands the rest to the background, as a
// room's or a group's turn does (a background child of its own is refused there). The side
// turn looks something up with a tool, then reports once `before_report` returns.
void script(FakeProvider& peer, std::string member_marker, std::function<void()> before_report = {}) {
  auto handed = std::make_shared<std::atomic<bool>>(false);
  auto steps = std::make_shared<std::atomic<int>>(0);
  peer.set_handler([member_marker, before_report, handed, steps](const test::RecordedRequest& r) {
    if (has(r, kSideRoom) || has(r, kSideGroup)) {
      if (!has(r, "child_look")) return FakeProvider::chat_tool_calls({{"child_look", "quonvelli_guide", "{}"}});
      if (before_report) before_report();
      return FakeProvider::chat_completion(std::string(kReport));
    }
    // Later turns of the member (the room's conversation goes on) hand nothing off.
    if (has(r, member_marker) && has(r, "\"tools\"") && !handed->load()) {
      if (has(r, "the person is still waiting")) {
        handed->store(true);
        return FakeProvider::chat_tool_calls({{"call_bg", "tool_output_read", R"({"id":"none"})"}}, std::string(kAck));
      }
      auto slow = FakeProvider::chat_tool_calls(
          {{"call_" + std::to_string(++*steps), "tool_output_read", R"({"id":"none"})"}});
      slow.stall_before_head = 8s;
      return slow;
    }
    if (has(r, member_marker)) return FakeProvider::chat_completion("PASS");
    return FakeProvider::chat_completion("A title");
  });
}

// The first event named `name` whose payload passes `match`, within a generous limit.
std::optional<Json> wait_for(test::WsClient& client, std::string_view name, const std::function<bool(const Json&)>& match,
                             std::vector<std::string>* names_seen = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = client.next_event(1s);
    if (!event) continue;
    if (names_seen != nullptr) names_seen->push_back((*event)["event"]);
    if ((*event)["event"] == name && match((*event)["payload"])) return (*event)["payload"];
  }
  return std::nullopt;
}

// The tool calls' progress entries, by call id, seen until the first event named `name` whose
// payload passes `match`; that payload, or none within a generous limit.
std::optional<Json> progress_until(test::WsClient& client, std::string_view name,
                                   const std::function<bool(const Json&)>& match,
                                   std::map<std::string, std::vector<Json>>& progress) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = client.next_event(1s);
    if (!event) continue;
    const Json& payload = (*event)["payload"];
    if ((*event)["event"] == "chat-progress" && payload.contains("toolCallId") && payload["toolCallId"].is_string())
      progress[payload["toolCallId"].get<std::string>()].push_back(payload);
    if ((*event)["event"] == name && match(payload)) return payload;
  }
  return std::nullopt;
}

// The member's own tool call and the call of the child it handed off each show every entry
// on `surface`.
void expect_progress_on(const std::map<std::string, std::vector<Json>>& progress, const std::string& surface) {
  for (const std::string call : {"call_1", "child_look"}) {
    SCOPED_TRACE(call);
    auto it = progress.find(call);
    ASSERT_TRUE(it != progress.end() && !it->second.empty());
    for (const Json& entry : it->second) EXPECT_EQ(entry.value("surface", Json()), surface) << entry.dump();
  }
}

std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The companion's own conversation never sees the report.
bool conversation_holds_report(const test::ProgramHome& home, const std::string& companion) {
  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!db) return false;
  auto st = db->prepare("SELECT message FROM messages WHERE provider=?1");
  if (!st) return false;
  st->bind(1, companion + ":conversation");
  while (true) {
    auto row = st->step();
    if (!row || !*row) return false;
    if (st->text(0).find(kReport) != std::string::npos) return true;
  }
}

TEST(BackgroundReports, AMembersBackgroundWorkReportsIntoTheRoomWithItsSteps) {
  FakeProvider peer;
  script(peer, "You are Ada, in the room #lab");
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  auto gateway = test::start_with_gateway_key(home, "sk-loopback", /*workspace=*/true);
  auto& workspace = gateway.workspace;
  ASSERT_TRUE(gateway.island && workspace);

  const Json saved = workspace->call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {"quon", ada}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];
  const Json answer =
      workspace->call("room_send", {{"roomId", room_id}, {"prompt", "@Ada find me flights"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["reply"]["text"], kAck);
  const std::string run_id = answer["ok"]["runId"];

  std::vector<std::string> names;
  auto report = wait_for(*gateway.island, "room-turn", [](const Json& m) { return m["text"] == kReport; }, &names);
  ASSERT_TRUE(report) << "the report reaches the room";
  EXPECT_EQ((*report)["roomId"], room_id);
  EXPECT_EQ((*report)["runId"], run_id);
  EXPECT_EQ((*report)["authorKind"], "companion");
  EXPECT_EQ((*report)["authorId"], ada);
  EXPECT_EQ((*report)["authorName"], "Ada");
  EXPECT_TRUE((*report)["parentId"].is_null());
  // The child's tool step is shown on the report, marked with its task.
  ASSERT_TRUE((*report)["steps"].is_array());
  ASSERT_FALSE((*report)["steps"].empty()) << report->dump();
  const std::string task_id = (*report)["steps"][0].value("workerTaskId", "");
  EXPECT_FALSE(task_id.empty()) << report->dump();
  for (const auto& step : (*report)["steps"]) EXPECT_EQ(step.value("workerTaskId", ""), task_id);
  EXPECT_TRUE((*report)["sources"].empty());
  EXPECT_TRUE(wait_for(*gateway.island, "room-changed", [](const Json&) { return true; }))
      << "room-changed follows the report";

  // Stored the same way: the room lists it, with its steps.
  const Json listed = workspace->call("room_messages", {{"roomId", room_id}, {"parentId", nullptr}});
  ASSERT_TRUE(listed.contains("ok"));
  Json stored;
  for (const auto& m : listed["ok"])
    if (m["text"] == kReport) stored = m;
  ASSERT_TRUE(stored.is_object()) << listed.dump();
  EXPECT_EQ(stored["id"], (*report)["id"]);
  EXPECT_EQ(stored["steps"], (*report)["steps"]);
  EXPECT_TRUE(test::eventually(
      [&] { return read_log(home).find("ui  a room member's background report joined room " + room_id) != std::string::npos; },
      20s));
  EXPECT_FALSE(conversation_holds_report(home, ada));
}

// The member's own tool call and the background child's both show their progress in the room.
TEST(BackgroundReports, ToolProgressOfAMembersTurnAndOfItsChildCarriesTheRoom) {
  FakeProvider peer;
  script(peer, "You are Ada, in the room #lab");
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  auto gateway = test::start_with_gateway_key(home, "sk-loopback", /*workspace=*/true);
  ASSERT_TRUE(gateway.island && gateway.workspace);
  const Json saved = gateway.workspace->call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {"quon", ada}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];
  const Json answer = gateway.workspace->call(
      "room_send", {{"roomId", room_id}, {"prompt", "@Ada find me flights"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  std::map<std::string, std::vector<Json>> progress;
  ASSERT_TRUE(progress_until(*gateway.island, "room-turn", [](const Json& m) { return m["text"] == kReport; }, progress));
  expect_progress_on(progress, "room:" + room_id);
}

TEST(BackgroundReports, AGroupMembersBackgroundWorkAnswersTheMessageThatHandedItOff) {
  FakeProvider peer;
  test::ProgramHome home;
  // The report comes once the discussion has stored the answer that handed the work off.
  const auto answer_stored = [&home] {
    (void)test::eventually(
        [&] {
          auto db = Db::open(home.data() / "Quonvelli" / "companions.db", DbOptions{.read_only = true});
          if (!db) return false;
          auto st = db->prepare("SELECT 1 FROM companion_group_messages WHERE text=?1");
          if (!st) return false;
          st->bind(1, kAck);
          auto row = st->step();
          return row && *row;
        },
        20s);
  };
  script(peer, "You are Ada, speaking in the Quonvelli group", answer_stored);
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  auto gateway = test::start_with_gateway_key(home, "sk-loopback", /*workspace=*/true);
  auto& workspace = gateway.workspace;
  ASSERT_TRUE(gateway.island && workspace);

  const Json group = {{"name", "Travel"},
                      {"mode", "roundtable"},
                      {"members", {{{"companionId", ada}, {"role", "lead"}}, {{"companionId", "quon"}, {"sort", 1}}}}};
  const Json saved = workspace->call("companion_group_save", {{"group", group}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string group_id = saved["ok"]["id"];
  const Json answer = workspace->call("companion_group_send", {{"groupId", group_id}, {"prompt", "@Ada find me flights"}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const Json& messages = answer["ok"]["messages"];
  ASSERT_GE(messages.size(), 2u) << messages.dump();
  const Json& handed = messages[1];
  EXPECT_EQ(handed["speakerId"], ada);
  EXPECT_EQ(handed["text"], kAck);
  const std::string run_id = answer["ok"]["runId"];

  std::map<std::string, std::vector<Json>> progress;
  auto report =
      progress_until(*gateway.island, "companion-group-turn", [](const Json& m) { return m["text"] == kReport; }, progress);
  ASSERT_TRUE(report) << "the report reaches the group";
  expect_progress_on(progress, "group:" + group_id);
  EXPECT_EQ((*report)["groupId"], group_id);
  EXPECT_EQ((*report)["runId"], run_id);
  EXPECT_EQ((*report)["speakerKind"], "companion");
  EXPECT_EQ((*report)["speakerId"], ada);
  EXPECT_EQ((*report)["replyTo"], handed["id"]);
  EXPECT_EQ((*report)["status"], "done");

  const Json listed = workspace->call("companion_group_messages", {{"groupId", group_id}});
  ASSERT_TRUE(listed.contains("ok"));
  Json stored;
  for (const auto& m : listed["ok"])
    if (m["text"] == kReport) stored = m;
  ASSERT_TRUE(stored.is_object()) << listed.dump();
  EXPECT_EQ(stored["id"], (*report)["id"]);
  EXPECT_EQ(stored["replyTo"], handed["id"]);
  EXPECT_TRUE(test::eventually(
      [&] {
        return read_log(home).find("ui  a group member's background report joined group " + group_id) !=
               std::string::npos;
      },
      20s));
  EXPECT_FALSE(conversation_holds_report(home, ada));
}

// A room member's turn asking for a background child of its own is refused: the member hears
// why, and no task is scheduled.
TEST(BackgroundReports, AMembersOwnBackgroundChildIsRefused) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (!has(r, "You are Ada, in the room #lab")) return FakeProvider::chat_completion("A title");
    if (has(r, "call_bg")) return FakeProvider::chat_completion("I can only look now, not in the background.");
    if (!offers_tool(r, "subagent")) return FakeProvider::chat_completion("PASS");
    const Json call = {{"agent", "general"},
                       {"description", "Flights"},
                       {"prompt", "Find flights to Lisbon"},
                       {"background", true},
                       {"acknowledgment", std::string(kAck)}};
    return FakeProvider::chat_tool_calls({{"call_bg", "subagent", call.dump()}});
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  auto gateway = test::start_with_gateway_key(home, "sk-loopback", /*workspace=*/true);
  ASSERT_TRUE(gateway.island && gateway.workspace);
  const Json saved = gateway.workspace->call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {ada}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const Json answer = gateway.workspace->call(
      "room_send", {{"roomId", saved["ok"]["id"]}, {"prompt", "find me flights"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["reply"]["text"], "I can only look now, not in the background.");
  bool told = false;
  for (const auto& r : peer.requests())
    told = told || has(r, "Background tasks are only available in a normal companion turn.");
  EXPECT_TRUE(told);
  auto db = Db::open(home.data() / "Quonvelli" / "tasks.db", DbOptions{.read_only = true});
  if (db) {
    auto st = db->prepare("SELECT COUNT(*) FROM background_tasks");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->int64(0), 0);
  }
}

}  // namespace
}  // namespace qv
