// The registry of running CLI turns: what a bridge request hears back from a turn that
// answers, fails, drops it or has ended, the token file that only the first request takes,
// and the guard that ends a turn's entry and folder.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/coding/cli_turns.h"
#include "tests/support/temp_dir.h"

namespace qv::coding {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A turn that answers "tools/list" with its tool names, fails "unknown" with a sentence and
// drops anything else unanswered.
Task<void> answering_turn(CliTurnQueue& queue) {
  for (;;) {
    auto request = co_await queue.next();
    if (!request) co_return;
    if (request->method == "tools/list") request->reply.answer(Json{{"tools", {"send_message"}}, {"echo", request->params}});
    else if (request->method == "unknown") request->reply.fail("No such tool.");
  }
}

std::string ask(AsyncRuntime& rt, CliTurnRegistry& registry, std::string token, std::string method) {
  auto asking = ask_cli_turn(registry, std::move(token), std::move(method), Json{{"n", 1}});
  auto reply = asio::co_spawn(rt.executor(), std::move(asking), asio::use_future);
  if (reply.wait_for(20s) != std::future_status::ready) return "no reply";
  return reply.get().dump();
}

TEST(CliTurnRegistry, BridgeRequestsHearWhatTheTurnSays) {
  AsyncRuntime rt(2, 1);
  CliTurnRegistry registry;
  CliTurnQueue queue;
  registry.insert("tok", {std::nullopt, queue.sender()});
  auto turn = asio::co_spawn(rt.executor(), answering_turn(queue), asio::use_future);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tools/list", R"({"result":{"echo":{"n":1},"tools":["send_message"]}})"},
      {"unknown", R"({"error":"No such tool."})"},
      {"dropped", R"({"error":"This Quonvelli turn has ended."})"},
  };
  for (const auto& [method, reply] : cases) EXPECT_EQ(ask(rt, registry, "tok", method), reply) << method;
  for (const char* token : {"other", "", "TOK"})
    EXPECT_EQ(ask(rt, registry, token, "tools/list"), R"({"error":"This Quonvelli turn has ended."})") << token;

  queue.close();
  ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ask(rt, registry, "tok", "tools/list"), R"({"error":"This Quonvelli turn has ended."})")
      << "a closed queue";
}

TEST(CliTurnRegistry, RequestsStillQueuedWhenTheTurnEndsHearItEnded) {
  AsyncRuntime rt(2, 1);
  CliTurnRegistry registry;
  auto queue = std::make_unique<CliTurnQueue>();
  registry.insert("tok", {std::nullopt, queue->sender()});
  // More than the queue has room for, and nobody reading.
  std::vector<std::future<OrderedJson>> replies;
  for (std::size_t i = 0; i < kBridgeQueueRoom + 2; ++i) {
    auto asking = ask_cli_turn(registry, "tok", "tools/list", Json::object());
    replies.push_back(asio::co_spawn(rt.executor(), std::move(asking), asio::use_future));
  }
  std::this_thread::sleep_for(100ms);  // most of them queued or waiting for room; the rest come late
  queue.reset();
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reply.get().dump(), R"({"error":"This Quonvelli turn has ended."})");
  }
}

TEST(CliTurnRegistry, OnlyTheFirstRequestTakesTheTokenFile) {
  AsyncRuntime rt(2, 1);
  test::TempDir dir;
  const fs::path token_file = dir / "token";
  std::ofstream(token_file) << "tok";
  CliTurnRegistry registry;
  CliTurnQueue queue;
  registry.insert("tok", {token_file, queue.sender()});
  auto turn = asio::co_spawn(rt.executor(), answering_turn(queue), asio::use_future);

  EXPECT_EQ(ask(rt, registry, "tok", "tools/list"), R"({"result":{"echo":{"n":1},"tools":["send_message"]}})");
  EXPECT_FALSE(fs::exists(token_file));
  std::ofstream(token_file) << "again";
  EXPECT_EQ(ask(rt, registry, "tok", "unknown"), R"({"error":"No such tool."})");
  EXPECT_TRUE(fs::exists(token_file)) << "a later request deleted a file it was never given";

  // Registering the token again replaces the entry, with its own token file.
  registry.insert("tok", {token_file, queue.sender()});
  EXPECT_EQ(ask(rt, registry, "tok", "unknown"), R"({"error":"No such tool."})");
  EXPECT_FALSE(fs::exists(token_file));
  queue.close();
  EXPECT_EQ(turn.wait_for(20s), std::future_status::ready);
}

TEST(CliTurnGuard, EndingARequestRemovesItsEntryAndItsFolder) {
  AsyncRuntime rt(2, 1);
  test::TempDir dir;
  CliTurnRegistry registry;
  CliTurnQueue queue;
  auto turn = asio::co_spawn(rt.executor(), answering_turn(queue), asio::use_future);
  const std::string token = new_bridge_token();
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, new_bridge_token());

  registry.insert(token, {std::nullopt, queue.sender()});
  registry.insert("", {std::nullopt, queue.sender()});
  fs::create_directories(dir / "t1" / "inner");
  fs::create_directories(dir / "t2");
  {
    // A one-shot request: the empty key matches no turn.
    CliTurnGuard one_shot(&registry, "", dir / "t2");
  }
  EXPECT_FALSE(fs::exists(dir / "t2"));
  EXPECT_EQ(ask(rt, registry, token, "unknown"), R"({"error":"No such tool."})");
  EXPECT_EQ(ask(rt, registry, "", "unknown"), R"({"error":"This Quonvelli turn has ended."})");
  {
    CliTurnGuard chat_turn(&registry, token, dir / "t1");
  }
  EXPECT_FALSE(fs::exists(dir / "t1"));
  EXPECT_EQ(ask(rt, registry, token, "unknown"), R"({"error":"This Quonvelli turn has ended."})");
  queue.close();
  EXPECT_EQ(turn.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace qv::coding
