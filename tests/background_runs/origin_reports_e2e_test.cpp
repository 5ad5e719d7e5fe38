// Reports back to where the work came from, through the real quonvelli binary with a
// loopback Telegram bot and scripted model peers: a paired chat's task that the program's
// stop or a kill cut off is picked back up at the next start and reports to that chat, not
// into the desk conversation.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/telegram_peer.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kOwner = 4242;
constexpr std::string_view kAsk = "Find me the cheapest train to Porto";
constexpr std::string_view kStepLine = "Comparing the train fares now; the answer comes here in a few minutes.";
constexpr std::string_view kResumedAnswer = "ANS MSG-1";
constexpr std::string_view kPickingUp = "The app closed before this task finished. I'm picking it back up.";
constexpr std::string_view kAskToContinue = "The app closed before this task finished. Ask me to continue.";

bool has(const test::RecordedRequest& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool sent_to_owner(const test::TelegramPeer& bot, std::string_view text) {
  for (const auto& t : bot.texts_to(kOwner))
    if (t == text) return true;
  return false;
}

// The decision model judges the request for trains long work, so the chat's turn hands it
// to the background at once; anything else is answered directly.
test::FakeReply judge_trains_long(const test::RecordedRequest& request) {
  if (!has(request, "How much work does answering it take?")) return test::FakeProvider::json(404, "{}");
  const bool trains = has(request, "\"newMessage\":\"Find me the cheapest train to Porto\"");
  return test::FakeProvider::json(200, test::reply_mode_answer(trains ? "long_work" : "direct"));
}

// The decision model above and the loopback bot a chat's task runs with; `env` starts the
// program on them and on the keyring's session `bus`.
struct ChatTaskPeers {
  explicit ChatTaskPeers(const char* bus)
      : env{"QUONVELLI_TELEGRAM_URL=" + bot.base_url(), "QUONVELLI_DECISION_HOST=" + decisions.base_url(),
            std::string("DBUS_SESSION_BUS_ADDRESS=") + bus} {
    decisions.set_handler(judge_trains_long);
  }
  test::FakeProvider decisions;
  test::TelegramPeer bot;
  const std::vector<std::string> env;
};

std::string task_status(const test::ProgramHome& home) {
  auto db = Db::open(home.data() / "Quonvelli" / "tasks.db", DbOptions{.read_only = true});
  if (!db) return "";
  auto st = db->prepare("SELECT status FROM background_tasks");
  if (!st || !st->step().value_or(false)) return "";
  return st->text(0);
}

std::vector<std::string> desk_texts(const test::ProgramHome& home) {
  std::vector<std::string> out;
  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!db) return out;
  auto st = db->prepare("SELECT message FROM messages WHERE provider='quon:conversation' ORDER BY seq");
  if (!st) return out;
  while (st->step().value_or(false)) {
    const Json m = Json::parse(st->text(0), nullptr, false);
    if (m.is_object() && m.value("content", Json()).is_string()) out.push_back(m["content"]);
  }
  return out;
}

// Pairs the Telegram bot with Quon through the running program, has the owner ask, and waits
// until the chat heard the step line and the task runs.
void pair_the_bot_and_ask(test::RunningProgram& program, const test::ProgramHome& home, test::TelegramPeer& bot) {
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_reply_route_keys(*settings));
  const Json draft{{"provider", "telegram"}, {"name", "Home bot"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", Json::object()}, {"secrets", {{"token", bot.token()}}}};
  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  test::allow_owner(home, id, std::to_string(kOwner));
  bot.push_message(kOwner, kOwner, std::string(kAsk));
  ASSERT_TRUE(test::eventually([&] { return sent_to_owner(bot, kStepLine) && task_status(home) == "running"; }, 60s))
      << task_status(home) << read_log(home);
}

TEST(OriginReportsEndToEnd, AChatsTaskPickedBackUpAfterTheProgramEndedReportsToThatChat) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus != nullptr && *bus) << "run inside scripts/with-keyring";
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case c : {Case{"stopped", SIGTERM}, Case{"killed", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> restarted{false};
    test::FakeProvider peer;
    peer.set_handler([&restarted](const test::RecordedRequest& r) {
      if (has(r, "You write the one line a companion sends"))
        return test::FakeProvider::chat_completion(std::string(kStepLine));
      // The chat's side turn works until the program ends under it.
      if (has(r, "This request came from a paired messaging chat")) {
        auto slow = test::FakeProvider::chat_completion("too late");
        slow.stall_before_head = 120s;
        return slow;
      }
      // After the restart the task runs again as a child of the companion.
      if (has(r, "You are a subagent spawned by another session") && has(r, kAsk) && restarted)
        return test::FakeProvider::chat_completion(std::string(kResumedAnswer));
      if (!has(r, "\"tools\"")) return test::FakeProvider::chat_completion("-");
      return test::FakeProvider::chat_completion("Hello from Quon over Telegram.");
    });
    // The next start reads the keys and the bot's token from the keyring the first one left.
    ChatTaskPeers peers(bus);
    test::ProgramHome home;
    test::point_quon_at_gateway(home, peer.base_url());
    ASSERT_TRUE(test::seed_reply_route(home));
    {
      test::RunningProgram first(home, peers.env);
      ASSERT_NO_FATAL_FAILURE(pair_the_bot_and_ask(first, home, peers.bot));
      if (c.signal == SIGTERM) {
        ASSERT_EQ(first.stop(), 0);
      } else {
        first.signal(SIGKILL);
        ASSERT_EQ(first.wait(10s), -SIGKILL);
      }
    }
    restarted = true;
    test::RunningProgram second(home, peers.env);
    ASSERT_TRUE(second.started());
    EXPECT_TRUE(test::eventually([&] { return sent_to_owner(peers.bot, kResumedAnswer); }, 60s)) << read_log(home);
    // The chat also heard that the work was picked back up; the desk heard nothing of it.
    EXPECT_TRUE(sent_to_owner(peers.bot, kPickingUp)) << read_log(home);
    for (const auto& text : desk_texts(home)) {
      EXPECT_NE(text, kResumedAnswer);
      EXPECT_NE(text, kPickingUp);
    }
    EXPECT_EQ(task_status(home), "completed");
    EXPECT_EQ(second.stop(), 0);
  }
}

// A chat's task cut off again while it ran once more is not picked up a second time: the next
// start asks the chat, not the desk, to say when to continue.
TEST(OriginReportsEndToEnd, AChatsTaskCutOffTwiceAsksThatChatToContinue) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus != nullptr && *bus) << "run inside scripts/with-keyring";
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (has(r, "You write the one line a companion sends"))
      return test::FakeProvider::chat_completion(std::string(kStepLine));
    // The side turn, and its run again after the restart, work until the program ends under them.
    if (has(r, "This request came from a paired messaging chat") ||
        (has(r, "You are a subagent spawned by another session") && has(r, kAsk))) {
      auto slow = test::FakeProvider::chat_completion("too late");
      slow.stall_before_head = 120s;
      return slow;
    }
    if (!has(r, "\"tools\"")) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion("Hello from Quon over Telegram.");
  });
  ChatTaskPeers peers(bus);
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  ASSERT_TRUE(test::seed_reply_route(home));
  {
    test::RunningProgram first(home, peers.env);
    ASSERT_NO_FATAL_FAILURE(pair_the_bot_and_ask(first, home, peers.bot));
    ASSERT_EQ(first.stop(), 0);
  }
  {
    test::RunningProgram second(home, peers.env);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(test::eventually(
        [&] { return sent_to_owner(peers.bot, kPickingUp) && task_status(home) == "running"; }, 60s))
        << task_status(home) << read_log(home);
    ASSERT_EQ(second.stop(), 0);
  }
  test::RunningProgram third(home, peers.env);
  ASSERT_TRUE(third.started());
  EXPECT_TRUE(test::eventually([&] { return sent_to_owner(peers.bot, kAskToContinue); }, 60s)) << read_log(home);
  EXPECT_EQ(task_status(home), "interrupted");
  for (const auto& text : desk_texts(home)) {
    EXPECT_NE(text, kPickingUp);
    EXPECT_NE(text, kAskToContinue);
  }
  EXPECT_EQ(third.stop(), 0);
}

}  // namespace
}  // namespace qv
