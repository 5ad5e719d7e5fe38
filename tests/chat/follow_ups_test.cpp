// Messages a channel chat sent about the running work while its turn ran: the router offers
// them in the channels' steer registry, and the running turn takes them in at its next round,
// so they count as answered by it.

#include <gtest/gtest.h>

#include <fstream>

#include "app/channels/registries.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/turn_loop.h"
#include "app/memory/memory.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using test::FakeProvider;

constexpr std::string_view kChannelThread = "comp1:custom:channel:conn-1:42";
constexpr std::string_view kFollowUp = "and make it a window seat";

std::string log_text(const test::TempAppDirs& dirs) {
  std::ifstream in(dirs.local() / "quonvelli.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FollowUpsTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    services.io = &h.io;
    services.events = &h.sink;
    services.tools = &tools;
    services.sleep = [](std::chrono::nanoseconds) -> Task<void> { co_return; };
    services.take_follow_ups = [this](std::string_view key) { return steers.take(key); };
  }

  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
  std::unique_ptr<Chat> chat;
  ToolExecutors tools;
  TurnServices services;
  channels::SteerRegistry steers;
};

TEST_F(FollowUpsTurn, AFollowUpAboutTheRunningWorkJoinsAChannelTurnAtItsNextRound) {
  struct Case {
    std::string name;
    bool channel_thread;
    bool joined;
  };
  const Case cases[] = {{"channel turn", true, true}, {"other turn", false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string key = std::string(kChannelThread) + k.name;
    StoredMessage user = StoredMessage::object();
    user["role"] = "user";
    user["content"] = "Book me a train to Porto";
    append_message(*chat, key, std::move(user));
    // The router offers the follow-up while the booking tool runs.
    std::uint64_t offered = 0;
    tools.by_name["book"] = [&, key](const ToolCall&, const ToolContext&) -> Task<ToolOutcome> {
      offered = steers.next_id();
      steers.offer(key, offered, std::string(kFollowUp));
      co_return ToolOutcome{R"({"ok":true})", {}};
    };
    peer.clear_requests();
    peer.enqueue(FakeProvider::chat_tool_calls({{"b1", "book", "{}"}}));
    peer.enqueue(FakeProvider::chat_completion("Booked, window seat."));
    TurnRequest r;
    r.chat = chat.get();
    r.thread_key = key;
    r.engine = providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                         "gpt-test", std::nullopt, providers::kDialectOpenAi};
    r.api_key = "sk-test";
    r.system_text = "You are a companion.";
    r.companion_id = "comp1";
    r.channel_thread = k.channel_thread;
    r.tools.push_back({{"name", "book"}, {"input_schema", {{"type", "object"}}}});
    auto out = test::run(h.rt, run_chat_turn(services, std::move(r)));
    ASSERT_TRUE(out) << out.error().message;

    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 2u);
    const bool in_request = sent[1].body.find(kFollowUp) != std::string::npos;
    EXPECT_EQ(in_request, k.joined);
    bool in_thread = false;
    for (const auto& m : cached_thread_messages(*chat, key))
      if (m.value("role", std::string()) == "user" && m.dump().find(kFollowUp) != std::string::npos) {
        in_thread = true;
        EXPECT_TRUE(m.contains("quonvelli_shared_memory_allowed"));
      }
    EXPECT_EQ(in_thread, k.joined);
    // The router runs a turn of its own only for a follow-up no turn took.
    EXPECT_EQ(steers.consumed(offered), k.joined);
    EXPECT_EQ(steers.offered(key).empty(), k.joined);
    steers.withdraw(key, offered);
  }
  EXPECT_NE(log_text(dirs).find("ui  a message about the running work joined it"), std::string::npos);
}

}  // namespace
}  // namespace qv::chat
