// Messages a channel chat sent about the running work while its turn ran: the router offers
// them in the channels' steer registry, and the running turn takes them in at its next round,
// so they count as answered by it.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/channels/registries.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/turn_loop.h"
#include "app/memory/memory.h"
#include "app/tools/definitions.h"
#include "tests/providers/helpers.h"
#include "tests/support/chat_ports.h"
#include "tests/support/fake_provider.h"
#include "tests/support/instant_time.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

constexpr std::string_view kChannelThread = "comp1:custom:channel:conn-1:42";
constexpr std::string_view kFollowUp = "and make it a window seat";

std::string log_text(const test::TempAppDirs& dirs) {
  std::ifstream in(dirs.local() / "quonvelli.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FollowUpsTurn : public ::testing::Test {
 protected:
  test::InstantSleeps instant_time;  // first, so it outlives the services that point at it
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    services.io = &h.io;
    services.events = &h.sink;
    services.tools = &tools;
    services.time = &instant_time;
    follow_ups.on_take = [this](std::string_view key) { return steers.take(key); };
    services.follow_ups = &follow_ups;
  }

  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
  std::unique_ptr<Chat> chat;
  ToolExecutors tools;
  TurnServices services;
  test::FakeFollowUps follow_ups;
  test::FakeHandOff hand_off;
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
    tools.by_name["book"] = [&, key](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
      offered = steers.next_id();
      steers.offer(key, offered, std::string(kFollowUp));
      co_return tools::ToolResult{R"({"ok":true})", {}};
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

// A channel turn that may hand off does not wait for a slow model answer while the chat has
// written again: the call in flight is dropped, and the next round takes the message in (a
// follow-up joins the work, a new request moves it to the background). A turn that may not
// hand off lets the call finish.
TEST_F(FollowUpsTurn, AMessageForABusyChannelTurnCutsTheModelCallInFlight) {
  struct Case {
    std::string name;
    bool new_request;   // else a follow-up about the running work
    bool may_hand_off;  // the turn offers subagents
    std::string reply;
    std::size_t turn_requests;
    bool cut;
  };
  constexpr std::string_view kLine = "Still on the booking; the rest comes here in a few minutes.";
  const Case cases[] = {
      {"follow-up", false, true, "Booked, window seat.", 2, true},
      {"new request", true, true, std::string(kLine), 1, true},
      {"turn that may not hand off", false, false, "Booked.", 1, false},
  };
  // (A new request for a turn that can no longer hand off is the hand-off tests' case: it
  // waits, and the turn goes on.)
  std::vector<SideTaskRequest> handed;
  services.hand_off = &hand_off;
  hand_off.run = [&](const SideTaskRequest& side) -> Result<std::string> {
    handed.push_back(side);
    return std::string("task-9");
  };
  ASSERT_TRUE(h.credentials.write("provider-custom", "sk-test"));  // the step line's key
  follow_ups.on_follow_up = [this](std::string_view key) { return !steers.offered(key).empty(); };
  follow_ups.on_new_request = [this](std::string_view key) { return steers.waiting(key); };
  follow_ups.on_next = [this](std::string_view key) { return steers.next_message(key); };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string key = std::string(kChannelThread) + ":cut:" + k.name;
    StoredMessage user = StoredMessage::object();
    user["role"] = "user";
    user["content"] = "Book me a train to Porto";
    append_message(*chat, key, std::move(user));
    handed.clear();
    std::mutex mu;
    std::vector<std::string> turn_bodies;
    peer.clear_requests();
    peer.set_handler([&, key](const test::RecordedRequest& r) {
      if (r.body.find("You write the one line a companion sends") != std::string::npos)
        return FakeProvider::chat_completion(std::string(kLine));
      std::size_t n = 0;
      {
        std::lock_guard lock(mu);
        turn_bodies.push_back(r.body);
        n = turn_bodies.size();
      }
      if (n > 1) return FakeProvider::chat_completion("Booked, window seat.");
      // The chat writes while the first answer is still being thought about.
      if (k.new_request)
        steers.mark_waiting(key);
      else
        steers.offer(key, steers.next_id(), std::string(kFollowUp));
      auto slow = FakeProvider::chat_completion("Booked.");
      slow.stall_before_head = k.cut ? 20s : 1s;
      return slow;
    });
    TurnRequest r;
    r.chat = chat.get();
    r.thread_key = key;
    r.engine = providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                         "gpt-test", std::nullopt, providers::kDialectOpenAi};
    r.api_key = "sk-test";
    r.system_text = "You are a companion.";
    r.companion_id = "comp1";
    r.channel_thread = true;
    r.tools.push_back({{"name", "book"}, {"input_schema", {{"type", "object"}}}});
    r.tool_names.push_back("book");
    if (k.may_hand_off) {
      r.tool_names.push_back("subagent");
      auto listed = std::make_shared<tools::ToolList>();
      listed->add(tools::subagent_tool_definition(), tools::subagent_tool_traits());
      r.tool_list = listed;
    }
    auto out = test::run(h.rt, run_chat_turn(services, std::move(r)));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, k.reply);
    ASSERT_EQ(turn_bodies.size(), k.turn_requests);
    if (k.turn_requests == 2) {
      EXPECT_NE(turn_bodies[1].find(kFollowUp), std::string::npos);
    }
    EXPECT_EQ(handed.size(), k.new_request ? 1u : 0u);
    // The dropped answer is neither stored nor counted.
    bool dropped_stored = false;
    for (const auto& m : cached_thread_messages(*chat, key))
      dropped_stored = dropped_stored || (m.value("role", std::string()) == "assistant" && m.dump().find("\"Booked.\"") != std::string::npos);
    EXPECT_EQ(dropped_stored, !k.cut);
    steers.clear_waiting(key);
    (void)steers.take(key);
  }
  EXPECT_NE(log_text(dirs).find("ui  a new message cut the model call in flight"), std::string::npos);
}

}  // namespace
}  // namespace qv::chat
