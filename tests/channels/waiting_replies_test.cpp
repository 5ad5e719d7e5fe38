// Replies the program writes on its own (follow-up answers, background reports) go through
// the outbox of a real channels.db: a send the platform refuses keeps the reply, the retry
// after its back-off delivers it once, a chat's replies keep their order, the listing says how
// many wait, a connection that is off keeps them for its next start, and the adapters' own
// outbox rules (their pending rows) leave these rows alone.
#include <gtest/gtest.h>

#include "app/async/stop_signal.h"
#include "app/channels/dispatcher.h"
#include "app/channels/secrets.h"
#include "app/channels/waiting_replies.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"

namespace qv::channels::test_support {
namespace {

class WaitingReplies : public ChannelFixture {
 protected:
  // Records each send, and what the platform took.
  class TakingSender final : public ChannelSender {
   public:
    explicit TakingSender(WaitingReplies& fixture) : fixture_(fixture) {}
    Task<Result<void>> send(std::string, ChannelSettings, std::string target, std::string text) const override {
      std::lock_guard lock(fixture_.mu);
      fixture_.dispatched.push_back({target, text});
      if (fixture_.sends_fail) co_return fail("The platform refused the message.");
      fixture_.taken.push_back(text);
      co_return ok();
    }

   private:
    WaitingReplies& fixture_;
  };

  WaitingReplies() {
    c = connection("synology-chat");
    EXPECT_TRUE(state.senders.add("synology-chat", std::make_shared<TakingSender>(*this)).ok());
    // A retry's back-off lasts until the test lets it go on.
    scripted_time.on_sleep = [this](std::chrono::milliseconds wait) -> Task<void> {
      {
        std::lock_guard lock(mu);
        backoffs.push_back(wait);
      }
      co_await retry_gate->wait();
    };
  }

  Result<bool> send(std::string chat, std::string text) {
    return run_on(runtime, send_through_outbox(state, std::string(kConn), std::move(chat), std::move(text)));
  }
  std::string listed_status() {
    auto found = find_channel_connection(state, kConn);
    return found.ok() && *found ? (*found)->status : std::string("(none)");
  }
  std::size_t backoffs_seen() {
    std::lock_guard lock(mu);
    return backoffs.size();
  }
  // The texts the platform took, in order.
  std::vector<std::string> delivered() {
    std::lock_guard lock(mu);
    return taken;
  }

  ChannelConnection c;
  std::shared_ptr<StopSignal> retry_gate = std::make_shared<StopSignal>();
  std::vector<std::chrono::milliseconds> backoffs;  // guarded by mu
  std::vector<std::string> taken;                   // guarded by mu

};

TEST_F(WaitingReplies, AReplyTheSendRefusedWaitsAndGoesOnceOnItsRetry) {
  sends_fail = true;
  auto first = send("spaces/a", "Here is your answer.");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "The platform refused the message.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message_key LIKE '~reply:%' AND reply_to='spaces/a' AND "
                  "message='Here is your answer.'"),
            1);
  EXPECT_TRUE(listed_status().ends_with(" \u00b7 1 reply waiting to be sent")) << listed_status();

  // A second reply of the chat waits behind the first, and the listing counts both.
  auto second = send("spaces/a", "And one more thing.");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second) << "queued behind the waiting reply, not sent past it";
  EXPECT_TRUE(listed_status().ends_with(" \u00b7 2 replies waiting to be sent")) << listed_status();
  // The adapters' replay of their own rows does not see these.
  auto pending = outbox_pending(state.store, kConn);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());

  // The platform is back when the back-off ends: each reply goes once, in order.
  ASSERT_TRUE(test::eventually([&] { return backoffs_seen() == 1; }, 10s));
  sends_fail = false;
  retry_gate->request();
  ASSERT_TRUE(test::eventually([&] { return delivered().size() == 2; }, 10s));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"Here is your answer.", "And one more thing."}));
  EXPECT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));
  EXPECT_EQ(backoffs, std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
  EXPECT_TRUE(test::eventually([&] { return listed_status().find("waiting") == std::string::npos; }, 10s))
      << listed_status();
  // A later reply of the chat goes at once again.
  auto third = send("spaces/a", "Good night.");
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third);
  EXPECT_EQ(delivered().back(), "Good night.");
}

TEST_F(WaitingReplies, RetriesBackOffUpToAMinuteAndOtherChatsDoNotWait) {
  sends_fail = true;
  ASSERT_FALSE(send("spaces/a", "For a.").ok());
  for (std::size_t n = 1; n <= 7; ++n) {
    ASSERT_TRUE(test::eventually([&] { return backoffs_seen() == n; }, 10s)) << n;
    auto gate = retry_gate;
    retry_gate = std::make_shared<StopSignal>();
    gate->request();
  }
  {
    std::lock_guard lock(mu);
    std::vector<std::chrono::milliseconds> expected;
    for (int s : {2, 2, 4, 8, 16, 32, 60}) expected.push_back(std::chrono::seconds(s));
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(backoffs.begin(), backoffs.begin() + 7), expected);
  }
  EXPECT_NE(log_text().find("Synology Chat reply still waiting to be sent: The platform refused the message."),
            std::string::npos);
  // Another chat is not held up by the first one's retries.
  ASSERT_TRUE(test::eventually([&] { return backoffs_seen() == 8; }, 10s));
  sends_fail = false;
  auto other = send("spaces/b", "For b.");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(*other);
  retry_gate->request();
  ASSERT_TRUE(test::eventually([&] { return delivered().size() == 2; }, 10s));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"For b.", "For a."}));
}

TEST_F(WaitingReplies, AConnectionThatIsOffKeepsItsRepliesForItsNextStart) {
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
  }
  auto sent = send("spaces/a", "A report for later.");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, kChannelOff);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 1);
  EXPECT_EQ(backoffs_seen(), 0u) << "no retries while it is off";
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=1 WHERE id=?1", kConn).ok());
  }
  resume_waiting_replies(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return delivered().size() == 1; }, 10s));
  EXPECT_EQ(delivered()[0], "A report for later.");
  EXPECT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));

  // A removed connection keeps nothing: the dispatcher's refusal is the answer.
  auto db = state.store.open();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->run("DELETE FROM channel_connections WHERE id=?1", kConn).ok());
  auto gone = send("spaces/a", "Nobody reads this.");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, kChannelOff);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
}

// The follow-up router's answer, on a platform whose messages it takes, goes through the
// outbox: the first send fails, the retry delivers it once.
TEST_F(WaitingReplies, AFollowUpAnswerIsDeliveredOnceAfterAFailedSend) {
  auto slack = connection("slack", "{}", "fedcba9876543210fedcba9876543210");
  ASSERT_TRUE(store_channel_secret(state.credentials(), slack.id, "bot_token", "xoxb-test").ok());
  allow("U1", "owner", slack.id);
  sends_fail = true;
  InboundMessage m;
  m.sender_id = "U1";
  m.sender_name = "Ana";
  m.chat_key = "D1";
  m.text = "What is on today?";
  auto out = gate(slack, m);
  ASSERT_TRUE(out.ok() && !*out) << "the follow-up router answers it";
  ASSERT_TRUE(test::eventually([&] { return backoffs_seen() == 1; }, 20s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message='Hello from Quon.' AND reply_to='D1'"), 1);
  EXPECT_TRUE(test::eventually([&] {
    return log_text().find("Slack channel reply could not be delivered: The platform refused the message.") !=
           std::string::npos;
  }));
  sends_fail = false;
  retry_gate->request();
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));
  const auto sent = dispatched_texts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (SentText{"D1", "Hello from Quon."}));
  EXPECT_EQ(sent[1], (SentText{"D1", "Hello from Quon."}));
  EXPECT_EQ(turns_seen().size(), 1u) << "the retry sends the stored reply; no second turn";
}

// A background task's report is the chat's answer to the work it asked for: it waits too.
TEST_F(WaitingReplies, ABackgroundReportWaitsLikeAnAnswer) {
  sends_fail = true;
  run_on(runtime, channel_report_task(state, std::string(kConn), "spaces/r", "The report."));
  EXPECT_NE(log_text().find("ui  a channel's background report could not be delivered: The platform refused the "
                            "message."),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message='The report.'"), 1);
  ASSERT_TRUE(test::eventually([&] { return backoffs_seen() == 1; }, 10s));
  sends_fail = false;
  retry_gate->request();
  ASSERT_TRUE(test::eventually([&] { return delivered().size() == 1; }, 10s));
  EXPECT_EQ(delivered()[0], "The report.");
  EXPECT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));
}

TEST(WaitingReplyNotes, CountTheReplies) {
  EXPECT_EQ(waiting_replies_note(1), " \u00b7 1 reply waiting to be sent");
  EXPECT_EQ(waiting_replies_note(3), " \u00b7 3 replies waiting to be sent");
  EXPECT_TRUE(is_waiting_reply_key("~reply:0000001800000000000:0000000001"));
  EXPECT_FALSE(is_waiting_reply_key("12"));
}

}  // namespace
}  // namespace qv::channels::test_support
