// Through the real quonvelli binary, an iMessage connection whose bridge (a scripted stand-in
// for imsg's rpc mode) does not take the first reply to one chat: a reply the bridge refuses
// is dropped with one log line and its sentence as the status until a later reply goes, a
// reply it could not send now waits and goes again in its chat's order, a reply it does not
// answer holds only its own chat, and in each case the other chat is answered at once and the
// bridge keeps running. Three new senders each get the gate's pairing answer, so no model is
// needed there. The owner's long answer whose second piece could not go once is sent again
// from that piece.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kId = "cccccccccccccccccccccccccccccccc";

std::vector<json> recorded(const std::filesystem::path& record, std::string_view method) {
  std::vector<json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const json request = json::parse(line, nullptr, false);
    if (request.is_object() && request.value("method", "") == method) out.push_back(request);
  }
  return out;
}

struct StoreAt {
  explicit StoreAt(const test::ProgramHome& home) : env("APPDATA", home.data().string()) {}
  test::ScopedEnv env;
  Result<channels::ChannelsDb> open() const { return channels::ChannelsStore().open(); }
};

std::string stored_state(const test::ProgramHome& home) {
  StoreAt at(home);
  auto db = at.open();
  if (!db) return "";
  auto st = db->prepare("SELECT state FROM channel_connections WHERE id=?1");
  if (!st) return "";
  st->bind(1, kId);
  auto row = st->step();
  return row && *row ? st->text(0) : "";
}

std::size_t outbox_rows(const test::ProgramHome& home) {
  StoreAt at(home);
  auto db = at.open();
  if (!db) return 99;
  auto st = db->prepare("SELECT COUNT(*) FROM channel_outbox");
  if (!st || !st->step().value_or(false)) return 99;
  return static_cast<std::size_t>(st->int64(0));
}

struct BridgeRun {
  test::ProgramHome home;
  test::TempDir dir;
  std::filesystem::path record = dir.path() / "record";
  std::unique_ptr<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> settings;

  std::filesystem::path messages = dir.path() / "messages.json";
  std::string extra_args;  // written after the stand-in's own

  // A connection that runs the stand-in in `mode`, delivering by default a message in chat 1,
  // one in chat 2, then a second one in chat 1, each from a sender nobody approved yet; with
  // `owner`, that sender is the connection's owner.
  bool start(const std::string& mode, std::optional<json> delivered = std::nullopt,
             std::optional<std::string> owner = std::nullopt) {
    std::ofstream(messages) << delivered.value_or(json::array(
                                   {{{"id", 1}, {"guid", "A1"}, {"chat_id", 1}, {"sender", "+15550000001"},
                                     {"text", "hello"}},
                                    {{"id", 2}, {"guid", "B1"}, {"chat_id", 2}, {"sender", "+15550000002"},
                                     {"text", "hi"}},
                                    {{"id", 3}, {"guid", "A2"}, {"chat_id", 1}, {"sender", "+15550000003"},
                                     {"text", "me too"}}}))
                                   .dump();
    const std::string command = "/usr/bin/python3 '" + test::source_path("tests/support/imsg_bridge.py").string() +
                                "' " + mode + " '" + record.string() + "' '" + messages.string() + "'" + extra_args;
    {
      StoreAt at(home);
      auto db = at.open();
      if (!db) return false;
      const json config{{"command", command}};
      if (!db->run("INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) VALUES "
                   "(?1, 'imessage', 'Mac', 'quon', 1, ?2)",
                   kId, config.dump()))
        return false;
    }
    if (owner) test::allow_owner(home, kId, *owner);
    program = std::make_unique<test::RunningProgram>(home);
    if (!program->started()) return false;
    settings = program->connect("settings");
    return settings != nullptr;
  }

  std::string status() const {
    for (const auto& c : settings->call("channel_list").value("ok", Json::array()))
      if (c["id"] == kId) return c.value("status", std::string());
    return std::string();
  }

  std::vector<json> sends() const { return recorded(record, "send"); }
};

std::string chats_of(const std::vector<json>& sends) {
  std::string out;
  for (const auto& s : sends) out += s["params"].contains("chat_id") ? s["params"]["chat_id"].dump() + " " : "? ";
  return out;
}

TEST(ImessageEndToEnd, AReplyTheBridgeRefusesIsDroppedAndEveryChatGoesOn) {
  BridgeRun run;
  ASSERT_TRUE(run.start("refuse"));
  ASSERT_TRUE(test::eventually([&] { return run.sends().size() >= 3; }, 30s))
      << chats_of(run.sends()) << run.home.log_text();
  const auto sends = run.sends();
  EXPECT_EQ(chats_of(sends), "1 2 1 ");
  EXPECT_NE(sends[0]["params"]["text"], sends[2]["params"]["text"]) << "the refused reply is not sent again";
  const std::string sentence = "iMessage could not send the reply: not registered with iMessage";
  // Chat 1's next reply went after the refusal, and took the sentence off the status.
  EXPECT_TRUE(test::eventually([&] { return run.status().starts_with("Connected"); }, 10s)) << run.status();
  EXPECT_TRUE(test::eventually([&] { return outbox_rows(run.home) == 0; }, 10s));
  EXPECT_TRUE(test::eventually([&] { return stored_state(run.home) == R"({"rowid":3,"seen":["A1","B1","A2"]})"; }, 10s))
      << stored_state(run.home);
  const std::string log = run.home.log_text();
  EXPECT_NE(log.find("iMessage reply not delivered: " + sentence), std::string::npos) << log;
  std::size_t said = 0;
  for (auto at = log.find(sentence); at != std::string::npos; at = log.find(sentence, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << log;
  EXPECT_EQ(recorded(run.record, "watch.subscribe").size(), 1u) << "the bridge was not restarted\n" << log;
  EXPECT_EQ(run.sends().size(), 3u);
  EXPECT_EQ(run.program->stop(), 0);
}

// A bridge that ended is named by its program alone, in the status and in the log: the
// Command's other words (here a password for sshpass) stay in the settings.
TEST(ImessageEndToEnd, AnEndedBridgeIsNamedByItsProgramAlone) {
  BridgeRun run;
  run.extra_args = " -p 'pw-hunter2'";
  ASSERT_TRUE(run.start("fail"));
  const std::string sentence =
      "The iMessage command (/usr/bin/python3) stopped (exit code 1): permission denied: {} %s chat.db";
  ASSERT_TRUE(test::eventually([&] { return run.status().find(sentence) != std::string::npos; }, 30s))
      << run.status() << "\n" << run.home.log_text();
  EXPECT_NE(run.home.log_text().find("iMessage channel unavailable: " + sentence), std::string::npos)
      << run.home.log_text();
  EXPECT_EQ(run.status().find("pw-hunter2"), std::string::npos) << run.status();
  EXPECT_EQ(run.home.log_text().find("pw-hunter2"), std::string::npos) << run.home.log_text();
  EXPECT_EQ(run.program->stop(), 0);
}

TEST(ImessageEndToEnd, AReplyTheBridgeCouldNotSendWaitsAndGoesInItsChatsOrder) {
  BridgeRun run;
  ASSERT_TRUE(run.start("busy"));
  ASSERT_TRUE(test::eventually([&] { return run.sends().size() >= 4; }, 60s))
      << chats_of(run.sends()) << run.home.log_text();
  const auto sends = run.sends();
  // Chat 2 is answered before the retry; chat 1's second reply goes after its first.
  EXPECT_EQ(chats_of(sends), "1 2 1 1 ");
  EXPECT_EQ(sends[2]["params"]["text"], sends[0]["params"]["text"]);
  EXPECT_NE(sends[3]["params"]["text"], sends[0]["params"]["text"]);
  EXPECT_TRUE(test::eventually([&] { return outbox_rows(run.home) == 0; }, 10s));
  EXPECT_EQ(stored_state(run.home), R"({"rowid":3,"seen":["A1","B1","A2"]})");
  EXPECT_EQ(recorded(run.record, "watch.subscribe").size(), 1u) << "the bridge was not restarted\n"
                                                                << run.home.log_text();
  EXPECT_EQ(run.program->stop(), 0);
  EXPECT_EQ(run.sends().size(), 4u);
}

// The bridge answers chat 1's first send only after another send: chat 2's message is read
// and answered meanwhile, and chat 1's replies go in order once its answer comes, each once.
TEST(ImessageEndToEnd, ASendTheBridgeHoldsUpHoldsOnlyItsChat) {
  BridgeRun run;
  ASSERT_TRUE(run.start("hold"));
  // The bridge's 60 s send limit would pass before chat 2 were read, were it read after.
  ASSERT_TRUE(test::eventually([&] { return run.sends().size() >= 3; }, 30s))
      << chats_of(run.sends()) << run.home.log_text();
  EXPECT_EQ(chats_of(run.sends()), "1 2 1 ");
  EXPECT_TRUE(test::eventually([&] { return outbox_rows(run.home) == 0; }, 10s));
  EXPECT_EQ(stored_state(run.home), R"({"rowid":3,"seen":["A1","B1","A2"]})");
  EXPECT_TRUE(run.status().starts_with("Connected")) << run.status();
  const std::string log = run.home.log_text();
  EXPECT_EQ(log.find("did not answer"), std::string::npos) << log;
  EXPECT_EQ(run.program->stop(), 0);
  EXPECT_EQ(run.sends().size(), 3u);
}

// The owner's answer of 6,000 A and 500 B goes in two pieces; the bridge cannot send the
// second once. The waiting reply keeps only that piece, so the chat gets each piece once.
TEST(ImessageEndToEnd, ALongAnswerWhoseSecondPieceFailedOnceSendsOnlyTheRest) {
  const std::string first(6000, 'A');
  const std::string rest(500, 'B');
  test::FakeProvider model;
  model.set_handler([&](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(first + rest);
  });
  BridgeRun run;
  test::point_quon_at_gateway(run.home, model.base_url());
  const json owner_writes = json::array(
      {{{"id", 1}, {"guid", "A1"}, {"chat_id", 1}, {"sender", "+15550000001"}, {"text", "a long answer"}}});
  ASSERT_TRUE(run.start("split", owner_writes, "+15550000001"));
  // The bridge hands the message over once the companion can answer it.
  ASSERT_TRUE(test::store_gateway_key(*run.settings));
  std::ofstream(run.messages.string() + ".go") << "go";
  ASSERT_TRUE(test::eventually([&] { return run.sends().size() >= 3; }, 60s)) << run.home.log_text();
  std::vector<std::string> texts;
  for (const auto& s : run.sends()) texts.push_back(s["params"]["text"]);
  EXPECT_TRUE(texts == (std::vector<std::string>{first, rest, rest})) << texts.size() << " sends";
  EXPECT_TRUE(test::eventually([&] { return outbox_rows(run.home) == 0; }, 10s));
  EXPECT_EQ(run.program->stop(), 0);
  EXPECT_EQ(run.sends().size(), 3u);
}

}  // namespace
}  // namespace qv
