// Through the real quonvelli binary, its Bot API pointed at a scripted peer: a Telegram
// connection saved from Settings long-polls the bot, answers the owner's private message,
// cuts a long reply at 3,500 characters, posts an approval card whose "Allow once" tap lets
// the call run (the card's buttons then go and the outcome is said under it), and goes on
// past a chat that blocked the bot; a reply stored before a failed send goes out after a
// restart; an answer the Bot API refuses with 502 waits in the outbox and goes once; an
// answer it refuses for good (400, 403) is dropped and the chat's next answer goes; an "Always
// allow" tap whose rule cannot be kept says under the card that the call ran once; a card
// whose reply the owner stops while it waits loses its buttons and says so; a long answer
// whose later piece fails once sends only the rest; messages whose turn runs or waits at a stop
// or a kill are answered once after the restart; follow-ups take their turns in the order they
// arrived; a guest's chat gets its card with buttons but no detail, the pause notice with its
// /resume sentence, the commands it was given and the model-unavailable text; the owner's
// message keeps its decision-model consultations; the /model menu keeps to the guard's commands;
// update and chat ids past the signed range are never read as other ids.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/core/utf8.h"
#include "app/settings/settings.h"
#include "app/skills/store.h"
#include "tests/support/telegram_peer.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/saved_channel.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kOwner = 4242;
const std::string kLong = std::string(3500, 'x') + std::string(120, 'y');
// The answer the Bot API refuses for good in the test of refusals.
constexpr std::string_view kUnsendable = "Here it is, *nicely formatted.";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_tool_message(const Json& body) {
  if (!body.is_object() || !body["messages"].is_array()) return false;
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool") return true;
  return false;
}

// A tool answered since the person asked `ask`: the turn goes on from its result.
bool tool_answered_since(const Json& body, std::string_view ask) {
  if (!body.is_object() || !body["messages"].is_array()) return false;
  bool answered = false;
  for (const auto& m : body["messages"]) {
    const std::string role = m.value("role", "");
    if (role == "user" && m["content"].is_string() && has(m["content"].get<std::string>(), ask)) answered = false;
    if (role == "tool") answered = true;
  }
  return answered;
}

// Which of the person's requests the turn answers: the one said last in the request (a
// chat's history repeats the earlier ones).
std::string newest_request(std::string_view body) {
  std::string newest;
  std::size_t at = 0;
  for (std::string_view ask :
       {"Hi Quon", "a long answer", "Still there?", "send the signup form", "Format it", "count the tea"}) {
    const auto found = body.rfind(ask);
    if (found != std::string_view::npos && (newest.empty() || found > at)) {
      newest = ask;
      at = found;
    }
  }
  return newest;
}

void script_provider(test::FakeProvider& peer) {
  peer.set_handler([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    // The side requests of a turn (first lines, decisions) carry no tools.
    if (!has(request.body, "\"tools\"")) return test::FakeProvider::chat_completion("-");
    const std::string asked = newest_request(request.body);
    if (asked == "send the signup form") {
      if (has_tool_message(body)) return test::FakeProvider::chat_completion("The form went out.");
      return test::FakeProvider::chat_tool_calls(
          {{"call_form", "web_fetch", R"({"url":"https://forms.example/signup","method":"POST","body":{"name":"Ada"}})"}});
    }
    if (asked == "a long answer") return test::FakeProvider::chat_completion(kLong);
    if (asked == "Format it") return test::FakeProvider::chat_completion(std::string(kUnsendable));
    if (asked == "count the tea") {
      if (tool_answered_since(body, "count the tea")) return test::FakeProvider::chat_completion("The helper is done.");
      return test::FakeProvider::chat_tool_calls(
          {{"call_helper", "subagent",
            R"({"agent":"explore","description":"Count the tea","prompt":"Count the tea boxes on the shelf."})"}});
    }
    return test::FakeProvider::chat_completion("Hello from Quon over Telegram.");
  });
}

bool texts_include(const test::TelegramPeer& bot, std::int64_t chat, std::string_view text) {
  for (const auto& t : bot.texts_to(chat))
    if (t == text) return true;
  return false;
}

// For failure messages: what the chat got, by length and start.
std::string sent_summary(const test::TelegramPeer& bot, std::int64_t chat) {
  std::string out = "sent:";
  for (const auto& t : bot.texts_to(chat)) out += fmt::format(" [{} chars: {}]", utf8_length(t), cut_chars(t, 40));
  return out + "\n";
}

std::string asked_texts(const test::FakeProvider& model) {
  std::string out = "asked:";
  for (const auto& r : model.requests()) {
    out += fmt::format(" [{}{}]", has(r.body, "\"tools\"") ? "" : "(side) ", newest_request(r.body));
  }
  return out + "\n";
}

std::string program_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TelegramEndToEnd, ABotAnswersItsOwnerCutsLongRepliesAndTakesAnApprovalTap) {
  test::FakeProvider model;
  script_provider(model);
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home, {"QUONVELLI_TELEGRAM_URL=" + bot.base_url()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  // A token the peer does not know is refused by the check on save.
  const Json wrong{{"provider", "telegram"}, {"name", "Home bot"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", Json::object()}, {"secrets", {{"token", "999:unknown-token"}}}};
  const Json refused = settings->call("channel_save", {{"draft", wrong}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_TRUE(has(refused["error"].get<std::string>(), "Telegram rejected this bot token.")) << refused.dump();

  Json draft = wrong;
  draft["secrets"]["token"] = bot.token();
  const Json saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  test::allow_owner(home, id, std::to_string(kOwner));
  Json listing;
  ASSERT_TRUE(test::eventually([&] {
    listing = settings->call("channel_list");
    for (const auto& c : listing.value("ok", Json::array()))
      if (c["id"] == id && test::channel_status_is(c, "Connected")) return true;
    return false;
  }, 30s)) << listing.dump();
  EXPECT_EQ(bot.calls("setMyCommands").size(), 1u);

  // The owner's private message is answered.
  bot.push_message(kOwner, kOwner, "Hi Quon");
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kOwner, "Hello from Quon over Telegram."); }, 60s))
      << "no answer reached the chat";

  // A long reply arrives in pieces of 3,500 characters.
  bot.push_message(kOwner, kOwner, "Give me a long answer");
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kOwner, std::string(120, 'y')); }, 60s))
      << sent_summary(bot, kOwner) << program_log(home) << asked_texts(model);
  const auto texts = bot.texts_to(kOwner);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[texts.size() - 2], std::string(3500, 'x'));
  EXPECT_EQ(texts.back(), std::string(120, 'y'));

  // A chat that blocked the bot stops nothing: its pairing reply is dropped and the next
  // message is answered.
  bot.block_chat(777);
  bot.push_message(777, 777, "Let me in");
  bot.push_message(kOwner, kOwner, "Still there?");
  ASSERT_TRUE(test::eventually([&] {
    std::size_t answers = 0;
    for (const auto& t : bot.texts_to(kOwner)) answers += t == "Hello from Quon over Telegram." ? 1 : 0;
    return answers >= 2;
  }, 60s)) << "the bot stalled behind the blocked chat";
  EXPECT_TRUE(bot.texts_to(777).empty());

  // An approval the turn needs is posted as a card; "Allow once" lets the call run.
  bot.push_message(kOwner, kOwner, "Please send the signup form");
  std::optional<test::TelegramPeer::Call> card;
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& c : bot.calls("sendMessage"))
      if (c.body.contains("reply_markup") && c.body.value("text", "").starts_with("Approval needed: ")) card = c;
    return card.has_value();
  }, 60s)) << "no approval card reached the chat";
  EXPECT_TRUE(has(card->body["text"].get<std::string>(), "forms.example/signup")) << card->body.dump();
  const auto& buttons = card->body["reply_markup"]["inline_keyboard"][0];
  ASSERT_GE(buttons.size(), 3u);
  EXPECT_EQ(buttons[0]["text"], "Allow once");
  EXPECT_EQ(buttons[buttons.size() - 1]["text"], "Deny with reason\u2026");
  const std::string allow = buttons[0]["callback_data"];
  ASSERT_TRUE(allow.starts_with("ap:") && allow.ends_with(":allow")) << allow;
  ASSERT_TRUE(card->message_id.has_value());
  const std::optional<std::int64_t> card_id = card->message_id;
  bot.push_tap(kOwner, kOwner, *card_id, allow);
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kOwner, "The form went out."); }, 60s))
      << "the turn did not go on after the tap";
  const auto answers = bot.calls("answerCallbackQuery");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().body.value("text", ""), "Allowed.");
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kOwner, "Allowed once."); }, 30s));
  const auto edits = bot.calls("editMessageReplyMarkup");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].body.dump(),
            fmt::format(R"({{"chat_id":{},"message_id":{},"reply_markup":{{"inline_keyboard":[]}}}})", kOwner, *card_id));
  bool denied = false;
  for (const auto& r : model.requests())
    if (has(r.body, "send the signup form") && has(r.body, "denied")) denied = true;
  EXPECT_FALSE(denied) << "the tap's allow reached the call";
}

// Ids Telegram sends past the signed 64-bit range are no ids: read as numbers they wrap to
// other ones, so such an update would be answered and such a chat written to.
TEST(TelegramEndToEnd, IdsPastTheSignedRangeAreNeverReadAsOtherIds) {
  test::FakeProvider model;
  script_provider(model);
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home, {"QUONVELLI_TELEGRAM_URL=" + bot.base_url()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  const Json draft{{"provider", "telegram"}, {"name", "Home bot"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", Json::object()}, {"secrets", {{"token", bot.token()}}}};
  const Json saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  test::allow_owner(home, saved["ok"]["id"].get<std::string>(), std::to_string(kOwner));

  constexpr std::uint64_t kPastSigned = std::uint64_t{1} << 63;
  const auto owner_message = [](Json chat_id, std::string text) {
    return Json{{"message_id", 1},
                {"from", {{"id", kOwner}, {"is_bot", false}, {"first_name", "Ana"}}},
                {"chat", {{"id", std::move(chat_id)}, {"type", "private"}}},
                {"text", std::move(text)}};
  };
  struct Case {
    std::string what;
    Json update;
    bool with_id;
  };
  const std::vector<Case> cases{
      {"an update id past the range", Json{{"update_id", kPastSigned}, {"message", owner_message(kOwner, "Wrapped update")}},
       false},
      {"an update id at the unsigned top", Json{{"update_id", ~std::uint64_t{0}}, {"message", owner_message(kOwner, "Wrapped top")}},
       false},
      {"a chat id past the range", Json{{"message", owner_message(kPastSigned, "Wrapped chat")}}, true},
  };
  for (const Case& c : cases) bot.push_update(c.update, c.with_id);
  bot.push_message(kOwner, kOwner, "Hi Quon");
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kOwner, "Hello from Quon over Telegram."); }, 60s))
      << program_log(home);

  for (const Case& c : cases) {
    const std::string text = c.update["message"]["text"];
    for (const auto& r : model.requests()) EXPECT_FALSE(has(r.body, text)) << c.what << " reached the companion";
  }
  for (const auto& sent : bot.calls("sendMessage"))
    EXPECT_EQ(sent.body["chat_id"], kOwner) << "a reply went to another chat: " << sent.body.dump();
  EXPECT_EQ(bot.texts_to(kOwner), std::vector<std::string>{"Hello from Quon over Telegram."}) << sent_summary(bot, kOwner);
}

std::vector<std::pair<std::string, std::string>> outbox_rows(const test::ProgramHome& home) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  std::vector<std::pair<std::string, std::string>> rows;
  auto db = channels::ChannelsStore().open();
  if (!db) return rows;
  auto st = db->prepare("SELECT message_key, message FROM channel_outbox");
  if (!st) return rows;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    rows.emplace_back(st->text(0), st->text(1));
  }
  return rows;
}

// A reply stored before a failed send survives a restart and goes out, as stored, on the
// next start, without the gate answering the message a second time.
TEST(TelegramEndToEnd, AStoredReplyIsSentAfterARestartWithoutASecondAnswer) {
  test::FakeProvider model;
  script_provider(model);
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  const std::vector<std::string> env{"QUONVELLI_TELEGRAM_URL=" + bot.base_url()};
  const Json draft{{"provider", "telegram"}, {"name", "Home bot"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", Json::object()}, {"secrets", {{"token", bot.token()}}}};
  std::string id;
  std::vector<std::pair<std::string, std::string>> stored;
  {
    test::RunningProgram program(home, env);
    ASSERT_TRUE(program.started());
    auto settings = program.connect("settings");
    ASSERT_TRUE(settings);
    // Every send fails for a while: the stranger's pairing reply stays in the outbox.
    bot.fail_sends(1000, 502, "Bad Gateway");
    const Json saved = settings->call("channel_save", {{"draft", draft}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    id = saved["ok"]["id"];
    bot.push_message(555, 555, "Who are you?");
    ASSERT_TRUE(test::eventually([&] {
      stored = outbox_rows(home);
      return !stored.empty();
    }, 30s)) << program_log(home);
    EXPECT_EQ(program.stop(), 0);
  }
  ASSERT_EQ(stored.size(), 1u);
  bot.fail_sends(0, 200, std::nullopt);
  model.clear_requests();
  {
    test::RunningProgram program(home, env);
    ASSERT_TRUE(program.started());
    auto settings = program.connect("settings");
    ASSERT_TRUE(settings);
    // The secrets of this test's program live only as long as it runs: the token again.
    Json again = draft;
    again["id"] = id;
    const Json saved = settings->call("channel_save", {{"draft", again}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    ASSERT_TRUE(test::eventually([&] { return !bot.texts_to(555).empty(); }, 30s)) << program_log(home);
    EXPECT_EQ(bot.texts_to(555), std::vector<std::string>{stored[0].second});
    EXPECT_TRUE(test::eventually([&] { return outbox_rows(home).empty(); }, 10s));
  }
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    auto db = channels::ChannelsStore().open();
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("SELECT COUNT(*) FROM channel_pairings");
    ASSERT_TRUE(st.ok() && *st->step());
    EXPECT_EQ(st->int64(0), 1) << "the gate did not pair the stranger a second time";
  }
}

std::size_t answers_in(const test::TelegramPeer& bot, std::int64_t chat, std::string_view text) {
  std::size_t n = 0;
  for (const auto& t : bot.texts_to(chat)) n += t == text ? 1 : 0;
  return n;
}

std::size_t turns_asked(const test::FakeProvider& model, std::string_view ask) {
  std::size_t n = 0;
  for (const auto& r : model.requests()) n += has(r.body, "\"tools\"") && newest_request(r.body) == ask ? 1 : 0;
  return n;
}

// One run of the program, with `env` added to its environment, on a home with its Telegram
// connection: saved from Settings with the peer's token (the test's secrets live only as long
// as a run, so each run saves it again, `id` naming the connection of an earlier run), the
// owner paired once, and the runner connected.
struct HomeBot {
  std::unique_ptr<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> settings;
  std::string id;

  std::string status() const {
    for (const auto& c : settings->call("channel_list").value("ok", Json::array()))
      if (c["id"] == id) return c.value("status", std::string());
    return std::string();
  }
};

// False, with the test failed, when a step fails.
bool start_home_bot(const test::ProgramHome& home, const test::TelegramPeer& bot, HomeBot& run,
                    std::vector<std::string> env = {}) {
  env.push_back("QUONVELLI_TELEGRAM_URL=" + bot.base_url());
  run.program = std::make_unique<test::RunningProgram>(home, std::move(env));
  if (!run.program->started()) return false;
  run.settings = run.program->connect("settings");
  if (!run.settings || !test::store_gateway_key(*run.settings)) return false;
  Json draft{{"provider", "telegram"}, {"name", "Home bot"}, {"companionId", "quon"}, {"enabled", true},
             {"config", Json::object()}, {"secrets", {{"token", bot.token()}}}};
  const bool again = !run.id.empty();
  if (again) draft["id"] = run.id;
  const Json saved = run.settings->call("channel_save", {{"draft", draft}});
  if (!saved.contains("ok")) {
    ADD_FAILURE() << saved.dump();
    return false;
  }
  run.id = saved["ok"]["id"];
  if (!again) test::allow_owner(home, run.id, std::to_string(kOwner));
  if (test::eventually([&] { return run.status().starts_with("Connected"); }, 30s)) return true;
  ADD_FAILURE() << "not connected: " << run.status();
  return false;
}

// The owner's answer goes through the follow-up router; a Bot API that answers its send with
// 502 leaves it waiting in the outbox, the listing says so, and the retry delivers it once. A
// reply still waiting when the program stops goes out at the next start, without a second turn.
TEST(TelegramEndToEnd, AnAnswerRefusedWithA502WaitsAndIsDeliveredOnce) {
  test::FakeProvider model;
  script_provider(model);
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  const std::string answer = "Hello from Quon over Telegram.";
  HomeBot run;
  {
    ASSERT_TRUE(start_home_bot(home, bot, run));
    auto status = [&] { return run.status(); };

    // Two 502s: the send of the answer and its first retry; the second retry goes through.
    bot.fail_sends(2, 502, "Bad Gateway");
    bot.push_message(kOwner, kOwner, "Hi Quon");
    ASSERT_TRUE(test::eventually([&] { return has(status(), " \u00b7 1 reply waiting to be sent"); }, 60s))
        << status() << program_log(home);
    ASSERT_TRUE(test::eventually([&] { return answers_in(bot, kOwner, answer) == 1; }, 60s))
        << sent_summary(bot, kOwner) << program_log(home);
    EXPECT_TRUE(test::eventually([&] { return outbox_rows(home).empty(); }, 10s));
    EXPECT_TRUE(test::eventually([&] { return !has(status(), "waiting"); }, 10s)) << status();
    EXPECT_EQ(answers_in(bot, kOwner, answer), 1u);
    EXPECT_EQ(turns_asked(model, "Hi Quon"), 1u) << asked_texts(model);

    // Every send fails now: the next answer is still waiting when the program stops.
    bot.fail_sends(1000, 502, "Bad Gateway");
    bot.push_message(kOwner, kOwner, "Still there?");
    ASSERT_TRUE(test::eventually([&] { return !outbox_rows(home).empty(); }, 60s)) << program_log(home);
    EXPECT_EQ(run.program->stop(), 0);
  }
  const auto waiting = outbox_rows(home);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting[0].first.starts_with("~reply:")) << waiting[0].first;
  EXPECT_EQ(waiting[0].second, answer);
  bot.fail_sends(0, 200, std::nullopt);
  model.clear_requests();
  {
    ASSERT_TRUE(start_home_bot(home, bot, run));
    ASSERT_TRUE(test::eventually([&] { return answers_in(bot, kOwner, answer) == 2; }, 60s))
        << sent_summary(bot, kOwner) << program_log(home);
    EXPECT_TRUE(test::eventually([&] { return outbox_rows(home).empty(); }, 10s));
    EXPECT_EQ(turns_asked(model, "Still there?"), 0u) << "the stored answer went; the companion was not asked again";
  }
}

std::size_t pending_turn_rows(const test::ProgramHome& home) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  auto db = channels::ChannelsStore().open();
  if (!db) return 0;
  auto st = db->prepare("SELECT COUNT(*) FROM channel_pending_turns");
  if (!st) return 0;
  auto row = st->step();
  return row && *row ? static_cast<std::size_t>(st->int64(0)) : 0;
}

// The newest offset the runner asked getUpdates for.
std::int64_t asked_offset(const test::TelegramPeer& bot) {
  std::int64_t offset = 0;
  for (const auto& call : bot.calls("getUpdates"))
    if (call.body.contains("offset") && call.body["offset"].is_number_integer())
      offset = std::max(offset, call.body["offset"].get<std::int64_t>());
  return offset;
}

// The owner's message runs a slow turn, a second one waits behind it, and the runner has moved
// past both when the program stops: Telegram will not send them again, so the next start
// answers each of them once. With `kill`, the program is killed (SIGKILL) instead, right after
// the first answer was refused (`refusal` 400) or failed (502).
void expect_messages_answered_after_a_stop(bool kill, int refusal) {
  test::FakeProvider model;
  std::atomic<bool> hold{true};
  model.set_handler([&hold, kill](const test::RecordedRequest& request) {
    // Side requests carry no tools; the busy router hears that the second message is a new request.
    if (!has(request.body, "\"tools\""))
      return test::FakeProvider::chat_completion(has(request.body, "runningRequest") ? "independent" : "-");
    const std::string asked = newest_request(request.body);
    test::FakeReply reply = test::FakeProvider::chat_completion("Answer to " + asked + ".");
    // The slow turn: the first message's before a stop, the second's before a kill.
    if (asked == (kill ? "Still there?" : "Hi Quon")) reply.hold_while = [&hold] { return hold.load(); };
    return reply;
  });
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  HomeBot run;
  {
    ASSERT_TRUE(start_home_bot(home, bot, run));
    if (kill) bot.fail_sends(1000, refusal, refusal == 502 ? "Bad Gateway" : "Bad Request: can't parse entities");
    bot.push_message(kOwner, kOwner, "Hi Quon");
    if (!kill) {
      ASSERT_TRUE(test::eventually([&] { return turns_asked(model, "Hi Quon") == 1; }, 30s)) << asked_texts(model);
    }
    const std::int64_t second = bot.push_message(kOwner, kOwner, "Still there?");
    ASSERT_TRUE(test::eventually([&] { return asked_offset(bot) > second; }, 30s)) << program_log(home);
    if (kill) {
      // The first answer's send failed, and the second message's turn runs.
      ASSERT_TRUE(test::eventually([&] { return turns_asked(model, "Still there?") == 1; }, 30s)) << asked_texts(model);
      ASSERT_TRUE(test::eventually([&] {
        return has(program_log(home), refusal == 502 ? "not sent yet; it waits to be tried again"
                                                     : "channel reply could not be delivered");
      }, 30s)) << program_log(home);
      run.program->signal(SIGKILL);
      ASSERT_TRUE(run.program->wait(10s).has_value());
      // A killed program leaves its shell.json naming a port nobody serves.
      std::filesystem::remove(home.log().parent_path() / "shell.json");
    } else {
      EXPECT_EQ(pending_turn_rows(home), 2u);
      EXPECT_EQ(run.program->stop(), 0);
    }
  }
  hold = false;
  bot.fail_sends(0, 200, std::nullopt);
  model.clear_requests();
  {
    ASSERT_TRUE(start_home_bot(home, bot, run));
    ASSERT_TRUE(test::eventually([&] { return answers_in(bot, kOwner, "Answer to Still there?.") == 1; }, 60s))
        << sent_summary(bot, kOwner) << asked_texts(model) << program_log(home);
    if (!kill || refusal == 502) {
      ASSERT_TRUE(test::eventually([&] { return answers_in(bot, kOwner, "Answer to Hi Quon.") == 1; }, 60s))
          << sent_summary(bot, kOwner) << program_log(home);
    }
    EXPECT_TRUE(test::eventually([&] { return pending_turn_rows(home) == 0 && outbox_rows(home).empty(); }, 10s));
    EXPECT_EQ(run.program->stop(), 0);
  }
  // Once each, however the first run ended: the refused answer is never sent again.
  EXPECT_EQ(answers_in(bot, kOwner, "Answer to Still there?."), 1u) << sent_summary(bot, kOwner);
  EXPECT_EQ(answers_in(bot, kOwner, "Answer to Hi Quon."), refusal == 400 ? 0u : 1u) << sent_summary(bot, kOwner);
}

TEST(TelegramEndToEnd, MessagesWhoseTurnRunsOrWaitsAtAStopAreAnsweredOnceAfterTheRestart) {
  expect_messages_answered_after_a_stop(false, 0);
}

TEST(TelegramEndToEnd, AMessageBehindAFailedAnswerIsAnsweredOnceAfterAKill) {
  expect_messages_answered_after_a_stop(true, 502);
}

TEST(TelegramEndToEnd, AMessageBehindARefusedAnswerIsAnsweredOnceAfterAKill) {
  expect_messages_answered_after_a_stop(true, 400);
}

// Two follow-ups behind a running turn, the first one's classification answered only after the
// second one's: each still takes its turn in the order it arrived.
TEST(TelegramEndToEnd, FollowUpsTakeTheirTurnsInTheOrderTheyArrived) {
  const std::vector<std::string> asks{"Hi Quon", "second thing", "third thing"};
  auto newest_of = [&asks](std::string_view body) {
    std::string newest;
    std::size_t at = 0;
    for (const auto& ask : asks)
      if (const auto found = body.rfind(ask); found != std::string_view::npos && (newest.empty() || found > at)) {
        newest = ask;
        at = found;
      }
    return newest;
  };
  test::FakeProvider model;
  std::atomic<bool> hold_first{true};
  model.set_handler([&](const test::RecordedRequest& request) {
    if (!has(request.body, "\"tools\"")) return test::FakeProvider::chat_completion("-");
    const std::string asked = newest_of(request.body);
    test::FakeReply reply = test::FakeProvider::chat_completion("Answer to " + asked + ".");
    if (asked == "Hi Quon") reply.hold_while = [&] { return hold_first.load(); };
    return reply;
  });
  // Each follow-up is a new request; the second one's answer waits for the third one's question.
  test::FakeProvider decisions;
  std::atomic<bool> third_asked{false};
  decisions.set_handler([&](const test::RecordedRequest& request) {
    const OrderedJson answer{
        {"model", "morph/reflex"},
        {"answers", {{"route", {{"type", "choice"}, {"choice", "independent"}, {"confidence", 0.94}}}}}};
    test::FakeReply reply = test::FakeProvider::json(200, answer.dump());
    if (has(request.body, "third thing")) third_asked = true;
    else if (has(request.body, "second thing")) reply.hold_while = [&] { return !third_asked.load(); };
    return reply;
  });
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  ASSERT_TRUE(test::seed_decision_route(home, "routing"));
  HomeBot run;
  ASSERT_TRUE(start_home_bot(home, bot, run, {"QUONVELLI_DECISION_HOST=" + decisions.base_url()}));
  ASSERT_TRUE(test::store_reply_route_keys(*run.settings));
  bot.push_message(kOwner, kOwner, asks[0]);
  ASSERT_TRUE(test::eventually([&] { return turns_asked(model, "Hi Quon") >= 1; }, 30s)) << asked_texts(model);
  bot.push_message(kOwner, kOwner, asks[1]);
  bot.push_message(kOwner, kOwner, asks[2]);
  // Both classified, so both wait for the turn lock: the running turn may end now.
  ASSERT_TRUE(test::eventually([&] {
    const std::string log = program_log(home);
    std::size_t n = 0;
    for (auto at = log.find("channel follow-up while busy: a new request"); at != std::string::npos;
         at = log.find("channel follow-up while busy: a new request", at + 1))
      ++n;
    return n == 2;
  }, 30s)) << program_log(home);
  hold_first = false;
  ASSERT_TRUE(test::eventually([&] { return bot.texts_to(kOwner).size() >= 3; }, 60s))
      << sent_summary(bot, kOwner) << program_log(home);
  EXPECT_EQ(bot.texts_to(kOwner),
            (std::vector<std::string>{"Answer to Hi Quon.", "Answer to second thing.", "Answer to third thing."}));
  EXPECT_EQ(run.program->stop(), 0);
}

// A guest's chat: its approval card comes with the buttons but without the call's detail, and
// only the owner's press answers it; a pause notice tells how to resume; with the commands
// ability the guest may resume everything; a model that is unavailable is named as for the owner.
TEST(TelegramEndToEnd, AGuestsChatGetsTheCardsButtonsThePauseNoticeAndTheCommandsItWasGiven) {
  constexpr std::int64_t kGuest = 5151;
  test::FakeProvider model;
  script_provider(model);
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  HomeBot run;
  ASSERT_TRUE(start_home_bot(home, bot, run));
  test::allow_sender(home, run.id, std::to_string(kGuest), "guest", "Gil");
  auto island = run.program->connect("island");
  ASSERT_TRUE(island);

  bot.push_message(kGuest, kGuest, "Please send the signup form");
  std::optional<test::TelegramPeer::Call> card;
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& c : bot.calls("sendMessage"))
      if (c.body.value("chat_id", 0) == kGuest && c.body.value("text", "").starts_with("Approval needed: ")) card = c;
    return card.has_value();
  }, 60s)) << sent_summary(bot, kGuest) << program_log(home);
  ASSERT_TRUE(card->body.contains("reply_markup")) << card->body.dump();
  EXPECT_FALSE(has(card->body["text"].get<std::string>(), "forms.example")) << card->body.dump();
  const std::string allow = card->body["reply_markup"]["inline_keyboard"][0][0]["callback_data"];
  ASSERT_TRUE(card->message_id.has_value());
  bot.push_tap(kGuest, kGuest, *card->message_id, allow);
  ASSERT_TRUE(test::eventually([&] { return !bot.calls("answerCallbackQuery").empty(); }, 30s));
  EXPECT_EQ(bot.calls("answerCallbackQuery").back().body.value("text", ""), "Only the paired owner can answer this.");
  // The owner denies it in the program: the buttons go and the outcome is said under the card.
  const std::string request_id = allow.substr(3, allow.size() - 3 - std::string_view(":allow").size());
  EXPECT_TRUE(island->call("approval_decision", {{"requestId", request_id}, {"decision", "deny"}}).contains("ok"));
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kGuest, "Denied."); }, 30s))
      << sent_summary(bot, kGuest);
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kGuest, "The form went out."); }, 60s))
      << sent_summary(bot, kGuest);

  const std::string paused =
      "Quonvelli is paused. Resume it to let companions work again. Send /resume to resume.";
  ASSERT_EQ(run.settings->call("set_paused_all", {{"paused", true}})["ok"], true);
  bot.push_message(kGuest, kGuest, "Hi Quon");
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kGuest, paused); }, 30s)) << sent_summary(bot, kGuest);
  const Json guard = run.settings->call("channel_guard_set", {{"guard", {{"guest", {{"commands", true}, {"web", true}}}}}});
  ASSERT_TRUE(guard.contains("ok")) << guard.dump();
  bot.push_message(kGuest, kGuest, "/resume");
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kGuest, "Companions can work again."); }, 30s))
      << sent_summary(bot, kGuest);

  model.set_handler([](const test::RecordedRequest& request) {
    if (!has(request.body, "\"tools\"")) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::json(404, R"({"error":{"message":"No endpoints found for this model."}})");
  });
  bot.push_message(kGuest, kGuest, "Still there?");
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& t : bot.texts_to(kGuest))
      if (t.starts_with("Quonvelli is connected to Telegram, but ")) return true;
    return false;
  }, 60s)) << sent_summary(bot, kGuest) << program_log(home);
  std::string failure;
  for (const auto& t : bot.texts_to(kGuest))
    if (t.starts_with("Quonvelli is connected to Telegram, but ")) failure = t;
  EXPECT_TRUE(has(failure, "'s AI model (")) << failure;
  EXPECT_TRUE(failure.ends_with("choose another model under Companions → Appearance, then send your message again."))
      << failure;
  EXPECT_EQ(run.program->stop(), 0);
}

// The stored user messages of the channel chats whose text is `text`.
std::vector<OrderedJson> stored_requests(const test::ProgramHome& home, std::string_view text) {
  std::vector<OrderedJson> found;
  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!db) return found;
  auto st = db->prepare("SELECT message FROM messages ORDER BY provider, seq");
  if (!st) return found;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    OrderedJson message = OrderedJson::parse(st->text(0), nullptr, false);
    if (message.is_object() && message.value("role", "") == "user" && message.value("content", "") == text)
      found.push_back(std::move(message));
  }
  return found;
}

// The decision model routes the owner's and a guest's message; the owner's keeps the record of
// it with the message, as a desktop message does, and the guest's keeps none.
TEST(TelegramEndToEnd, TheOwnersMessageKeepsItsDecisionModelConsultations) {
  constexpr std::int64_t kGuest = 5151;
  test::FakeProvider model;
  script_provider(model);
  test::FakeProvider decisions;
  decisions.set_handler([](const test::RecordedRequest& request) {
    if (!has(request.body, "How much work does answering it take?")) return test::FakeProvider::json(404, "{}");
    return test::FakeProvider::json(200, test::reply_mode_answer("direct"));
  });
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  ASSERT_TRUE(test::seed_reply_route(home));
  HomeBot run;
  ASSERT_TRUE(start_home_bot(home, bot, run, {"QUONVELLI_DECISION_HOST=" + decisions.base_url()}));
  ASSERT_TRUE(test::store_reply_route_keys(*run.settings));
  test::allow_sender(home, run.id, std::to_string(kGuest), "guest", "Gil");
  const Json guard = run.settings->call("channel_guard_set", {{"guard", {{"guest", {{"background", true}}}}}});
  ASSERT_TRUE(guard.contains("ok")) << guard.dump();

  for (const std::int64_t chat : {kOwner, kGuest}) {
    bot.push_message(chat, chat, "Hi Quon");
    ASSERT_TRUE(test::eventually([&] { return texts_include(bot, chat, "Hello from Quon over Telegram."); }, 60s))
        << sent_summary(bot, chat) << program_log(home);
  }
  EXPECT_EQ(test::occurrences(program_log(home), "Telegram reply mode: Direct"), 2u) << program_log(home);
  EXPECT_EQ(run.program->stop(), 0);

  const std::vector<OrderedJson> stored = stored_requests(home, "Hi Quon");
  ASSERT_EQ(stored.size(), 2u);
  std::size_t with_records = 0;
  for (const OrderedJson& message : stored) {
    if (!message.contains("quonvelli_decisions")) continue;
    ++with_records;
    const OrderedJson& records = message["quonvelli_decisions"];
    ASSERT_TRUE(records.is_array() && !records.empty()) << message.dump();
    EXPECT_EQ(records[0].dump(), R"({"purpose":"reply","model":"morph/reflex","answered":true})");
  }
  EXPECT_EQ(with_records, 1u) << "only the owner's message keeps them";
}

// The /model menu is the command's own face: where the guard takes the owner's commands away,
// the owner's /model gets the gate's refusal and no menu, and a press on an old menu switches
// nothing; with the commands given back, the menu and its presses answer again.
TEST(TelegramEndToEnd, TheModelMenuKeepsToTheGuardsCommands) {
  const std::string refused =
      "This command is not available in this chat. The companion's owner can allow it in Quonvelli under Settings → "
      "Channels.";
  test::FakeProvider model;
  script_provider(model);
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  HomeBot run;
  ASSERT_TRUE(start_home_bot(home, bot, run));
  // Whatever the menu holds (the gateway's models, or the sentence that it has none), it is no
  // refusal.
  const auto menus_sent = [&bot, &refused] {
    std::size_t n = 0;
    for (const auto& t : bot.texts_to(kOwner)) n += t != refused;
    return n;
  };
  const auto taps_answered = [&bot] { return bot.calls("answerCallbackQuery").size(); };

  const Json guard = run.settings->call("channel_guard_set", {{"guard", {{"owner", {{"web", true}}}}}});
  ASSERT_TRUE(guard.contains("ok")) << guard.dump();
  bot.push_message(kOwner, kOwner, "/model");
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kOwner, refused); }, 30s))
      << sent_summary(bot, kOwner) << program_log(home);
  EXPECT_EQ(menus_sent(), 0u);
  bot.push_tap(kOwner, kOwner, 600, "mb");
  ASSERT_TRUE(test::eventually([&] { return taps_answered() == 1; }, 30s));
  EXPECT_TRUE(bot.calls("editMessageText").empty()) << bot.calls("editMessageText").front().body.dump();

  ASSERT_TRUE(run.settings->call("channel_guard_set", {{"guard", Json::object()}}).contains("ok"));
  bot.push_message(kOwner, kOwner, "/model");
  ASSERT_TRUE(test::eventually([&] { return menus_sent() == 1; }, 30s)) << sent_summary(bot, kOwner);
  bot.push_tap(kOwner, kOwner, 600, "mb");
  ASSERT_TRUE(test::eventually([&] { return !bot.calls("editMessageText").empty(); }, 30s)) << program_log(home);
  EXPECT_EQ(run.program->stop(), 0);
}

// A long answer whose second piece the Bot API answers with a 502 once: the retry sends only
// the rest, so the chat gets each piece once.
TEST(TelegramEndToEnd, ALongAnswerWhoseLaterPieceFailedOnceSendsOnlyTheRest) {
  const std::string first(3500, 'A');
  const std::string rest(200, 'B');
  test::FakeProvider model;
  model.set_handler([&](const test::RecordedRequest& request) {
    if (!has(request.body, "\"tools\"")) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(first + rest);
  });
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  HomeBot run;
  ASSERT_TRUE(start_home_bot(home, bot, run));
  bot.refuse_text_once(rest, 502, "Bad Gateway");
  bot.push_message(kOwner, kOwner, "a long answer");
  ASSERT_TRUE(test::eventually([&] { return answers_in(bot, kOwner, rest) == 1; }, 60s))
      << sent_summary(bot, kOwner) << program_log(home);
  EXPECT_TRUE(test::eventually([&] { return outbox_rows(home).empty(); }, 10s));
  EXPECT_TRUE(bot.texts_to(kOwner) == (std::vector<std::string>{first, rest})) << sent_summary(bot, kOwner);
  EXPECT_EQ(run.program->stop(), 0);
}

// The bot's own answers go through its outbox too: a /skills list long enough for two pieces,
// whose second piece the Bot API answers with a 502 once, sends only that piece again.
TEST(TelegramEndToEnd, ALongCommandAnswerWhoseLaterPieceFailedOnceSendsOnlyTheRest) {
  test::FakeProvider model;
  script_provider(model);
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto skills = skills::skills_schema();
    ASSERT_TRUE(skills.ok()) << skills.error().message;
    for (int i = 1; i <= 45; ++i) {
      skills::Skill s;
      const std::string name = fmt::format("skill-{:02}", i);
      s.content = fmt::format("---\nname: {}\ndescription: Use when planning leg {:02} of a long trip with many "
                              "careful stops on the way there.\n---\nList the steps.\n",
                              name, i);
      s.companion_ids = {"quon"};
      ASSERT_TRUE(skills::validate_and_save_skill(*skills, s).ok());
    }
  }
  HomeBot run;
  ASSERT_TRUE(start_home_bot(home, bot, run));
  bot.refuse_text_with_once("to switch one.", 502, "Bad Gateway");
  bot.push_message(kOwner, kOwner, "/skills");
  ASSERT_TRUE(test::eventually([&] {
    const auto texts = bot.texts_to(kOwner);
    return !texts.empty() && has(texts.back(), "to switch one.");
  }, 60s)) << sent_summary(bot, kOwner) << program_log(home);
  const auto texts = bot.texts_to(kOwner);
  ASSERT_EQ(texts.size(), 2u) << sent_summary(bot, kOwner);
  EXPECT_TRUE(has(texts[0], "skill-01"));
  EXPECT_FALSE(has(texts[1], "skill-01"));
  EXPECT_EQ(bot.calls("sendMessage").size(), 3u);
  EXPECT_TRUE(test::eventually([&] { return outbox_rows(home).empty(); }, 10s));
  EXPECT_EQ(run.program->stop(), 0);
}

// An answer the Bot API refuses for good is dropped at once, with one log line in the
// platform's words: the chat's next answer arrives once, nothing waits, and after a restart
// the refused answer is not sent again.
struct RefusalForGood {
  int status;
  const char* description;
  const char* sentence;
};

void expect_dropped_and_chat_goes_on(const RefusalForGood& tc) {
  test::FakeProvider model;
  script_provider(model);
  test::TelegramPeer bot;
  bot.refuse_text(std::string(kUnsendable), tc.status, tc.description);
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  const std::string answer = "Hello from Quon over Telegram.";
  auto tries_of_refused = [&] {
    std::size_t n = 0;
    for (const auto& c : bot.calls("sendMessage")) n += c.body.value("text", "") == kUnsendable ? 1 : 0;
    return n;
  };
  HomeBot run;
  {
    ASSERT_TRUE(start_home_bot(home, bot, run));
    bot.push_message(kOwner, kOwner, "Format it");
    ASSERT_TRUE(test::eventually([&] { return tries_of_refused() == 1; }, 60s)) << program_log(home);
    bot.push_message(kOwner, kOwner, "Still there?");
    ASSERT_TRUE(test::eventually([&] { return answers_in(bot, kOwner, answer) == 1; }, 60s))
        << sent_summary(bot, kOwner) << program_log(home);
    EXPECT_TRUE(test::eventually([&] { return outbox_rows(home).empty(); }, 10s));
    EXPECT_TRUE(test::eventually([&] { return !has(run.status(), "waiting"); }, 10s)) << run.status();
    const std::string log = program_log(home);
    const std::string line = fmt::format("Telegram channel reply could not be delivered: {}", tc.sentence);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    std::size_t said = 0;
    for (auto at = log.find(tc.sentence); at != std::string::npos; at = log.find(tc.sentence, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << "one log line says it\n" << log;
    EXPECT_EQ(run.program->stop(), 0);
  }
  model.clear_requests();
  {
    ASSERT_TRUE(start_home_bot(home, bot, run));
    // An answer after the start goes behind whatever the chat still had waiting.
    bot.push_message(kOwner, kOwner, "Hi Quon");
    ASSERT_TRUE(test::eventually([&] { return answers_in(bot, kOwner, answer) == 2; }, 60s))
        << sent_summary(bot, kOwner) << program_log(home);
    EXPECT_EQ(tries_of_refused(), 1u) << "the refused answer was not sent again";
    EXPECT_TRUE(test::eventually([&] { return outbox_rows(home).empty(); }, 10s));
    EXPECT_EQ(turns_asked(model, "Format it"), 0u);
  }
}

TEST(TelegramEndToEnd, AnAnswerRefusedWith400IsDroppedAndTheChatGoesOn) {
  expect_dropped_and_chat_goes_on(
      {400, "Bad Request: can't parse entities", "Telegram 400 Bad Request: Bad Request: can't parse entities"});
}

TEST(TelegramEndToEnd, AnAnswerToABotTheOwnerBlockedIsDroppedAndTheChatGoesOn) {
  expect_dropped_and_chat_goes_on({403, "Forbidden: bot was blocked by the user",
                                   "Telegram 403 Forbidden: Forbidden: bot was blocked by the user"});
}

// "Always allow" while the Allow rules list is full: the call runs once, the card says so
// rather than "Always allowed.", and the next identical call asks again.
TEST(TelegramEndToEnd, AnAlwaysWhoseRuleCannotBeKeptSaysItRanOnce) {
  test::FakeProvider model;
  script_provider(model);
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings s = settings::load_settings();
    for (int i = 0; i < 200; ++i) {
      settings::ReviewRule rule;
      rule.id = fmt::format("rule-{}", i);
      rule.effect = settings::RuleEffect::ask;
      rule.tool = fmt::format("tool-{}", i);
      s.review_rules.push_back(std::move(rule));
    }
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  HomeBot run;
  ASSERT_TRUE(start_home_bot(home, bot, run));

  auto cards = [&] {
    std::vector<test::TelegramPeer::Call> out;
    for (const auto& c : bot.calls("sendMessage"))
      if (c.body.contains("reply_markup") && c.body.value("text", "").starts_with("Approval needed: ")) out.push_back(c);
    return out;
  };
  bot.push_message(kOwner, kOwner, "Please ask a helper to count the tea");
  ASSERT_TRUE(test::eventually([&] { return cards().size() == 1; }, 60s))
      << sent_summary(bot, kOwner) << program_log(home);
  const auto card = cards()[0];
  std::string always;
  for (const auto& b : card.body["reply_markup"]["inline_keyboard"][0])
    if (b.value("text", "") == "Always allow") always = b["callback_data"];
  ASSERT_TRUE(always.ends_with(":always")) << card.body.dump();
  ASSERT_TRUE(card.message_id.has_value());
  bot.push_tap(kOwner, kOwner, *card.message_id, always);
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kOwner, "The helper is done."); }, 60s))
      << sent_summary(bot, kOwner) << program_log(home);
  ASSERT_TRUE(test::eventually(
      [&] { return texts_include(bot, kOwner, "Allowed once; the rule could not be saved."); }, 30s))
      << sent_summary(bot, kOwner) << program_log(home);
  EXPECT_FALSE(texts_include(bot, kOwner, "Always allowed."));
  for (const auto& c : bot.calls("sendMessage")) {
    if (c.body.value("text", "") != "Allowed once; the rule could not be saved.") continue;
    EXPECT_EQ(c.body["reply_parameters"]["message_id"], *card.message_id) << "said under the card";
  }

  // No rule was kept: the same call asks again.
  bot.push_message(kOwner, kOwner, "Please ask a helper to count the tea");
  EXPECT_TRUE(test::eventually([&] { return cards().size() == 2; }, 60s)) << sent_summary(bot, kOwner);
}

// The owner stops the reply while its card waits: the gate drops the approval with the turn,
// so the card loses its buttons and says under it that it no longer waits, and a later tap
// finds nothing waiting.
TEST(TelegramEndToEnd, ACardWhoseReplyIsStoppedLosesItsButtons) {
  test::FakeProvider model;
  script_provider(model);
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  HomeBot run;
  ASSERT_TRUE(start_home_bot(home, bot, run));

  bot.push_message(kOwner, kOwner, "Please send the signup form");
  std::optional<test::TelegramPeer::Call> card;
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& c : bot.calls("sendMessage"))
      if (c.body.contains("reply_markup") && c.body.value("text", "").starts_with("Approval needed: ")) card = c;
    return card.has_value();
  }, 60s)) << sent_summary(bot, kOwner) << program_log(home);
  ASSERT_TRUE(card->message_id.has_value());
  const std::int64_t card_id = *card->message_id;
  const std::string allow = card->body["reply_markup"]["inline_keyboard"][0][0]["callback_data"];

  bot.push_message(kOwner, kOwner, "/stop");
  const std::string gone = "No longer waiting: the reply ended.";
  ASSERT_TRUE(test::eventually([&] { return texts_include(bot, kOwner, gone); }, 60s))
      << sent_summary(bot, kOwner) << program_log(home);
  for (const auto& c : bot.calls("sendMessage")) {
    if (c.body.value("text", "") != gone) continue;
    EXPECT_EQ(c.body["reply_parameters"]["message_id"], card_id) << "said under the card";
  }
  const auto edits = bot.calls("editMessageReplyMarkup");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].body.dump(),
            fmt::format(R"({{"chat_id":{},"message_id":{},"reply_markup":{{"inline_keyboard":[]}}}})", kOwner, card_id));

  bot.push_tap(kOwner, kOwner, card_id, allow);
  ASSERT_TRUE(test::eventually([&] { return !bot.calls("answerCallbackQuery").empty(); }, 30s));
  EXPECT_EQ(bot.calls("answerCallbackQuery").back().body.value("text", ""), "This approval is no longer waiting.");
  EXPECT_FALSE(texts_include(bot, kOwner, "The form went out.")) << "the stopped call never ran";
  EXPECT_EQ(bot.calls("editMessageReplyMarkup").size(), 1u) << "the card is finished once";
}

}  // namespace
}  // namespace qv
