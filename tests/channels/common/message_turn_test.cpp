// The per-message turn of the callback platforms: the reply is in the outbox before any send;
// a reply that could not reach the platform stays there and goes out at the next start, one
// refused for good is dropped and its refusal shown; a failed gate answers with the apology; a
// message the gate does not answer leaves nothing behind; a delivered reply whose row the
// store will not delete is logged and goes again.
#include <gtest/gtest.h>

#include "app/channels/common/message_turn.h"
#include "app/channels/ingress/platform_run.h"
#include "app/channels/outbox.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"

namespace qv::channels {
namespace {

constexpr AdapterTurnTexts kTexts{.platform = "WeChat",
                                  .failed_gate = "WeChat channel turn failed: {}",
                                  .not_queued = "WeChat reply not queued: {}",
                                  .send_failed = "WeChat reply failed: {}",
                                  .unreachable = "Could not reach WeChat."};

class AdapterTurn : public test_support::ChannelFixture {
 protected:
  // A send that records what it was given and answers `error` (empty: delivered), a refusal
  // that stands; it also counts the outbox rows it finds, so the row is known to be written
  // before the send.
  AdapterSend platform(std::string error) {
    return [this, error](ChannelSettings, std::string target, std::string text) -> Task<SendResult> {
      rows_at_send.push_back(count("SELECT COUNT(*) FROM channel_outbox"));
      sent.push_back({target, text});
      if (!error.empty()) co_return SendError(fail(error), 0, true);
      co_return SendResult();
    };
  }
  void turn(const ChannelConnection& c, std::string key, std::string text, AdapterSend send) {
    InboundMessage m{.sender_id = "o-1", .sender_name = "o-1", .chat_key = "o-1", .text = std::move(text)};
    test_support::run_on(runtime, adapter_turn(state, c, ChannelSettings{"wechat", c.config, {}}, std::move(m), std::move(key),
                                               kTexts, std::move(send)));
  }
  std::vector<test_support::SentText> sent;
  std::vector<std::int64_t> rows_at_send;
};

TEST_F(AdapterTurn, OnlyAnUnreachablePlatformKeepsTheReplyForTheNextStart) {
  allow("o-1", "guest");
  ChannelConnection c = connection("wechat");
  struct Case {
    std::string error;
    std::int64_t rows_after;
    std::string status;
  };
  const std::vector<Case> cases{
      {"", 0, "Connected"},
      {"Could not reach WeChat.", 1, "Could not reach WeChat."},
      {"WeChat only accepts replies within 48 hours of the user's last message.", 0,
       "WeChat only accepts replies within 48 hours of the user's last message."},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    state.status.remove(c.id);
    sent.clear();
    rows_at_send.clear();
    ++n;
    const std::int64_t before = count("SELECT COUNT(*) FROM channel_outbox");
    turn(c, "k" + std::to_string(n), "hello " + std::to_string(n), platform(tc.error));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "o-1");
    EXPECT_EQ(sent[0].text, "Hello from Quon.");
    EXPECT_EQ(rows_at_send, std::vector<std::int64_t>{before + 1}) << "stored before it was sent";
    EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), before + tc.rows_after);
    EXPECT_EQ(state.status.get(c.id).value_or(""), tc.status);
    if (!tc.error.empty()) {
      EXPECT_NE(log_text().find("WeChat reply failed: " + tc.error), std::string::npos);
    }
  }
  // The kept reply goes out when the connection starts again, and is settled.
  sent.clear();
  test_support::run_on(runtime, redeliver_pending_replies(state, c.id, ChannelSettings{"wechat", c.config, {}}, kTexts, platform("")));
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, std::chrono::seconds(10)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "Hello from Quon.");
}

TEST_F(AdapterTurn, AFailedGateAnswersWithTheApologyAndNoReplyLeavesNothing) {
  allow("o-1", "guest");
  ChannelConnection c = connection("wechat");
  turn_starts_fail = true;
  turn(c, "k1", "hello", platform(""));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "o-1");
  EXPECT_EQ(sent[0].text, "The companion could not complete that request. Please try again.");
  EXPECT_EQ(state.status.get(c.id), "A message failed; see log");
  EXPECT_NE(log_text().find("WeChat channel turn failed: "), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  turn_starts_fail = false;
  sent.clear();
  turn(c, "k2", "   ", platform(""));
  EXPECT_TRUE(sent.empty()) << "the gate drops an empty message: nothing is stored or sent";
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
}

// A reply the platform took whose row the store will not delete stays for the next start, and
// the log says why: on the callback platforms' turn and on the replay of stored replies.
TEST_F(AdapterTurn, ADeliveredReplyWhoseRowTheStoreKeepsIsLogged) {
  allow("o-1", "guest");
  ChannelConnection c = connection("wechat");
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE DELETE ON channel_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  ReplySend delivered = [](std::string, std::string) -> Task<SendResult> { co_return SendResult(); };
  struct Case {
    const char* name;
    std::function<void()> deliver;
    const char* logged;
  } cases[] = {
      {"the adapter's turn", [&] { turn(c, "k1", "hello", platform("")); }, "WeChat reply failed: "},
      {"the replay at start",
       [&] {
         test_support::run_on(runtime, replay_stored_replies(state, c.id, delivered, "WeChat saved reply not delivered: {}"));
       },
       "WeChat saved reply not delivered: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t before = log_text().size();
    tc.deliver();
    EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 1);
    const std::string added = log_text().substr(before);
    const auto at = added.find(tc.logged);
    EXPECT_TRUE(at != std::string::npos && added.find("refused", at) != std::string::npos) << added;
  }
  EXPECT_NE(state.status.get(c.id).value_or("").find("refused"), std::string::npos) << "the turn shows it too";
}

}  // namespace
}  // namespace qv::channels
