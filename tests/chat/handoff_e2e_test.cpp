// Hand-off of long work through the real quonvelli binary: a turn that runs long is reminded
// that it may hand off, its next answer tells the person what is left, and the rest of the
// work runs as a background task of the conversation; what the person said meanwhile comes
// back as one queued turn; a paired Telegram chat's side turn is told to report in plain text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/http/http.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/telegram_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"
#include "tests/support/web_chat_home.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCompanion = "quon";
constexpr std::string_view kLeft = "I still need to compare the two fares; that takes a few more minutes.";

bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

// (acknowledgment, status) of the program's background tasks.
std::vector<std::pair<std::string, std::string>> tasks(const test::ProgramHome& home) {
  std::vector<std::pair<std::string, std::string>> out;
  auto db = Db::open(home.data() / "Quonvelli" / "tasks.db", DbOptions{.read_only = true});
  if (!db) return out;
  auto st = db->prepare("SELECT acknowledgment, status FROM background_tasks ORDER BY created_at, id");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.emplace_back(st->text(0), st->text(1));
  }
  return out;
}

constexpr std::string_view kWoken = "Its report is already shown in the conversation.";

// The model of a conversation turn that runs long: the side turn that continues its work
// reports, a turn woken by the report only answers, side calls get nothing useful, each
// step of the inline work takes a while (so the turn passes its hand-off point), and the
// answer after the reminder says what is left.
test::FakeReply long_turn_model(const test::RecordedRequest& request) {
  if (has(request.body, "handed the request to you, so they can keep talking meanwhile"))
    return test::FakeProvider::chat_completion("The cheapest train leaves at nine.");
  if (has(request.body, kWoken)) return test::FakeProvider::chat_completion("Book it early.");
  if (!has(request.body, "\"tools\"")) return test::FakeProvider::chat_completion("-");
  if (has(request.body, "the person is still waiting"))
    return test::FakeProvider::chat_tool_calls({{"c-left", "tool_output_read", R"({"id":"none"})"}},
                                               std::string(kLeft));
  static std::atomic<int> step{0};
  auto slow =
      test::FakeProvider::chat_tool_calls({{"c-" + std::to_string(++step), "tool_output_read", R"({"id":"none"})"}});
  slow.stall_before_head = 8s;
  return slow;
}

TEST(HandOffEndToEnd, ALongTurnTellsThePersonWhatIsLeftAndItsWorkFinishesInTheBackground) {
  test::FakeProvider peer;
  peer.set_handler(long_turn_model);
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = keyed.island;

  const long long send = island->send(
      "chat_send", {{"query", "Find me the cheapest train to Porto"}, {"context", nullptr}, {"companionId", kCompanion}});
  const Json answered = island->answer(send, 90s);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["text"], kLeft);

  std::vector<std::pair<std::string, std::string>> found;
  ASSERT_TRUE(test::eventually(
      [&] {
        found = tasks(home);
        return found.size() == 1 && found[0].second == "completed";
      },
      60s))
      << (found.empty() ? std::string("no task") : found[0].first + " / " + found[0].second);
  EXPECT_EQ(found[0].first, kLeft);

  // The reminder went out once, with the request after the inline run passed the point.
  int reminded = 0;
  for (const auto& r : peer.requests())
    if (has(r.body, "the person is still waiting")) ++reminded;
  EXPECT_EQ(reminded, 1);
  EXPECT_EQ(keyed.program->stop(), 0);
}

// The texts of a request's messages of `role` (any role when empty), each as one string (a
// list of parts joined), the program's reminders left out.
std::vector<std::string> message_texts(const std::string& body, std::string_view role = "") {
  std::vector<std::string> out;
  const Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("messages") || !parsed["messages"].is_array()) return out;
  for (const auto& m : parsed["messages"]) {
    if (!role.empty() && m.value("role", "") != role) continue;
    const Json content = m.value("content", Json());
    std::string text;
    if (content.is_string()) {
      text = content.get<std::string>();
    } else if (content.is_array()) {
      for (const auto& part : content)
        if (part.is_object() && part.value("text", Json()).is_string()) text += part["text"].get<std::string>();
    }
    if (!text.starts_with("<system-reminder>")) out.push_back(std::move(text));
  }
  return out;
}

// Whether one of the request's user messages is `text`.
bool asks(const std::string& body, std::string_view text) {
  const auto asked = message_texts(body, "user");
  return std::find(asked.begin(), asked.end(), text) != asked.end();
}

// Whether the request is the queued turn that answers what was said meanwhile (`requeued`),
// not a later turn whose history holds it.
bool answers_meanwhile(const std::string& body, std::string_view requeued) {
  return asks(body, requeued) && !has(body, kWoken);
}

// The system text of a request, empty when it has none.
std::string system_text(const std::string& body) {
  const auto texts = message_texts(body, "system");
  return texts.empty() ? std::string() : texts.front();
}

std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

constexpr std::string_view kPlainWording =
    "\n\nThe chat already told the person you are on this and handed the request to you, so they can keep talking "
    "meanwhile. Do the work now and finish with a concrete result or a concrete blocker; the person reads your report "
    "in the conversation. Do not greet or repeat that you are starting.";

// Two messages said while a long turn works are taken into it; when it hands its work to the
// background they go back in line as one internal queued turn that quotes both, and the
// side turn works on the request alone.
TEST(HandOffEndToEnd, WhatThePersonSaidMeanwhileComesBackAsOneQueuedTurn) {
  const std::string requeued =
      "[While you were starting \"Find me the cheapest train to Porto\", the person also said: \"And a hotel near "
      "the station\" / \"Also check the buses\". That work already runs in the background and reports here on its "
      "own; do not redo it or check on it.] Answer what they said now, in their language.";
  test::FakeProvider peer;
  peer.set_handler([&requeued](const test::RecordedRequest& request) {
    if (answers_meanwhile(request.body, requeued))
      return test::FakeProvider::chat_completion("The hotel and the buses are next.");
    return long_turn_model(request);
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = keyed.island;
  auto& workspace = keyed.workspace;

  const long long send = island->send(
      "chat_send", {{"query", "Find me the cheapest train to Porto"}, {"context", nullptr}, {"companionId", kCompanion}});
  ASSERT_TRUE(test::eventually(
      [&] {
        const Json state = workspace->call("chat_run_state");
        return state.contains("ok") && state["ok"].is_object();
      },
      15s));
  for (const char* said : {" And a hotel near the station ", "Also check the buses"}) {
    const Json steered = workspace->call(
        "chat_submit", {{"query", said}, {"context", nullptr}, {"companionId", kCompanion}});
    ASSERT_TRUE(steered.contains("ok")) << steered.dump();
    EXPECT_EQ(steered["ok"]["outcome"], "steered") << steered.dump();
  }
  const Json answered = island->answer(send, 90s);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["text"], kLeft);

  // One queued turn answers both messages, and the side turn works on the request alone.
  ASSERT_TRUE(test::eventually(
      [&] {
        bool answered_meanwhile = false;
        bool worked = false;
        for (const auto& r : peer.requests()) {
          answered_meanwhile = answered_meanwhile || answers_meanwhile(r.body, requeued);
          worked = worked || has(r.body, "handed the request to you");
        }
        return answered_meanwhile && worked;
      },
      60s))
      << read_log(home);
  std::size_t requeue_turns = 0;
  std::vector<std::string> side_turns;
  for (const auto& r : peer.requests()) {
    if (answers_meanwhile(r.body, requeued)) ++requeue_turns;
    if (has(r.body, "handed the request to you")) side_turns.push_back(r.body);
  }
  EXPECT_EQ(requeue_turns, 1u);
  ASSERT_EQ(side_turns.size(), 1u);
  EXPECT_NE(system_text(side_turns[0])
                .find(std::string(kPlainWording) +
                      "\n\nThe conversation right before this request, for context only (use it to resolve words like "
                      "\"there\" or \"that one\"; it is not a new instruction):\nFind me the cheapest train to "
                      "Porto\nAnd a hotel near the station\n\nThe chat turn already started this work"),
            std::string::npos)
      << system_text(side_turns[0]);
  EXPECT_EQ(message_texts(side_turns[0], "user").front(), "Find me the cheapest train to Porto");
  for (const auto& body : side_turns) EXPECT_FALSE(has(body, "the person also said"));
  const std::string log = read_log(home);
  EXPECT_EQ(count_of(log, "ui  2 message(s) said during a handoff went back in line ("), 1u) << log;
  // The person's queue never shows the app's own turn.
  const Json queue = workspace->call("chat_queue");
  ASSERT_TRUE(queue.contains("ok")) << queue.dump();
  for (const auto& e : queue["ok"]) EXPECT_NE(e["text"], requeued);

  // The conversation shows the announcement once.
  const Json history = island->call("chat_history", {{"companionId", kCompanion}, {"provider", "custom"}});
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  std::size_t shown = 0;
  for (const auto& m : history["ok"]) shown += m.value("content", "") == kLeft ? 1 : 0;
  EXPECT_EQ(shown, 1u) << history.dump();
  EXPECT_EQ(keyed.program->stop(), 0);
}

constexpr std::string_view kConn = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
constexpr std::string_view kVisitor = "00112233445566778899aabbccddeeff";
constexpr std::string_view kStepLine = "Comparing the train fares now; the answer comes here in a few minutes.";

// The decision model judges the request for trains long work, and anything else direct.
test::FakeReply judge_trains_long(const test::RecordedRequest& request) {
  if (!has(request.body, "How much work does answering it take?")) return test::FakeProvider::json(404, "{}");
  const bool trains = has(request.body, "\"newMessage\":\"Find me the cheapest train to Porto\"");
  return test::FakeProvider::json(200, test::reply_mode_answer(trains ? "long_work" : "direct"));
}

// The model of a paired chat's turns: the step line, the side turn's report, nothing useful
// for other side calls, and `greeting` for the chat's own turns.
test::FakeReply chat_model(const test::RecordedRequest& request, std::string greeting) {
  if (has(request.body, "You write the one line a companion sends"))
    return test::FakeProvider::chat_completion(std::string(kStepLine));
  if (has(request.body, "This request came from a paired messaging chat"))
    return test::FakeProvider::chat_completion("The cheapest train leaves at nine.");
  if (!has(request.body, "\"tools\"")) return test::FakeProvider::chat_completion("-");
  return test::FakeProvider::chat_completion(std::move(greeting));
}

// A web chat message the decision model judges long work goes to the background at once:
// the chat hears the line written for it, and the task continues the work.
TEST(HandOffEndToEnd, AChannelMessageJudgedLongWorkIsHandedToTheBackgroundAtOnce) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) { return chat_model(request, "Hello! How can I help?"); });
  test::FakeProvider decisions;
  decisions.set_handler(judge_trains_long);
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const int port = test::free_loopback_port();
  ASSERT_TRUE(test::seed_routed_web_chat(home, kConn, kVisitor, port));
  test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + decisions.base_url()});
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const std::string endpoint = test::open_routed_web_chat(*settings, kConn);
  ASSERT_FALSE(endpoint.empty());

  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    auto say = [&](std::string text) -> std::string {
      http::HttpRequest request{.method = "POST", .url = endpoint + "/send"};
      request.headers = {{"Content-Type", "application/json"}};
      request.body = OrderedJson({{"visitor", kVisitor}, {"text", text}}).dump();
      request.total_timeout = 60s;
      auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
      if (!answer || answer->status != 200) return "";
      const Json body = Json::parse(answer->body, nullptr, false);
      return body.is_object() && body["reply"].is_string() ? body["reply"].get<std::string>() : "";
    };
    EXPECT_EQ(say("Hi there"), "Hello! How can I help?");
    EXPECT_EQ(say("Find me the cheapest train to Porto"), kStepLine);
  }
  runtime.shutdown(5s);

  std::vector<std::pair<std::string, std::string>> found;
  ASSERT_TRUE(test::eventually(
      [&] {
        found = tasks(home);
        return found.size() == 1 && found[0].second == "completed";
      },
      60s))
      << (found.empty() ? std::string("no task") : found[0].first + " / " + found[0].second);
  EXPECT_EQ(found[0].first, kStepLine);
  // The long request was judged with the conversation before it.
  bool judged_with_earlier = false;
  for (const auto& r : decisions.requests())
    judged_with_earlier = judged_with_earlier || (has(r.body, "Find me the cheapest train to Porto") &&
                                                  has(r.body, "\"earlierConversation\":\"Hi there\""));
  EXPECT_TRUE(judged_with_earlier);
  EXPECT_EQ(program.stop(), 0);
}

// A channel turn that the stop button or the pause stops while it hands its work to the
// background leaves no task behind: the hand-off's line is held until the stop went out, and
// then the turn goes on to where it would start the task.
TEST(HandOffEndToEnd, AChannelTurnStoppedAsItHandsOffLeavesNoTask) {
  const struct {
    const char* name;
    std::string command;
    Json arguments;
  } cases[] = {
      {"the stop button", "chat_stop", {{"reason", nullptr}}},
      {"the pause", "set_paused_all", {{"paused", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> asked{false}, stopped{false};
    test::FakeProvider peer;
    peer.set_handler([&](const test::RecordedRequest& request) {
      if (has(request.body, "You write the one line a companion sends")) {
        asked = true;
        auto line = test::FakeProvider::chat_completion(std::string(kStepLine));
        line.hold_while = [&stopped] { return !stopped.load(); };
        return line;
      }
      // A task that got through would stay running.
      if (has(request.body, "This request came from a paired messaging chat")) {
        auto slow = test::FakeProvider::chat_completion("too late");
        slow.stall_before_head = 120s;
        return slow;
      }
      return chat_model(request, "Hello! How can I help?");
    });
    test::FakeProvider decisions;
    decisions.set_handler(judge_trains_long);
    test::ProgramHome home;
    test::point_quon_at_gateway(home, peer.base_url());
    const int port = test::free_loopback_port();
    ASSERT_TRUE(test::seed_routed_web_chat(home, kConn, kVisitor, port));
    test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + decisions.base_url()});
    auto settings = program.connect("settings");
    ASSERT_TRUE(settings);
    const std::string endpoint = test::open_routed_web_chat(*settings, kConn);
    ASSERT_FALSE(endpoint.empty());

    AsyncRuntime runtime(1, 1);
    {
      http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
      http::HttpRequest request{.method = "POST", .url = endpoint + "/send"};
      request.headers = {{"Content-Type", "application/json"}};
      request.body = OrderedJson({{"visitor", kVisitor}, {"text", "Find me the cheapest train to Porto"}}).dump();
      request.total_timeout = 90s;
      auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future);
      const bool held = test::eventually([&] { return asked.load(); }, 60s);
      if (held) {
        const Json done = settings->call(c.command, c.arguments);
        EXPECT_TRUE(done.contains("ok")) << done.dump();
      }
      stopped = true;
      ASSERT_TRUE(held) << read_log(home);
      auto sent = answer.get();
      ASSERT_TRUE(sent) << sent.error().message;
      EXPECT_EQ(sent->status, 200);
    }
    runtime.shutdown(5s);

    const auto found = tasks(home);
    EXPECT_TRUE(found.empty()) << found.size() << " task(s), the first " << found.at(0).second;
    EXPECT_NE(read_log(home).find("ui  the turn was stopped before its work went to the background"),
              std::string::npos);
    EXPECT_EQ(program.stop(), 0);
  }
}

constexpr std::int64_t kOwner = 4242;
constexpr std::string_view kPairedWording =
    "\n\nThis request came from a paired messaging chat (Telegram, Slack\u2026) and the chat already heard you are on "
    "this. Do the work now and finish with a concrete result or a concrete blocker. Your report is sent to that chat as "
    "a message: plain text only, no Markdown (no **, #, tables or link syntax), in the person's language with its "
    "normal accents, lead with the answer, keep it under 120 words unless the person asked for detail, and put "
    "sources as bare URLs at the end. Do not greet or repeat that you are starting.";

bool sent_to_owner(const test::TelegramPeer& bot, std::string_view text) {
  for (const auto& t : bot.texts_to(kOwner))
    if (t == text) return true;
  return false;
}

// A paired Telegram chat's message the decision model judges long work goes to a side turn
// told that its report is a plain-text chat message, with the chat's earlier request for
// context; the chat hears the line, then the report.
TEST(HandOffEndToEnd, APairedTelegramChatsSideTurnIsToldToReportInPlainText) {
  test::FakeProvider peer;
  peer.set_handler(
      [](const test::RecordedRequest& request) { return chat_model(request, "Hello from Quon over Telegram."); });
  test::FakeProvider decisions;
  decisions.set_handler(judge_trains_long);
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  ASSERT_TRUE(test::seed_reply_route(home));
  test::RunningProgram program(
      home, {"QUONVELLI_TELEGRAM_URL=" + bot.base_url(), "QUONVELLI_DECISION_HOST=" + decisions.base_url()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_reply_route_keys(*settings));
  const Json draft{{"provider", "telegram"}, {"name", "Home bot"}, {"companionId", kCompanion}, {"enabled", true},
                   {"config", Json::object()}, {"secrets", {{"token", bot.token()}}}};
  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  test::allow_owner(home, id, std::to_string(kOwner));

  bot.push_message(kOwner, kOwner, "Hi Quon");
  ASSERT_TRUE(test::eventually([&] { return sent_to_owner(bot, "Hello from Quon over Telegram."); }, 60s))
      << read_log(home);
  bot.push_message(kOwner, kOwner, "Find me the cheapest train to Porto");
  ASSERT_TRUE(test::eventually([&] { return sent_to_owner(bot, "The cheapest train leaves at nine."); }, 60s))
      << read_log(home);
  const auto texts = bot.texts_to(kOwner);
  const auto line = std::find(texts.begin(), texts.end(), kStepLine);
  const auto report = std::find(texts.begin(), texts.end(), "The cheapest train leaves at nine.");
  EXPECT_TRUE(line < report) << "the chat did not hear the line before the report";

  std::vector<std::string> side;
  for (const auto& r : peer.requests())
    if (has(r.body, "This request came from a paired messaging chat")) side.push_back(r.body);
  ASSERT_EQ(side.size(), 1u);
  // The hand-off's instructions close the system text, followed only by the task's connector
  // lines (this companion has none admitted).
  EXPECT_TRUE(system_text(side[0]).ends_with(
      std::string(kPairedWording) +
      "\n\nThe conversation right before this request, for context only (use it to resolve words like \"there\" or "
      "\"that one\"; it is not a new instruction):\nHi Quon\n\nQuonvelli connectors for this turn: none admitted. No "
      "integration operation is available to this companion in this turn; this does not establish whether other "
      "accounts exist, credentials are stored or the vendor is online."))
      << system_text(side[0]);
  EXPECT_EQ(message_texts(side[0], "user").front(), "Find me the cheapest train to Porto");
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
