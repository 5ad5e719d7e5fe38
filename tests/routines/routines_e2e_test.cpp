// Routines through the real quonvelli binary and a scripted loopback provider: the workspace
// lists a companion's routines, a POST to a webhook address starts a run that the companion
// answers, the calendar shows the run, and a pause tells the windows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/routines/manage.h"
#include "app/routines/store.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Searches the body as it was sent, JSON escapes included, so a newline inside a message has to be
// looked for as a backslash followed by n.
bool has(const test::RecordedRequest& request, std::string_view text) {
  return request.body.find(text) != std::string::npos;
}

// The non-throwing parse gives a discarded value on bad JSON. That is no object, so such a body
// counts as offering no tools, as does one without a tools list.
bool offers_tool(const test::RecordedRequest& r, std::string_view name) {
  const Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("tools")) return false;
  for (const auto& tool : body["tools"])
    if (tool.is_object() && tool.contains("function") && tool["function"].value("name", "") == name) return true;
  return false;
}

// Reads the log from its start on every call, so a poll sees lines added since. A log that cannot
// be opened reads as an empty string, which lets a poll simply try again.
std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One POST to the loopback address; the whole answer.
std::string post(const std::string& url, const std::string& body) {
  const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
  const auto slash = rest.find('/');
  const auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash)));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string request = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                                          rest.substr(slash), body.size(), body);
  asio::write(socket, asio::buffer(request));
  std::string out;
  std::array<char, 1024> chunk{};
  // Reads until the peer closes the connection, with no look at Content-Length, so the server has
  // to close after its answer. The end of the stream arrives as an error code; bytes read are
  // appended before the code is checked, so none are lost.
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    out.append(chunk.data(), n);
    if (ec) return out;
  }
}

// The payload has to be equal as a whole, not just contain the given fields. Events that do not
// match are dropped, so a caller cannot wait afterwards for one that came earlier. Each wait lasts
// at most a second so that the 60 s deadline is looked at again; nullopt means it passed.
std::optional<Json> wait_event(test::WsClient& client, std::string_view name, const Json& payload) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = client.next_event(1s);
    if (event && (*event)["event"] == name && (*event)["payload"] == payload) return (*event)["payload"];
  }
  return std::nullopt;
}

// The steps depend on each other: the listener must be bound before the list can give an address,
// the POST must be made before there is a card, and the card must be answered before the run can
// finish.
TEST(RoutinesEndToEnd, AWebhookStartsARunTheWorkspaceSeesInItsListAndCalendar) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (has(request, "Sort the delivery notes")) {
      // The run reads a page no text showed it, then reports.
      const Json body = Json::parse(request.body, nullptr, false);
      // The run asks the provider twice. The first request holds no tool message and gets the
      // web_fetch call; the second carries that call's result, here a refusal, and gets the
      // closing report.
      for (const auto& m : body.value("messages", Json::array()))
        if (m.value("role", "") == "tool") return test::FakeProvider::chat_completion("Sorted 3 delivery notes.");
      return test::FakeProvider::chat_tool_calls(
          {{"call-page", "web_fetch", R"({"url":"http://127.0.0.1:9/delivery-schedule"})"}});
    }
    return test::FakeProvider::chat_completion("nothing to do");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  std::string hook_id, digest_id;
  {
    // create_routine runs in the test's own process, so these variables point it at the folders
    // the program will use. The block puts an end to them before the program starts.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    routines::TriggerRequest hook;
    hook.kind = routines::TriggerRequest::Kind::webhook;
    auto made = routines::create_routine({}, "quon", "Deliveries", "Sort the delivery notes", "", true, hook);
    ASSERT_TRUE(made) << made.error().message;
    hook_id = made->id;
    // The two routines are opposites: the first has an empty schedule and a trigger, this one a
    // daily schedule and no trigger. The list and calendar checks below rest on that difference.
    auto digest = routines::create_routine({}, "quon", "Digest", "Summarise my mail", "0 9 * * *", true, std::nullopt);
    ASSERT_TRUE(digest) << digest.error().message;
    digest_id = digest->id;
  }
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& workspace = *keyed.workspace;

  EXPECT_EQ(keyed.island->call("routine_list", {{"companionId", "quon"}})["error"],
            "Only the workspace can read routines.");
  EXPECT_EQ(keyed.island->call("routine_calendar", {{"from", 0}, {"to", 1}})["error"],
            "Only Settings or the Workspace can read routines.");
  // The refusal must also leave the routine enabled, since the POST further down still has to
  // start it.
  EXPECT_EQ(keyed.settings->call("routine_set_enabled", {{"id", hook_id}, {"enabled", false}})["error"],
            "Only the workspace can pause or resume routines.");

  // The first pass finds the webhook trigger and binds the listener.
  ASSERT_TRUE(wait_event(workspace, "routine-changed", Json({{"companionId", ""}}))) << read_log(home);
  // Asked only after the event above, because the webhook's address holds the port of the bound
  // listener.
  const Json listed = workspace.call("routine_list", {{"companionId", "quon"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 2u);
  // The webhook routine is expected first and the digest second; the poll for the finished run
  // below reads index 0 on the same ground.
  const Json& hook = listed["ok"][0];
  EXPECT_EQ(hook["id"], hook_id);
  EXPECT_EQ(hook["trigger"]["kind"], "webhook");
  EXPECT_TRUE(hook["trigger"]["connector"].is_null());
  const std::string url = hook["trigger"]["url"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_TRUE(listed["ok"][1]["trigger"].is_null());
  EXPECT_TRUE(listed["ok"][1]["nextRunAt"].is_number());

  // The whole answer is compared, so header order and spacing count. The length of 7 is the six
  // letters of Queued and the newline.
  EXPECT_EQ(post(url, "3 notes arrived"),
            "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\nConnection: "
            "close\r\n\r\nQueued\n");

  // What a webhook delivers is outside content for the run's own turn: a page the companion
  // chose after reading it waits for the person, who turns it down.
  std::optional<Json> card;
  const auto card_deadline = std::chrono::steady_clock::now() + 60s;
  // wait_event does not fit here: it needs the full payload beforehand, and the card carries a
  // requestId known only once it arrives.
  while (!card && std::chrono::steady_clock::now() < card_deadline) {
    auto event = keyed.island->next_event(1s);
    if (event && (*event)["event"] == "approval-card") card = (*event)["payload"];
  }
  ASSERT_TRUE(card) << read_log(home);
  // The id is the one the scripted provider gave its web_fetch call, which ties the card to that
  // call.
  EXPECT_EQ((*card)["toolCallId"], "call-page") << card->dump();
  EXPECT_NE(card->dump().find("GET http://127.0.0.1:9/delivery-schedule"), std::string::npos) << card->dump();
  EXPECT_TRUE(keyed.island->call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "deny"}, {"reason", nullptr}})
                  ["ok"]
                      .is_null());

  // The run goes through the background runner to its end.
  Json routine;
  // The last row seen is kept outside the lambda so that a timeout can print it. A failed or empty
  // reply only means another try.
  ASSERT_TRUE(test::eventually(
      [&] {
        const Json now = workspace.call("routine_list", {{"companionId", "quon"}});
        if (!now.contains("ok") || now["ok"].empty()) return false;
        routine = now["ok"][0];
        return routine["lastStatus"] == "completed";
      },
      60s))
      << routine.dump() << read_log(home);
  EXPECT_TRUE(routine["lastRunAt"].is_number());

  // The companion was given the payload as fenced outside content and the routine's note.
  std::optional<test::RecordedRequest> run;
  // Keeps the last match, which is the run's latest request. Its messages still hold the opening
  // texts checked below.
  for (const auto& r : peer.requests())
    if (has(r, "Sort the delivery notes")) run = r;
  ASSERT_TRUE(run);
  EXPECT_TRUE(has(*run, "This run was started by its webhook trigger.")) << run->body;
  // The doubled backslashes match the two characters backslash and n, the form a newline takes in
  // the raw JSON body.
  EXPECT_TRUE(has(*run, "<trigger_payload>\\n3 notes arrived\\n</trigger_payload>")) << run->body;
  EXPECT_TRUE(has(*run, "This is a scheduled routine run. The user is not present in this conversation.")) << run->body;
  // The run drives the companion's own browser as its turns do.
  EXPECT_TRUE(offers_tool(*run, "computer_browser")) << run->body;

  const auto now = static_cast<std::int64_t>(now_unix_ms());
  // The window reaches back one hour, 3,600,000 ms, to take in the run just finished, and forward
  // 24 hours, 86,400,000 ms, to reach the digest's next 09:00.
  const Json calendar = keyed.settings->call("routine_calendar", {{"from", now - 3'600'000}, {"to", now + 86'400'000}});
  ASSERT_TRUE(calendar.contains("ok")) << calendar.dump();
  bool past_run = false, planned = false;
  for (const auto& row : calendar["ok"]) {
    // Past runs and planned ones share one list and are told apart by status; the source says what
    // started a past run.
    if (row["routineId"] == hook_id && row["status"] == "completed" && row["source"] == "webhook") past_run = true;
    if (row["routineId"] == digest_id && row["status"] == "scheduled") planned = true;
  }
  EXPECT_TRUE(past_run) << calendar.dump() << read_log(home);
  EXPECT_TRUE(planned) << calendar.dump();
  // This range is empty, 0 ms long, and is expected to get the same answer.
  EXPECT_EQ(workspace.call("routine_calendar", {{"from", now}, {"to", now}})["error"], "Ask for at most 45 days.");

  const Json paused = workspace.call("routine_set_enabled", {{"id", digest_id}, {"enabled", false}});
  ASSERT_TRUE(paused.contains("ok")) << paused.dump();
  EXPECT_EQ(paused["ok"]["enabled"], false);
  EXPECT_TRUE(paused["ok"]["nextRunAt"].is_null());
  // The digest has never run, so this status comes from the pause itself.
  EXPECT_EQ(paused["ok"]["lastStatus"], "paused");
  // The companion id tells this event from the first pass's, whose id is empty.
  EXPECT_TRUE(wait_event(workspace, "routine-changed", Json({{"companionId", "quon"}})));
  EXPECT_EQ(workspace.call("routine_set_enabled", {{"id", "routine-none"}, {"enabled", true}})["error"],
            "That routine no longer exists.");

  // The routine's status is written before the runner delivers the result; the runner's last
  // line says it has let go of the task.
  EXPECT_TRUE(test::eventually([&] { return read_log(home).find("ui  background task completed") != std::string::npos; },
                               60s))
      << read_log(home);
  EXPECT_EQ(keyed.program->stop(), 0) << read_log(home);
  // Opened after the program has stopped, so the rows are what it left on disk.
  auto db = Db::open(home.data() / "Quonvelli" / "routines.db");
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT source, status, finished_at FROM routine_history WHERE routine_id=?1");
  ASSERT_TRUE(st);
  st->bind(1, hook_id);
  // The star unwraps the step's result, and the bool inside says whether there is a row. The
  // second step below must find none: one POST makes exactly one history row. Parameters count
  // from 1, columns from 0.
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "webhook");
  EXPECT_EQ(st->text(1), "completed");
  EXPECT_FALSE(st->is_null(2));
  EXPECT_FALSE(*st->step());
  EXPECT_NE(read_log(home).find("ui  routine webhook queued " + hook_id), std::string::npos);
}

// A chat turn whose companion asks to run its routine now: the island approves, the run goes
// through the background runner, and its result comes back as the routine's last status.
TEST(RoutinesEndToEnd, TheRoutineToolRunsARoutineNowOnceThePersonAllows) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    // The tool's answer carries the routine, prompt included, so it is looked at first.
    const Json body = Json::parse(request.body, nullptr, false);
    const Json& messages = body["messages"];
    // Walks back from the newest message. A tool result found before any assistant message belongs
    // to the current turn; stopping at the assistant message keeps an older result from being
    // answered again.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const std::string role = it->value("role", "");
      if (role == "tool") return test::FakeProvider::chat_completion("tool said " + it->value("content", ""));
      if (role == "assistant") break;
    }
    // The routine's prompt marks the background run, the person's words mark the chat turn. Were
    // this tested before the tool result, the chat's second request would get this reply and the
    // text check below would fail.
    if (has(request, "Water the plants report")) return test::FakeProvider::chat_completion("The plants are fine.");
    if (has(request, "run my plants routine"))
      return test::FakeProvider::chat_tool_calls({{"call-run", "routine", R"({"action":"run","name":"Plants"})"}});
    return test::FakeProvider::chat_completion("nothing to do");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  std::string plants_id;
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto made = routines::create_routine({}, "quon", "Plants", "Water the plants report", "0 7 * * *", true, std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    plants_id = made->id;
  }
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = *keyed.island;
  // Sent without waiting, because the turn cannot answer until the card is decided. The returned
  // number is used to collect the answer afterwards.
  const long long asked =
      island.send("chat_send", {{"query", "please run my plants routine"}, {"context", nullptr}, {"companionId", "quon"}});
  std::optional<Json> card;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!card && std::chrono::steady_clock::now() < deadline) {
    auto event = island.next_event(1s);
    if (event && (*event)["event"] == "approval-card") card = (*event)["payload"];
  }
  ASSERT_TRUE(card) << read_log(home);
  EXPECT_EQ((*card)["tool"], "routine");
  // The scripted call names the routine only as Plants; the card must already hold the id that
  // name resolves to.
  EXPECT_EQ((*card)["request"]["id"], plants_id);
  EXPECT_TRUE(island.call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "allow"}, {"reason", nullptr}})
                  ["ok"]
                      .is_null());
  const Json answer = island.answer(asked, 60s);
  // The reply echoes the tool's own answer after "tool said", so the check below reads what the
  // routine tool returned. An error is dumped whole instead, to show up in the failure.
  const std::string text = answer.contains("ok") ? answer["ok"].value("text", "") : answer.dump();
  EXPECT_NE(text.find("The routine was started now."), std::string::npos) << text;

  Json routine;
  // The chat answer says only that the run was started, so its end has to be polled for
  // separately.
  ASSERT_TRUE(test::eventually(
      [&] {
        const Json listed = keyed.workspace->call("routine_list", {{"companionId", "quon"}});
        if (!listed.contains("ok") || listed["ok"].empty()) return false;
        routine = listed["ok"][0];
        return routine["lastStatus"] == "completed";
      },
      60s))
      << routine.dump() << read_log(home);
  // The routine's status is written before the runner delivers the result; the runner's last
  // line says it has let go of the task.
  EXPECT_TRUE(test::eventually([&] { return read_log(home).find("ui  background task completed") != std::string::npos; },
                               60s))
      << read_log(home);
  EXPECT_EQ(keyed.program->stop(), 0) << read_log(home);
  auto db = Db::open(home.data() / "Quonvelli" / "routines.db");
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT source, status FROM routine_history WHERE routine_id=?1");
  st->bind(1, plants_id);
  ASSERT_TRUE(*st->step());
  // The routine also has a daily schedule; the source shows that this run came from the request.
  EXPECT_EQ(st->text(0), "manual");
  EXPECT_EQ(st->text(1), "completed");
  EXPECT_NE(read_log(home).find("ui  routine started manually " + plants_id + ": Plants"), std::string::npos);
}

// A schedule whose fields a pasted no-break space parts, as a person copies it from a page,
// is read by the program as five fields: the calendar plans its runs at 09:00.
TEST(RoutinesEndToEnd, AScheduleWithAPastedNoBreakSpaceIsPlannedInTheCalendar) {
  // No provider is set up, as planning the calendar needs no model reply.
  test::ProgramHome home;
  std::string digest_id;
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto digest = routines::create_routine({}, "quon", "Digest", "Summarise my mail", "0 9 * * *", true, std::nullopt);
    ASSERT_TRUE(digest) << digest.error().message;
    digest_id = digest->id;
  }
  {
    // The form the routine tool stores such a schedule in: trimmed, its inner spaces kept.
    auto db = Db::open(home.data() / "Quonvelli" / "routines.db");
    ASSERT_TRUE(db);
    // C2 A0 is the no-break space in UTF-8. The literal is split because a hex escape takes every
    // hex digit that follows, and would otherwise swallow the 9.
    ASSERT_TRUE(db->run("UPDATE companion_routines SET schedule=?2 WHERE id=?1", digest_id, "0\xC2\xA0" "9 * * *"));
  }
  // With the zone set to UTC, 09:00 on the schedule is also 09:00 in Unix time, which the
  // remainder check below relies on.
  test::RunningProgram program(home, {"TZ=UTC"});
  ASSERT_TRUE(program.started());
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(workspace);
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  constexpr std::int64_t day = 86'400'000;
  const Json calendar = workspace->call("routine_calendar", {{"from", now}, {"to", now + 3 * day}});
  ASSERT_TRUE(calendar.contains("ok")) << calendar.dump();
  std::vector<std::int64_t> planned;
  for (const auto& row : calendar["ok"])
    if (row["routineId"] == digest_id && row["status"] == "scheduled") planned.push_back(row["at"].get<std::int64_t>());
  // Three days hold three runs at 09:00; asking for two leaves room at the edges. It also keeps
  // the loop below from passing on an empty list.
  ASSERT_GE(planned.size(), 2u) << calendar.dump() << read_log(home);
  // The remainder is the time of day in UTC. 09:00 on the second day of Unix time is 118,800,000,
  // and taking off 86,400,000 leaves 32,400,000, which is nine hours.
  for (std::int64_t at : planned) EXPECT_EQ(at % day, 9 * 3'600'000) << at;
  EXPECT_EQ(program.stop(), 0) << read_log(home);
}

}  // namespace
}  // namespace qv
