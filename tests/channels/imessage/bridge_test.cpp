// The iMessage bridge run as a real child (a scripted stand-in for imsg's rpc mode), with
// the channel core's real store and gate: replies matched to their calls by id when they
// come out of order, which "message" notifications are answered, a reply sent to the chat
// the message came from, the stopped text of a bridge that exits with code 1 after writing
// to its error output, and the bridge's whole process group killed when the connection stops.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async/all_of.h"
#include "app/channels/imessage/bridge.h"
#include "app/channels/lifecycle.h"
#include "app/channels/reply_turn.h"
#include "app/platform/process.h"
#include "app/platform/process_asio.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
using namespace imessage;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

std::string bridge_command(const std::string& mode, const std::filesystem::path& record, const std::string& arg = "") {
  std::string command = "/usr/bin/python3 '" + test::source_path("tests/support/imsg_bridge.py").string() + "' " + mode +
                        " '" + record.string() + "'";
  if (!arg.empty()) command += " '" + arg + "'";
  return command;
}

std::vector<json> recorded(const std::filesystem::path& record) {
  std::vector<json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(ImsgRpc, RepliesThatComeOutOfOrderReachTheirOwnCalls) {
  test::TempDir dir;
  AsyncRuntime runtime{2, 2};
  platform::SpawnOptions options;
  options.argv = {"/usr/bin/python3", test::source_path("tests/support/imsg_bridge.py").string(), "reorder",
                  (dir.path() / "record").string()};
  options.in = platform::Stdio::pipe;
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child.ok());
  auto rpc = std::make_shared<ImsgRpc>(platform::pipe_stream(runtime.executor(), std::move((*child)->stdin_pipe())));
  auto out = std::make_shared<asio::posix::stream_descriptor>(
      platform::pipe_stream(runtime.executor(), std::move((*child)->stdout_pipe())));
  auto calls = [](std::shared_ptr<ImsgRpc> r, std::shared_ptr<asio::posix::stream_descriptor> o)
      -> Task<std::vector<std::optional<Result<Json>>>> {
    auto reader = [](std::shared_ptr<ImsgRpc> r, std::shared_ptr<asio::posix::stream_descriptor> o) -> Task<Result<Json>> {
      std::string buffer;
      for (int replies = 0; replies < 2;) {
        auto [error, size] = co_await asio::async_read_until(*o, asio::dynamic_buffer(buffer), '\n',
                                                             asio::as_tuple(asio::use_awaitable));
        if (error) break;
        const json line = json::parse(buffer.substr(0, size - 1));
        buffer.erase(0, size);
        r->deliver(line["id"].get<std::uint64_t>(), Json(line["result"]));
        ++replies;
      }
      co_return Json();
    };
    std::vector<Task<Result<Json>>> tasks;
    OrderedJson first{{"to", "a"}, {"text", "first"}, {"service", "auto"}};
    OrderedJson second{{"to", "b"}, {"text", "second"}, {"service", "auto"}};
    tasks.push_back(r->call("send", first, std::chrono::seconds(10)));
    tasks.push_back(r->call("send", second, std::chrono::seconds(10)));
    tasks.push_back(reader(r, o));
    co_return co_await all_of(std::move(tasks));
  };
  auto results = run_on(runtime, calls(rpc, out));
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0] && results[0]->ok() && results[1] && results[1]->ok());
  EXPECT_EQ((**results[0])["echo"], "first");
  EXPECT_EQ((**results[1])["echo"], "second");
  const auto lines = recorded(dir.path() / "record");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1]["id"], 2);
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(ImsgMessages, OnlyOtherPeoplesDirectTextsAreAnswered) {
  const json base{{"id", 10}, {"guid", "A1"}, {"chat_id", 42}, {"sender", " +15552223333 "}, {"text", " Hi "},
                  {"sender_name", "Ana"}};
  auto with = [&base](const char* key, json value) {
    json m = base;
    if (value.is_null()) m.erase(key);
    else m[key] = value;
    return json{{"message", m}};
  };
  const struct {
    const char* name;
    json params;
    std::optional<std::string> key;
    std::string chat = "chat:42";
  } cases[] = {
      {"a text", json{{"message", base}}, "A1"},
      {"no guid", with("guid", nullptr), "10"},
      {"no chat", with("chat_id", nullptr), "A1", "+15552223333"},
      {"a group", with("is_group", true), std::nullopt},
      {"from me", with("is_from_me", true), std::nullopt},
      {"a tapback", with("is_tapback", true), std::nullopt},
      {"a reaction", with("is_reaction", true), std::nullopt},
      {"pointing to another", with("associated_message_guid", "B2"), std::nullopt},
      {"a flag that is not true", with("is_group", "yes"), "A1"},
      {"no text", with("text", "  "), std::nullopt},
      {"no key", [&] { json m = base; m.erase("guid"); m.erase("id"); return json{{"message", m}}; }(), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = imessage_message(tc.params);
    ASSERT_EQ(m.has_value(), tc.key.has_value());
    if (!m) continue;
    EXPECT_EQ(m->key, *tc.key);
    EXPECT_EQ(m->inbound.chat_key, tc.chat);
    EXPECT_EQ(m->inbound.text, "Hi");
  }
}

class ImessageRunTest : public test_support::ChannelFixture {
 protected:
  ImessageRunTest() {
    allow("+15552223333", "owner");
    paused = true;  // the gate answers each message itself
    EXPECT_TRUE(add_imessage_channel(state, bridges).ok());
  }
  void use(const std::string& command) { conn = connection("imessage", json{{"command", command}}.dump()); }
  Result<void> run_once() {
    TransportPass pass{.state = state, .context = context, .connection = conn,
                       .settings = ChannelSettings{"imessage", conn.config, {}}};
    return run_on(runtime, run_imessage(bridges, pass));
  }

  test::TempDir dir;
  std::shared_ptr<ImsgBridges> bridges = std::make_shared<ImsgBridges>();
  ChannelConnection conn;
  RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "imessage",
                        .connection_id = std::string(kConn), .generation = 1};
};

TEST_F(ImessageRunTest, AMessageIsAnsweredInItsChatAndAnEndedBridgeSaysHowItEnded) {
  const auto messages = dir.path() / "messages.json";
  std::ofstream(messages) << json::array({{{"id", 7}, {"guid", "A1"}, {"chat_id", 42}, {"sender", "+15552223333"},
                                           {"text", "Hello"}},
                                          {{"id", 8}, {"guid", "G1"}, {"is_group", true}, {"sender", "+15552223333"},
                                           {"text", "in the group"}}})
                                 .dump();
  const std::string command = bridge_command("serve", dir.path() / "record", messages.string());
  use(command);
  auto ended = run_once();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "The iMessage command (/usr/bin/python3) stopped (exit code 3).");
  const auto lines = recorded(dir.path() / "record");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "watch.subscribe");
  EXPECT_EQ(lines[0]["params"], json({{"attachments", false}, {"include_reactions", false}}));
  EXPECT_EQ(lines[1]["method"], "send");
  EXPECT_EQ(lines[1]["params"], json({{"chat_id", 42}, {"text", paused_notice(true)}, {"service", "auto"}}));
  const OrderedJson saved = *load_connection_state(state.store, kConn);
  EXPECT_EQ(saved.dump(), R"({"rowid":7,"seen":["A1"]})");
  // The next run subscribes from the saved row and answers nothing twice.
  ASSERT_FALSE(run_once().ok());
  const auto again = recorded(dir.path() / "record");
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2]["params"]["since_rowid"], 7);
}

// A line past 1 MiB is dropped whole: neither it, nor the rest of it after the part the
// reader holds, reaches the queue; a line of exactly 1 MiB is read.
TEST_F(ImessageRunTest, AnOutputLinePastOneMebibyteIsDroppedWhole) {
  const auto messages = dir.path() / "messages.json";
  std::ofstream(messages) << json::array({{{"id", 7}, {"guid", "A1"}, {"chat_id", 42}, {"sender", "+15552223333"},
                                           {"text", "Hello"}}})
                                 .dump();
  use(bridge_command("long", dir.path() / "record", messages.string()));
  ASSERT_FALSE(run_once().ok());
  std::vector<json> chats;
  for (const auto& line : recorded(dir.path() / "record"))
    if (line["method"] == "send") chats.push_back(line["params"]["chat_id"]);
  // EDGE's line is 1 MiB; OVER's is a byte more, TAIL's rest follows 1.2 MB of one line.
  EXPECT_EQ(chats, (std::vector<json>{44, 42}));
}

TEST_F(ImessageRunTest, ABridgeThatExitsWithCodeOneShowsItsLastErrorLine) {
  const std::string command = bridge_command("fail", dir.path() / "record");
  use(command);
  auto ended = run_once();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "The iMessage command (/usr/bin/python3) stopped (exit code 1): permission denied: {} %s chat.db");
  EXPECT_EQ(bridges->find(conn.config["command"].get<std::string>()), nullptr);
}

// The sentence names the program alone: an argument such as a password given to sshpass
// never reaches the status or the log.
TEST_F(ImessageRunTest, TheStoppedSentenceNamesOnlyTheProgram) {
  const std::string command = bridge_command("fail", dir.path() / "record", "pw-hunter2");
  use(command);
  auto ended = run_once();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message.find("pw-hunter2"), std::string::npos) << ended.error().message;
  EXPECT_TRUE(ended.error().message.starts_with("The iMessage command (/usr/bin/python3) stopped")) << ended.error().message;
}

// An error line over a mebibyte is read to its end like any other: the bridge's next line
// still goes, and the bridge ends as it means to.
TEST_F(ImessageRunTest, AnErrorLineOfAnyLengthIsReadToItsEnd) {
  const std::string command = bridge_command("chatty", dir.path() / "record");
  use(command);
  auto ended = run_once();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "The iMessage command (/usr/bin/python3) stopped (exit code 4): watch lost: database locked");
}

// Its output closed, the bridge still runs once the wait for its exit ran out (5 s on the
// services' clock, short here): the sentence gives no exit code.
TEST_F(ImessageRunTest, ABridgeThatClosesItsOutputButRunsOnSaysNoExitCode) {
  std::vector<std::chrono::milliseconds> waits;
  scripted_time.on_sleep = [&waits](std::chrono::milliseconds d) -> Task<void> {
    waits.push_back(d);
    co_await sleep_for(std::chrono::milliseconds(200));
  };
  const std::string command = bridge_command("mute", dir.path() / "record");
  use(command);
  auto ended = run_once();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "The iMessage command (/usr/bin/python3) stopped: lost the Messages database");
  EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::milliseconds(5000)), waits.end());
  EXPECT_EQ(bridges->find(command), nullptr);
}

std::vector<std::string> outbox_keys(ChannelsState& state) {
  std::vector<std::string> keys;
  auto db = state.store.open();
  if (!db) return {"(no store)"};
  auto st = db->prepare("SELECT message_key FROM channel_outbox ORDER BY message_key");
  if (!st) return {"(no query)"};
  while (st->step().value_or(false)) keys.push_back(st->text(0));
  return keys;
}

// The store will not take a waiting reply and the bridge cannot send now: the reply is
// neither sent nor kept, so the run ends with the send's failure, the message stays
// unrecorded and its row stays; the next run answers it from that row without a new turn.
TEST_F(ImessageRunTest, AReplyNeitherSentNorKeptEndsTheRunAndIsAnsweredByTheNext) {
  const auto messages = dir.path() / "messages.json";
  std::ofstream(messages) << json::array({{{"id", 7}, {"guid", "A1"}, {"chat_id", 1}, {"sender", "+15552223333"},
                                           {"text", "Hello"}}})
                                 .dump();
  {
    auto db = state.store.open();
    ASSERT_TRUE(db && db->run("CREATE TRIGGER refuse_waiting BEFORE INSERT ON channel_outbox "
                              "WHEN substr(NEW.message_key,1,7)='~reply:' BEGIN SELECT RAISE(ABORT,'disk is full'); END")
                          .ok());
  }
  use(bridge_command("lapse", dir.path() / "record", messages.string()));
  auto first = run_once();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "imsg: Messages is busy") << log_text();
  const std::string log = log_text();
  const auto unavailable = log.find("iMessage outbox unavailable: ");
  ASSERT_NE(unavailable, std::string::npos) << log;
  EXPECT_NE(log.find("disk is full", unavailable), std::string::npos) << log;
  EXPECT_EQ(outbox_keys(state), std::vector<std::string>{"A1"});
  EXPECT_EQ(load_connection_state(state.store, kConn)->dump(), "{}") << "the message is not recorded as answered";

  // The trigger still refuses the waiting row: the one plain send now goes, and the message
  // is recorded as answered with its row gone.
  auto second = run_once();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "The iMessage command (/usr/bin/python3) stopped (exit code 3).") << log_text();
  const auto sends = recorded(dir.path() / "record");
  std::vector<json> texts;
  for (const auto& line : sends)
    if (line["method"] == "send") texts.push_back(line["params"]);
  const json reply{{"chat_id", 1}, {"text", paused_notice(true)}, {"service", "auto"}};
  EXPECT_EQ(texts, (std::vector<json>{reply, reply}));
  EXPECT_TRUE(outbox_keys(state).empty());
  EXPECT_EQ(load_connection_state(state.store, kConn)->dump(), R"({"rowid":7,"seen":["A1"]})");
}

// Without its stored state the run would answer again what it answered before: it ends
// before it subscribes, and leaves the registry.
TEST_F(ImessageRunTest, AStateThatCannotBeReadEndsTheRun) {
  const auto none = dir.path() / "none.json";
  std::ofstream(none) << "[]";
  const std::string command = bridge_command("serve", dir.path() / "record", none.string());
  use(command);
  auto db = state.store.open();
  ASSERT_TRUE(db && db->run("DELETE FROM channel_connections WHERE id=?1", kConn).ok());
  auto ended = run_once();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "This channel connection no longer exists.");
  EXPECT_EQ(bridges->find(command), nullptr);
  EXPECT_TRUE(recorded(dir.path() / "record").empty()) << "nothing was asked of the bridge";
}

// Failures before the subscription make the wait grow; one after it waits 2 s again.
TEST_F(ImessageRunTest, ASubscribedRunThatFailsWaitsTwoSecondsAgain) {
  std::mutex waits_mu;
  std::vector<std::int64_t> backoffs;  // guarded by waits_mu
  scripted_time.on_sleep = [&](std::chrono::milliseconds d) -> Task<void> {
    // The 5 s the run gives an ended bridge to exit is no back-off.
    if (d != std::chrono::seconds(5)) {
      std::lock_guard lock(waits_mu);
      backoffs.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
    co_return;
  };
  const auto taken = [&] {
    std::lock_guard lock(waits_mu);
    return backoffs;
  };
  use(bridge_command("flaky", dir.path() / "record", (dir.path() / "starts").string()));
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return taken().size() >= 4; }, 30s)) << log_text();
  auto db = state.store.open();
  ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
  ASSERT_TRUE(test::eventually([&] { return !state.runners.generation_of(kConn).has_value(); }, 30s));
  const auto waits = taken();
  EXPECT_EQ(std::vector<std::int64_t>(waits.begin(), waits.begin() + 4), (std::vector<std::int64_t>{2, 4, 2, 4}))
      << log_text();
  EXPECT_EQ(recorded(dir.path() / "record").size(), 1u) << "only the third start was asked to subscribe";
}

TEST_F(ImessageRunTest, StoppingTheConnectionKillsTheBridgeAndWhatItStarted) {
  const auto pid_file = dir.path() / "pid";
  use(bridge_command("sleeper", dir.path() / "record", pid_file.string()));
  start_channel(state, kConn);
  pid_t sleeper = 0;
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> sleeper) && sleeper > 0;
  }));
  EXPECT_EQ(::kill(sleeper, 0), 0);
  auto db = state.store.open();
  ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
  start_channel(state, kConn);
  EXPECT_TRUE(test::eventually([&] { return ::kill(sleeper, 0) != 0; })) << "the bridge's child outlived the connection";
}

}  // namespace
}  // namespace qv::channels
