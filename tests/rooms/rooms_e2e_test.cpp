// Rooms and companion groups driven through the real quonvelli binary over the IPC, with
// several companions answering from a scripted loopback provider.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeProvider;

// Searches the raw request body, which is JSON text, so a line break inside a prompt has to be
// looked for as a backslash followed by n. That is why the needles further down write "\\n" and
// not "\n".
bool has(const test::RecordedRequest& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

// Saves a companion straight into the store from the test process, not through the IPC. The tests
// call it before the program starts. A failed save is recorded as a non-fatal failure and gives
// back an empty id, so the test runs on to its later checks.
std::string add_companion(const test::ProgramHome& home, const std::string& name) {
  // Both variables must be set before CompanionsStore() is built below, so that the store in this
  // process resolves to the test home the program is later started with. They stay in force until
  // the function returns.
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

// The store as the program lays it out under the directory handed over as APPDATA. Tests read rows
// from it and also plant triggers in it to make chosen writes fail.
fs::path companions_db(const test::ProgramHome& home) { return home.data() / "Quonvelli" / "companions.db"; }

// Gives the first column of each row as text. A failed open, prepare or step ends the list
// quietly, so a failure looks like a query without rows. A COUNT(*) query avoids that doubt: an
// empty table gives one row, "0", and an unreadable one gives none.
std::vector<std::string> column(const fs::path& file, const std::string& sql) {
  std::vector<std::string> out;
  auto db = Db::open(file, DbOptions{.read_only = true});
  if (!db) return out;
  auto st = db->prepare(sql);
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    // An SQL NULL comes out as the word "null", which keeps the row in the list in its place.
    out.push_back(st->is_null(0) ? "null" : st->text(0));
  }
  return out;
}

// Events of one name seen on `client` until `until` holds for one of them or time runs out.
std::vector<Json> events_until(test::WsClient& client, std::string_view name,
                               const std::function<bool(const Json&)>& until, std::chrono::seconds limit = 30s) {
  // Holds the payloads in order of arrival, with the matching one last. When time runs out the
  // list holds whatever came, so callers must check that it is not empty and look at its last
  // entry before relying on a match.
  std::vector<Json> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting a second at a time lets the loop look at the deadline again when nothing arrives;
    // the whole wait can overrun the limit by about that second.
    auto event = client.next_event(1s);
    // Events with another name are consumed and dropped here, so a later call on the same client
    // cannot find them. It carries on after the last event this one read.
    if (!event || (*event)["event"] != name) continue;
    seen.push_back((*event)["payload"]);
    if (until((*event)["payload"])) break;
  }
  return seen;
}

// What a test holds while the program runs. Members are destroyed in reverse order, so the
// workspace connection goes away before the gateway program it talks to.
struct Started {
  test::GatewayProgram gateway;
  std::unique_ptr<test::WsClient> workspace;
};

Started start(const test::ProgramHome& home) {
  Started s;
  s.gateway = test::start_with_gateway_key(home, "sk-loopback");
  // The pointer stays null when the program did not start, which is why the tests assert on the
  // workspace before they dereference it.
  if (s.gateway.program->started()) s.workspace = s.gateway.program->connect("workspace");
  return s;
}

// Keys in the order the object yields them, so comparing with a literal list checks the order of
// the fields in an answer as well as their names.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Drives one roundtable from question to synthesis, then checks the same run from several sides:
// the answer, the prompts the provider received, the events, the database and the group list.
// After that it covers a message to one named member and the refusals.
TEST(GroupDiscussion, ARoundtableAnswersInTurnAndTheLeadSumsUp) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    // Ada is both lead and member, so she is asked twice. The wording of the prompt tells the two
    // apart: this one asks for the synthesis, the next one for her own answer.
    if (has(r, "You are the lead of the Quonvelli group"))
      return FakeProvider::chat_completion("Tea wins.\nAgreements: tea\nDisagreements: none\nNext action: brew");
    if (has(r, "You are Ada, speaking in the Quonvelli group"))
      return FakeProvider::chat_completion("Tea, clearly.\nTo: group\nStatus: done\nResult: Tea.\nEvidence: none");
    if (has(r, "You are Bo, speaking in the Quonvelli group"))
      return FakeProvider::chat_completion("Tea for me too.\nTo: user\nStatus: partial\nResult: Tea.");
    // Ada and Bo are matched above, so of the three members only Quon gets this far. The order of
    // the checks matters, because this shorter text is part of their prompts too.
    if (has(r, "speaking in the Quonvelli group"))
      return FakeProvider::chat_completion("Coffee, sorry.\nStatus: blocked\nUnblock: a kettle");
    // Answers requests that are not part of the discussion, so that they cannot be mistaken for a
    // member's turn.
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  const std::string bo = add_companion(home, "Bo");
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island && started.workspace);
  auto& workspace = *started.workspace;

  // Ada carries the lead role and no sort number, Bo has 1 and Quon 2. The discussion below runs
  // in the order Ada, Bo, Quon and ends with Ada's synthesis.
  const Json group = {{"name", "Tasters"},
                      {"mode", "roundtable"},
                      {"members", {{{"companionId", ada}, {"role", "lead"}},
                                   {{"companionId", bo}, {"sort", 1}},
                                   {{"companionId", "quon"}, {"sort", 2}}}}};
  const Json saved = workspace.call("companion_group_save", {{"group", group}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string group_id = saved["ok"]["id"];
  EXPECT_TRUE(group_id.starts_with("group-"));
  // The same group that the workspace could save is refused on the island's connection, so the
  // refusal depends on who calls and not on the content.
  auto refused = started.gateway.island->call("companion_group_save", {{"group", group}});
  EXPECT_EQ(refused["error"], "Only the Workspace can change a companion group.");
  EXPECT_EQ(started.gateway.island->call("companion_group_send", {{"groupId", group_id}, {"prompt", "x"}})["error"],
            "Only the Workspace can start a group discussion.");

  // The ordered call keeps the fields as they were sent, which keys_of needs. The blanks around
  // the prompt are there on purpose: the stored question must come back without them.
  const OrderedJson answer =
      workspace.call_ordered("companion_group_send", {{"groupId", group_id}, {"prompt", "  Tea or coffee?  "}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const OrderedJson& result = answer["ok"];
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"runId", "messages"}));
  const OrderedJson& messages = result["messages"];
  // One question, three answers and one synthesis. This has to be fatal, since the checks below
  // index into the list up to 4.
  ASSERT_EQ(messages.size(), 5u) << messages.dump();
  EXPECT_EQ(keys_of(messages[0]),
            (std::vector<std::string>{"id", "groupId", "runId", "step", "speakerKind", "speakerId", "speakerName",
                                      "toKind", "toId", "replyTo", "kind", "status", "text", "evidence", "unblock",
                                      "createdAt"}));
  // One row for each message. The speaker "null" stands for a JSON null, because the person who
  // asked has no speaker id.
  struct Expected {
    std::string speaker, kind, status, text, to;
  };
  // Shows how the scripted replies are taken apart. Bo's "To: user" and "Status: partial" lines
  // become fields and leave only "Tea for me too." as text. Quon's reply names no addressee and
  // falls back to the group. The synthesis keeps its Agreements, Disagreements and Next action
  // lines in the text and goes to the user.
  const std::vector<Expected> expected = {{"null", "message", "done", "Tea or coffee?", "group"},
                                          {ada, "answer", "done", "Tea, clearly.", "group"},
                                          {bo, "answer", "partial", "Tea for me too.", "user"},
                                          {"quon", "answer", "blocked", "Coffee, sorry.", "group"},
                                          {ada, "synthesis", "done", "Tea wins.\nAgreements: tea\nDisagreements: none\nNext action: brew", "user"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& m = messages[i];
    // Steps count from 0 within the run, so the question is step 0 and the synthesis step 4.
    EXPECT_EQ(m["step"], i) << i;
    EXPECT_EQ(m["speakerId"].is_null() ? std::string("null") : m["speakerId"].get<std::string>(), expected[i].speaker)
        << i;
    EXPECT_EQ(m["kind"], expected[i].kind) << i;
    EXPECT_EQ(m["status"], expected[i].status) << i;
    EXPECT_EQ(m["text"], expected[i].text) << i;
    EXPECT_EQ(m["toKind"], expected[i].to) << i;
  }
  // Quon's "Unblock: a kettle" line ends up in its own field, next to the blocked status.
  EXPECT_EQ(messages[3]["unblock"], "a kettle");
  EXPECT_EQ(messages[1]["replyTo"], messages[0]["id"]);

  // Every member's prompt carried the transcript so far; the person's message reached each.
  std::size_t member_prompts = 0;
  // The synthesis prompt is worded differently and is not counted here, so three members give
  // exactly three matches.
  for (const auto& r : peer.requests())
    if (has(r, "speaking in the Quonvelli group")) {
      ++member_prompts;
      EXPECT_TRUE(has(r, "The user's current message:\\nTea or coffee?")) << r.body.substr(0, 400);
    }
  EXPECT_EQ(member_prompts, 3u);

  // These events were sent while the call above was still waiting, and the island's client hands
  // them out now. Four times "thinking" is one for each of the three answers and one for the
  // synthesis.
  auto statuses = events_until(*started.gateway.island, "companion-group-run-changed",
                               [](const Json& p) { return p["status"] == "complete"; });
  std::vector<std::string> seen;
  for (const auto& p : statuses) seen.push_back(p["status"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "thinking", "thinking", "thinking", "thinking", "complete"}));

  EXPECT_EQ(column(companions_db(home), "SELECT status FROM companion_group_runs"),
            (std::vector<std::string>{"complete"}));
  // Reads the messages back through the IPC, so the five in the answer are also the five that were
  // stored.
  const Json listed = workspace.call("companion_group_messages", {{"groupId", group_id}});
  ASSERT_TRUE(listed.contains("ok"));
  EXPECT_EQ(listed["ok"].size(), 5u);
  const Json groups = workspace.call("companion_group_list");
  ASSERT_TRUE(groups.contains("ok"));
  // The preview in the group list is the newest message, here the synthesis.
  EXPECT_EQ(groups["ok"][0]["lastMessage"], expected[4].text);
  EXPECT_EQ(groups["ok"][0]["running"], false);
  // No working conversation of a member stays behind.
  EXPECT_TRUE(column(home.memory_db(), "SELECT provider FROM messages WHERE provider LIKE 'group:%'").empty());

  // Naming one member makes it the only speaker: one answer, no synthesis.
  const Json named = workspace.call("companion_group_send", {{"groupId", group_id}, {"prompt", "@Bo and you?"}}, 60s);
  ASSERT_TRUE(named.contains("ok")) << named.dump();
  ASSERT_EQ(named["ok"]["messages"].size(), 2u);
  EXPECT_EQ(named["ok"]["messages"][1]["speakerId"], bo);

  // A send that must fail: the arguments, the exact error expected and a short name that marks the
  // row in a failure message.
  struct Refusal {
    std::string name;
    Json args;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"blank", {{"groupId", group_id}, {"prompt", "   "}}, "Ask the group a question of at most 4000 characters."},
      {"long", {{"groupId", group_id}, {"prompt", std::string(4001, 'q')}},
       "Ask the group a question of at most 4000 characters."},
      {"gone", {{"groupId", "group-gone"}, {"prompt", "x"}}, "Group no longer exists."},
      {"reply elsewhere", {{"groupId", group_id}, {"prompt", "x"}, {"replyTo", "gmsg-elsewhere"}},
       "The message being replied to is no longer in this group."},
  };
  // Each refusal comes back as an error answer, with no provider reply scripted for it.
  for (const auto& r : refusals) EXPECT_EQ(workspace.call("companion_group_send", r.args, 30s)["error"], r.error) << r.name;
  // Two runs: the roundtable and the message to Bo. The four refused sends must not leave a run
  // row behind.
  EXPECT_EQ(column(companions_db(home), "SELECT COUNT(*) FROM companion_group_runs"), (std::vector<std::string>{"2"}));
}

// Deletes a group while one of its members is still being waited for. One connection has the send
// outstanding, a second one does the deleting, and the island's connection supplies the events
// that keep the steps in order.
TEST(GroupDiscussion, DeletingTheGroupStopsItsRunAndLeavesNothingBehind) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (has(r, "speaking in the Quonvelli group")) {
      auto reply = FakeProvider::chat_completion("Too late.");
      // Holds back even the start of the reply for 15 seconds, which leaves time for the second
      // send and the delete while the run is still going.
      reply.stall_before_head = 15s;
      return reply;
    }
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island && started.workspace);
  // The first workspace connection will be waiting for its send to be answered, so the competing
  // calls go over one of their own.
  auto second = started.gateway.program->connect("workspace");
  ASSERT_TRUE(second);
  const Json saved = started.workspace->call(
      "companion_group_save", {{"group", {{"name", "G"}, {"members", {{{"companionId", ada}}, {{"companionId", "quon"}}}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string group_id = saved["ok"]["id"];

  // Sends without waiting and keeps the request's number, with which the answer is collected after
  // the group has been deleted.
  const long long sent = started.workspace->send("companion_group_send", {{"groupId", group_id}, {"prompt", "Go"}});
  // The steps below only mean something once the run is under way. Without this wait the second
  // send or the delete could arrive before the first send has started anything.
  auto thinking = events_until(*started.gateway.island, "companion-group-run-changed",
                               [](const Json& p) { return p["status"] == "thinking"; });
  ASSERT_FALSE(thinking.empty());
  ASSERT_EQ(thinking.back()["status"], "thinking");
  // A second run is refused while this one answers.
  EXPECT_EQ(second->call("companion_group_send", {{"groupId", group_id}, {"prompt", "Again"}})["error"],
            "Another room or group is answering. Wait for it to finish first.");
  const Json deleted = second->call("companion_group_delete", {{"groupId", group_id}});
  EXPECT_TRUE(deleted.contains("ok") && deleted["ok"].is_null()) << deleted.dump();
  // Being cut short is not an error for the one who sent the message: the call still answers with
  // "ok".
  const Json answer = started.workspace->answer(sent, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // Reading goes on after the "thinking" event consumed above, so this finds how the run ended.
  auto ended = events_until(*started.gateway.island, "companion-group-run-changed",
                            [](const Json& p) { return p["status"] == "interrupted"; });
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back()["status"], "interrupted");
  // Read only after the interrupted send has answered, so a row written late by the ending run
  // would show up in the count.
  EXPECT_EQ(column(companions_db(home), "SELECT COUNT(*) FROM companion_group_messages"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(column(companions_db(home), "SELECT COUNT(*) FROM companion_group_runs"), (std::vector<std::string>{"0"}));
  // The gate is free again.
  EXPECT_EQ(started.workspace->call("companion_group_send", {{"groupId", group_id}, {"prompt", "x"}})["error"],
            "Group no longer exists.");
}

// Follows one message through a room. Ada is named and answers, her "@Bo" gives him the turn, then
// Quon and Ada are asked and pass, which ends the chain. The rest checks what the room keeps,
// counts and refuses afterwards.
TEST(RoomConversation, CompanionsAnswerAndHandTheTurnOn) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (has(r, "You are Ada, in the room #lab")) {
      // Ada is asked twice in this run. This check comes first so that she passes on Bo's message;
      // otherwise she would repeat her question and hand the turn to him again.
      if (has(r, "New message from Bo")) return FakeProvider::chat_completion("PASS");
      return FakeProvider::chat_completion("Yes, ship it. @Bo can you check the logs?");
    }
    if (has(r, "You are Bo, in the room #lab")) return FakeProvider::chat_completion("Logs are clean.");
    // Left for Quon, since Ada and Bo are matched above. Lower case and bold marks must still
    // count as a pass, so this reply may not appear among the room's messages.
    if (has(r, "in the room #lab")) return FakeProvider::chat_completion("**pass**");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  const std::string bo = add_companion(home, "Bo");
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island && started.workspace);
  auto& workspace = *started.workspace;

  // The name is sent with blanks around it and must be stored without them; the scripted prompts
  // rely on that when they look for "#lab".
  const Json saved =
      workspace.call("room_save", {{"room", {{"name", " lab "}, {"topic", "releases"}, {"memberIds", {"quon", ada, bo}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];
  EXPECT_EQ(saved["ok"]["name"], "lab");
  EXPECT_EQ(started.gateway.island->call("room_send", {{"roomId", room_id}, {"prompt", "x"}})["error"],
            "Only the Workspace can post in a room.");

  // The prompt is trimmed like the group's. A null context means that the message carries no
  // attachment.
  const OrderedJson answer = workspace.call_ordered(
      "room_send", {{"roomId", room_id}, {"prompt", "  @Ada should we ship?  "}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const OrderedJson& result = answer["ok"];
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"runId", "user", "reply"}));
  EXPECT_EQ(result["user"]["text"], "@Ada should we ship?");
  EXPECT_EQ(result["user"]["authorName"], "You");
  EXPECT_EQ(keys_of(result["user"]),
            (std::vector<std::string>{"id", "roomId", "runId", "parentId", "authorKind", "authorId", "authorName", "text",
                                      "status", "createdAt", "replyCount", "lastReplyAt", "reactions", "steps", "sources",
                                      "gif", "attachmentName", "attachmentPath"}));
  // Bo also answers in this run, yet the single reply in the result is that of the first speaker,
  // Ada. The others have to be read from the room's list.
  EXPECT_EQ(result["reply"]["authorId"], ada);
  EXPECT_EQ(result["reply"]["runId"], result["runId"]);

  const Json listed = workspace.call("room_messages", {{"roomId", room_id}, {"parentId", nullptr}});
  ASSERT_TRUE(listed.contains("ok"));
  std::vector<std::string> authors;
  for (const auto& m : listed["ok"]) authors.push_back(m["authorName"]);
  // Bo answered Ada's question; then Quon and Ada passed, so the chain ended.
  EXPECT_EQ(authors, (std::vector<std::string>{"You", "Ada", "Bo"}));
  EXPECT_EQ(listed["ok"][2]["text"], "Logs are clean.");

  // The hand-off told Bo who asked; the person's first speaker saw the room.
  bool bo_saw_ada = false;
  // The flag keeps the outcome of the last request made for Bo. He is asked once in this script,
  // so that is the request that followed Ada's hand-off.
  for (const auto& r : peer.requests())
    if (has(r, "You are Bo, in the room #lab"))
      bo_saw_ada = has(r, "New message from Ada:\\nYes, ship it. @Bo can you check the logs?");
  EXPECT_TRUE(bo_saw_ada);

  // A companion is announced as thinking before it is known whether it will pass, so Quon and
  // Ada's second turn appear here although neither left a message.
  auto statuses = events_until(*started.gateway.island, "room-run-changed",
                               [](const Json& p) { return p["status"] == "idle"; });
  std::vector<std::string> seen;
  // Joins status and speaker into one label, with "-" where there is no speaker, as in the closing
  // "idle:-".
  for (const auto& p : statuses) seen.push_back(p["status"].get<std::string>() + ":" + (p["speakerName"].is_null() ? std::string("-") : p["speakerName"].get<std::string>()));
  EXPECT_EQ(seen, (std::vector<std::string>{"thinking:Ada", "thinking:Bo", "thinking:Quon", "thinking:Ada", "idle:-"}));

  const Json rooms = workspace.call("room_list");
  ASSERT_TRUE(rooms.contains("ok"));
  // The replies of Ada and Bo are unread. The person's own message is not counted, and receiving
  // the answer to the send does not mark the room as read.
  EXPECT_EQ(rooms["ok"][0]["unread"], 2);
  EXPECT_EQ(rooms["ok"][0]["lastPreview"], "Logs are clean.");
  EXPECT_EQ(rooms["ok"][0]["running"], false);
  EXPECT_TRUE(workspace.call("room_read", {{"roomId", room_id}})["ok"].is_null());
  EXPECT_EQ(workspace.call("room_list")["ok"][0]["unread"], 0);
  // With no run in progress, stopping the room succeeds as a call and answers false.
  EXPECT_EQ(workspace.call("room_stop", {{"roomId", room_id}})["ok"], false);
  const Json reacted = workspace.call("room_react", {{"messageId", result["reply"]["id"]}, {"emoji", "🚀"}});
  ASSERT_TRUE(reacted.contains("ok")) << reacted.dump();
  // The reaction was made from the workspace, so it counts as the person's own.
  EXPECT_EQ(reacted["ok"][0]["mine"], true);
  EXPECT_TRUE(column(home.memory_db(), "SELECT provider FROM messages WHERE provider LIKE 'room:%'").empty());

  // A thread reply answers only the thread; a missing parent is refused.
  EXPECT_EQ(workspace.call("room_send", {{"roomId", room_id}, {"prompt", "x"}, {"parentId", "msg-gone"}}, 30s)["error"],
            "The message being replied to is no longer in this room.");
  // One character beyond the limit of 4000 is enough to be refused.
  EXPECT_EQ(workspace.call("room_send", {{"roomId", room_id}, {"prompt", std::string(4001, 'x')}}, 30s)["error"],
            "Write a message of at most 4000 characters.");
  EXPECT_EQ(workspace.call("room_send", {{"roomId", "room-gone"}, {"prompt", "x"}}, 30s)["error"], "Room no longer exists.");

  EXPECT_TRUE(workspace.call("room_delete", {{"roomId", room_id}})["ok"].is_null());
  EXPECT_TRUE(workspace.call("room_list")["ok"].empty());
  // Deleting the room takes its messages along, so none are left without a room.
  EXPECT_EQ(column(companions_db(home), "SELECT COUNT(*) FROM room_messages"), (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Makes the database reject a companion's answer in the middle of a run, then checks that the
// error reaches the caller, the event, the run's row and the group list.
TEST(GroupDiscussion, AStoreFailureMarksTheRunFailedAndSaysSo) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (has(r, "speaking in the Quonvelli group")) return FakeProvider::chat_completion("An answer.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island && started.workspace);
  const Json saved = started.workspace->call(
      "companion_group_save", {{"group", {{"name", "G"}, {"members", {{{"companionId", ada}}, {{"companionId", "quon"}}}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  {
    // The block closes this second connection before the send below starts writing to the same
    // file.
    auto db = Db::open(companions_db(home));
    ASSERT_TRUE(db.ok());
    // The condition spares the person's question, which is stored as usual. The first write to
    // fail is the answer of a companion, when the run already exists and has to be marked as
    // failed.
    ASSERT_TRUE(db->exec("CREATE TRIGGER no_answers BEFORE INSERT ON companion_group_messages WHEN "
                         "NEW.speaker_kind='companion' BEGIN SELECT RAISE(ABORT, 'the disk said no'); END;"));
  }
  const Json answer = started.workspace->call("companion_group_send", {{"groupId", saved["ok"]["id"]}, {"prompt", "Go"}}, 60s);
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  // The text raised by the trigger must come through in the error, whatever wording surrounds it.
  EXPECT_NE(answer["error"].get<std::string>().find("the disk said no"), std::string::npos) << answer.dump();
  auto statuses = events_until(*started.gateway.island, "companion-group-run-changed",
                               [](const Json& p) { return p["status"] == "failed"; });
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["status"], "failed");
  EXPECT_EQ(column(companions_db(home), "SELECT status FROM companion_group_runs"), (std::vector<std::string>{"failed"}));
  // A failed run must also stop counting as running, just like one that completed.
  EXPECT_EQ(started.workspace->call("companion_group_list")["ok"][0]["running"], false);
}

// Stops a room while its first speaker is still being waited for. The message that was sent stays,
// a system note takes the place of the reply, and the late text never enters the room.
TEST(RoomConversation, StoppingTheRoomDropsTheReplyBeingWritten) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (has(r, "in the room #lab")) {
      auto reply = FakeProvider::chat_completion("Too late.");
      // Both members match this prompt, so whoever speaks first keeps the run busy long enough for
      // the calls from the second connection.
      reply.stall_before_head = 15s;
      return reply;
    }
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island && started.workspace);
  auto second = started.gateway.program->connect("workspace");
  ASSERT_TRUE(second);
  const Json saved = started.workspace->call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {ada, "quon"}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];

  const long long sent = started.workspace->send("room_send", {{"roomId", room_id}, {"prompt", "Anyone?"}, {"context", nullptr}});
  // Stopping is only of interest while someone is answering, so the test waits for that before it
  // uses the second connection.
  auto thinking = events_until(*started.gateway.island, "room-run-changed",
                               [](const Json& p) { return p["status"] == "thinking"; });
  ASSERT_FALSE(thinking.empty());
  EXPECT_EQ(second->call("room_list")["ok"][0]["running"], true);
  EXPECT_EQ(second->call("room_send", {{"roomId", room_id}, {"prompt", "Again"}, {"context", nullptr}})["error"],
            "Another room or group is answering. Wait for it to finish first.");
  // Naming another room must leave this run alone. The true answer to the next call shows that it
  // was still there to be stopped.
  EXPECT_EQ(second->call("room_stop", {{"roomId", "room-other"}})["ok"], false);
  EXPECT_EQ(second->call("room_stop", {{"roomId", room_id}})["ok"], true);
  const Json answer = started.workspace->answer(sent, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The stopped send still answers "ok", with null where the reply would have been.
  EXPECT_TRUE(answer["ok"]["reply"].is_null());
  auto ended = events_until(*started.gateway.island, "room-run-changed",
                            [](const Json& p) { return p["status"] == "interrupted"; });
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back()["status"], "interrupted");
  const Json listed = started.workspace->call("room_messages", {{"roomId", room_id}});
  ASSERT_TRUE(listed.contains("ok"));
  // The two messages are "Anyone?" and the note about the stop.
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["ok"][1]["text"], "Stopped by you.");
  EXPECT_EQ(listed["ok"][1]["authorKind"], "system");
  EXPECT_EQ(started.workspace->call("room_list")["ok"][0]["running"], false);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Every reaction the tool told the companion it took lands, a family emoji of eleven
// characters among them.
TEST(RoomConversation, EveryReactionACompanionAskedForLands) {
  FakeProvider peer;
  // Scripts two sends. "hello" gets "Hi."; "again" first gets two tool calls and then, once the
  // request carries their results, "Noted.". The check for tool results has to come before the
  // tool calls, or every round would ask for the same reactions again.
  peer.set_handler([](const test::RecordedRequest& r) {
    if (!has(r, "You are Ada, in the room #lab")) return FakeProvider::chat_completion("A title");
    if (!has(r, "New message from the user:\\nagain")) return FakeProvider::chat_completion("Hi.");
    if (has(r, "\"tool_call_id\"")) return FakeProvider::chat_completion("Noted.");
    // The count starts at 0 with the message being answered. The second emoji is four people, four
    // skin tones and three joiners, eleven characters that must be kept as one reaction.
    return FakeProvider::chat_tool_calls(
        {{"call_1", "react_to_message", R"({"emoji":"👍","messages_back":0})"},
         {"call_2", "react_to_message", R"({"emoji":"👨🏻‍👩🏻‍👧🏻‍👦🏻","messages_back":1})"}});
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island && started.workspace);
  auto& workspace = *started.workspace;
  const Json saved = workspace.call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {ada}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];
  ASSERT_TRUE(workspace.call("room_send", {{"roomId", room_id}, {"prompt", "hello"}, {"context", nullptr}}, 60s)
                  .contains("ok"));
  const Json again = workspace.call("room_send", {{"roomId", room_id}, {"prompt", "again"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["reply"]["text"], "Noted.");
  const Json listed = workspace.call("room_messages", {{"roomId", room_id}});
  ASSERT_TRUE(listed.contains("ok"));
  // In order: "hello", "Hi.", "again", "Noted.". So index 0 and index 2 below are the person's two
  // messages, and Ada's own "Hi." was passed over when counting back.
  ASSERT_EQ(listed["ok"].size(), 4u) << listed.dump();
  // "hello" was one message back for Ada.
  ASSERT_EQ(listed["ok"][0]["reactions"].size(), 1u) << listed["ok"][0].dump();
  // The companion reacted, not the person, so "mine" is false and "by" names Ada by her id.
  EXPECT_EQ(listed["ok"][0]["reactions"][0],
            (Json{{"emoji", "👨🏻‍👩🏻‍👧🏻‍👦🏻"}, {"count", 1}, {"mine", false}, {"by", {{{"kind", "companion"}, {"id", ada}}}}}));
  ASSERT_EQ(listed["ok"][2]["reactions"].size(), 1u) << listed["ok"][2].dump();
  EXPECT_EQ(listed["ok"][2]["reactions"][0],
            (Json{{"emoji", "👍"}, {"count", 1}, {"mine", false}, {"by", {{{"kind", "companion"}, {"id", ada}}}}}));
}

// A GIF the companion sends that the store will not keep with its room message: the message
// still posts, without it, and the log says why.
TEST(RoomConversation, AGifTheStoreWillNotKeepIsLogged) {
  // Stands in for the GIF search. It is declared before the program, as the provider is, so it is
  // destroyed after the program and can answer for as long as that runs.
  test::RawHttpServer giphy([](const test::RawRequest&) {
    return test::RawReply::text(200, R"({"data":[{"title":"Cat wave","images":{"fixed_width":)"
                                     R"({"url":"https://media.giphy.com/media/c/200w.gif","width":"200","height":"150"}}}]})");
  });
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (!has(r, "You are Ada, in the room #lab")) return FakeProvider::chat_completion("A title");
    // The second round, recognised by the tool result in the request. Without this check Ada would
    // ask for a GIF again each time.
    if (has(r, "\"tool_call_id\"")) return FakeProvider::chat_completion("Here is a cat.");
    return FakeProvider::chat_tool_calls({{"call_1", "send_gif", R"({"query":"cat"})"}});
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  // Filled in by hand instead of through start(), because the program needs extra environment
  // entries here. The NO_PROXY pair keeps requests to the loopback servers from going through a
  // proxy set on the machine.
  Started started;
  started.gateway = test::start_with_gateway_key(
      home, "sk-loopback", true,
      {"QUONVELLI_GIPHY_URL=" + giphy.url(""), "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"});
  // The connections used here are those of the gateway itself; the workspace pointer in Started
  // stays null in this test.
  ASSERT_TRUE(started.gateway.settings && started.gateway.workspace);
  auto& workspace = *started.gateway.workspace;
  ASSERT_TRUE(started.gateway.settings->call("secret_set", {{"key", "gif-giphy"}, {"value", "Gk42"}}).contains("ok"));
  const Json saved = workspace.call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {ada}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  {
    auto db = Db::open(companions_db(home));
    ASSERT_TRUE(db);
    // Only an update of the media column is rejected. Inserting the message still works, so the
    // failure hits just the step that attaches the GIF to a row already stored.
    ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE UPDATE OF media ON room_messages "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  const Json sent =
      workspace.call("room_send", {{"roomId", saved["ok"]["id"]}, {"prompt", "a cat please"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  EXPECT_EQ(sent["ok"]["reply"]["text"], "Here is a cat.");
  // The answer must agree with what was stored: the text is there and the GIF is null, even though
  // the search had found one.
  EXPECT_TRUE(sent["ok"]["reply"]["gif"].is_null()) << sent.dump();
  std::string log;
  // The log is written by another process, so it is polled for up to 10 seconds. The text is kept
  // outside the lambda so that a failure prints what was last read.
  ASSERT_TRUE(test::eventually([&] {
    log = home.log_text();
    return log.find("ui  a room message's GIF could not be saved: ") != std::string::npos;
  }, 10s)) << log;
  // The search starts at the log entry itself, so the word raised by the trigger must come after
  // it and not merely somewhere earlier in the log.
  EXPECT_NE(log.find("refused", log.find("ui  a room message's GIF could not be saved: ")), std::string::npos) << log;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// An attachment that does not read as a file, a window or a GIF refuses the message in every
// command that carries one, before anything is stored or any companion answers, even with an
// empty prompt, which an attachment alone would make postable.
TEST(RoomConversation, AnAttachmentThatDoesNotReadRefusesTheMessageEverywhere) {
  FakeProvider peer;
  // Would answer anything, so a message that slipped through would get a normal reply and show up
  // in the request count at the end.
  peer.set_handler([](const test::RecordedRequest&) { return FakeProvider::chat_completion("Hello."); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island && started.workspace);
  auto& workspace = *started.workspace;
  const Json saved = workspace.call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {ada}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];

  // A context that must be refused, with the part of the error that differs from row to row.
  struct Row {
    const char* what;
    Json context;
    const char* complaint;
  };
  // Covers a wrong type, an unknown kind, a missing field and a missing kind. Kinds are compared
  // exactly, so "File" is not "file".
  const std::vector<Row> rows = {
      {"a text", "oops", "invalid type: a string, expected an object"},
      {"a kind in capitals", {{"kind", "File"}, {"name", "a.txt"}, {"path", "/tmp/a.txt"}},
       "unknown variant `File`, expected one of `file`, `window`, `gif`"},
      {"a file without its name", {{"kind", "file"}, {"path", "/tmp/a.txt"}}, "missing field `name`"},
      {"a record without its kind", {{"name", "a.txt"}, {"path", "/tmp/a.txt"}}, "missing field `kind`"},
      {"an empty list", Json::array(), "invalid type: a list, expected an object"},
  };
  for (const auto& row : rows) {
    // The loop variable is a std::string on purpose: the comparison and the joining of the error
    // text below would not work on plain character pointers.
    for (const std::string command : {"chat_send", "chat_submit", "room_send"}) {
      // The room command takes a room and a prompt, the two chat commands a query and a companion.
      // The text is empty in both forms.
      Json args = command == "room_send" ? Json{{"roomId", room_id}, {"prompt", ""}}
                                         : Json{{"query", ""}, {"companionId", "quon"}};
      args["context"] = row.context;
      const Json answer = workspace.call(command, args, 30s);
      // For "room_send" and the first row this reads: The argument "context" of command
      // "room_send" is invalid: invalid type: a string, expected an object.
      EXPECT_EQ(answer["error"], "The argument \"context\" of command \"" + command + "\" is invalid: " + row.complaint + ".")
          << row.what << " in " << command << ": " << answer.dump();
    }
  }
  // These checks come after all fifteen calls, so a single stored message from any of them would
  // be noticed.
  EXPECT_EQ(column(companions_db(home), "SELECT COUNT(*) FROM room_messages"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(column(home.memory_db(), "SELECT COUNT(*) FROM messages"), (std::vector<std::string>{"0"}));
  // A message could also be waiting in the queue without having been stored, so that is checked
  // separately.
  const Json queue = workspace.call("chat_queue");
  ASSERT_TRUE(queue.contains("ok")) << queue.dump();
  EXPECT_TRUE(queue["ok"].empty()) << queue.dump();
  EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A companion who names another with a dash, a curly apostrophe or an ellipsis right after the
// name hands the turn to that one, not to the next member in line.
TEST(RoomConversation, AMentionFollowedByPunctuationHandsTheTurnToTheOneNamed) {
  // One reply for each round, each with a different character directly after "@Bo": a dash, a
  // curly apostrophe and an ellipsis.
  const std::vector<std::string> replies = {"Ship it. @Bo— can you check the logs?",
                                            "Ship it, but @Bo’s logs first: can you check them?",
                                            "Ship it after a look at the logs, @Bo…"};
  // The provider's handler records speakers while the test's own thread waits in a call, so both
  // sides take this lock. The lock and the list are declared before the provider and therefore
  // outlive the handler that refers to them.
  std::mutex mutex;
  std::vector<std::string> speakers;
  FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& r) {
    for (const std::string name : {"Ada", "Bo", "Cy"}) {
      if (!has(r, "You are " + name + ", in the room #lab")) continue;
      {
        std::lock_guard lock(mutex);
        speakers.push_back(name);
      }
      // Picks the reply by the number in the person's message. When Ada is asked again later in a
      // round, the new message is not from the user, nothing matches and she passes.
      if (name == "Ada")
        for (std::size_t i = 0; i < replies.size(); ++i)
          if (has(r, "New message from the user:\\n@Ada round " + std::to_string(i)))
            return FakeProvider::chat_completion(replies[i]);
      // Bo has something to say only when the turn reached him from Ada; in other cases he passes.
      if (name == "Bo" && has(r, "New message from Ada")) return FakeProvider::chat_completion("Logs are clean.");
      return FakeProvider::chat_completion("PASS");
    }
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada");
  const std::string cy = add_companion(home, "Cy");
  const std::string bo = add_companion(home, "Bo");
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island && started.workspace);
  auto& workspace = *started.workspace;
  // Cy sits between Ada and Bo. If the mention were not recognised, the next in line would be Cy,
  // and the second speaker would give that away.
  const Json saved = workspace.call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {ada, cy, bo}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];
  for (std::size_t i = 0; i < replies.size(); ++i) {
    {
      // Each round is judged on its own speakers, so those of the round before are cleared first.
      std::lock_guard lock(mutex);
      speakers.clear();
    }
    const Json answer = workspace.call(
        "room_send", {{"roomId", room_id}, {"prompt", "@Ada round " + std::to_string(i)}, {"context", nullptr}}, 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    std::lock_guard lock(mutex);
    // Further companions may be asked and pass after Bo, so only the lower bound is fixed. It is
    // fatal because the next lines read the first two entries.
    ASSERT_GE(speakers.size(), 2u) << replies[i];
    EXPECT_EQ(speakers[0], "Ada") << replies[i];
    EXPECT_EQ(speakers[1], "Bo") << replies[i];
  }
}

// A group's seats follow the sort numbers they were sent with, compared whole as 64-bit
// numbers: numbers beyond 32 bits keep their order (and only equal ones the order sent).
TEST(GroupDiscussion, SeatsFollowTheirWholeSortNumbers) {
  test::ProgramHome home;
  // No message is sent to the group in this test, so nothing has to answer at this address.
  test::point_quon_at_gateway(home, "http://127.0.0.1:9");
  const std::string ada = add_companion(home, "Ada");
  const std::string bo = add_companion(home, "Bo");
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island && started.workspace);
  // The low 32 bits of both numbers are zero. Cut down to 32 bits they would be equal, and the
  // seats would stay in the order sent, with Ada first.
  const std::int64_t big = std::int64_t{1} << 41, less = std::int64_t{1} << 40;
  // The last seat's id is a single no-break space, which has to count as no companion at all.
  const Json group = {{"name", "Order"},
                      {"members", {{{"companionId", ada}, {"sort", big}},
                                   {{"companionId", bo}, {"sort", less}},
                                   {{"companionId", "quon"}, {"sort", less}},
                                   {{"companionId", "\u00a0"}, {"sort", 0}}}}};
  // A seat without a companion is refused; without it the others are seated by their numbers.
  EXPECT_EQ(started.workspace->call("companion_group_save", {{"group", group}})["error"],
            "Choose a companion for every group seat.");
  Json seated = group;
  // Removes the seat with the blank id, the fourth in the list, and leaves the other three as they
  // were.
  seated["members"].erase(3);
  const Json saved = started.workspace->call("companion_group_save", {{"group", seated}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  std::vector<std::pair<std::string, std::int64_t>> seats;
  for (const auto& m : saved["ok"]["members"]) seats.emplace_back(m["companionId"], m["sort"]);
  // The stored numbers are positions from 0, not those sent. Bo and Quon share the lower number
  // and keep the order they were sent in, giving 0 and 1; Ada has the higher one and gets 2.
  EXPECT_EQ(seats, (std::vector<std::pair<std::string, std::int64_t>>{{bo, 0}, {"quon", 1}, {ada, 2}})) << saved.dump();
}

}  // namespace
}  // namespace qv
