// Replies the program writes on its own (follow-up answers, background reports) go through
// the outbox of a real channels.db: a send the platform refuses keeps the reply, the retry
// after its back-off delivers it once, a chat's replies keep their order, the listing says how
// many wait, a connection that is off keeps them for its next start, and the adapters' own
// outbox rules (their pending rows) leave these rows alone. Nothing waits for ever: a refusal
// for good ends its reply at once (also from a real Mattermost server), and a reply past its
// tries or its age is dropped.
#include <gtest/gtest.h>

#include <atomic>

#include "app/async/stop_signal.h"
#include "app/channels/dispatcher.h"
#include "app/channels/mattermost/mattermost.h"
#include "app/channels/secrets.h"
#include "app/channels/waiting_replies.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels::test_support {
namespace {

class WaitingReplies : public ChannelFixture {
 protected:
  // Records each send, and what the platform took.
  class TakingSender final : public ChannelSender {
   public:
    explicit TakingSender(WaitingReplies& fixture) : fixture_(fixture) {}
    Task<SendResult> send(std::string, ChannelSettings, std::string target, std::string text) const override {
      std::lock_guard lock(fixture_.mu);
      fixture_.dispatched.push_back({target, text});
      if (fixture_.refused_text && text == *fixture_.refused_text) co_return fixture_.refusal;
      if (fixture_.sends_fail) co_return fixture_.refusal;
      fixture_.taken.push_back(text);
      co_return SendResult();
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

  // The retries the test left waiting end before the members their sends read.
  ~WaitingReplies() override { runtime.shutdown(5s); }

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
  // How the platform refuses: every text while `sends_fail` is set, and the one text
  // `refused_text` always.
  SendError refusal{fail("The platform refused the message.")};  // guarded by mu
  std::optional<std::string> refused_text;                        // guarded by mu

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
    for (int s : {2, 4, 8, 16, 32, 60, 60}) expected.push_back(std::chrono::seconds(s));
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
  // It waits for its retry, and the log says so rather than that it is lost.
  EXPECT_TRUE(test::eventually([&] {
    return log_text().find("Slack channel reply not sent yet; it waits to be tried again: The platform refused the "
                           "message.") != std::string::npos;
  }));
  EXPECT_EQ(log_text().find("could not be delivered"), std::string::npos) << log_text();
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
  EXPECT_NE(log_text().find("ui  a channel's background report not sent yet; it waits to be tried again: The "
                            "platform refused the message."),
            std::string::npos);
  EXPECT_EQ(log_text().find("could not be delivered"), std::string::npos) << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message='The report.'"), 1);
  ASSERT_TRUE(test::eventually([&] { return backoffs_seen() == 1; }, 10s));
  sends_fail = false;
  retry_gate->request();
  ASSERT_TRUE(test::eventually([&] { return delivered().size() == 1; }, 10s));
  EXPECT_EQ(delivered()[0], "The report.");
  EXPECT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));
}

// A refusal the platform gives again (the adapter's own rule, else a 4xx other than 408 and
// 429) ends that reply at once: its one log line carries the platform's sentence, the row
// goes, the status shows the sentence until the chat's next reply goes at once. Any other
// failure keeps the reply, and the next one waits behind it; a rejected token shows its
// sentence while it waits. Once everything went, the status is the connection's own again.
TEST_F(WaitingReplies, ARefusalForGoodEndsTheReplyAndTheChatGoesOn) {
  const struct {
    const char* name;
    SendError refusal;
    bool for_good;
    bool shown_while_waiting = false;
  } cases[] = {
      {"400", SendError(fail("Telegram 400 Bad Request: Bad Request: can't parse entities"), 400), true},
      {"403", SendError(fail("Telegram 403 Forbidden: Forbidden: bot was blocked by the user"), 403), true},
      {"404", SendError(fail("The platform does not know this chat (HTTP 404)."), 404), true},
      {"the adapter's rule without a status", SendError(fail("This chat was closed."), 0, true), true},
      {"the adapter's rule against its 4xx", SendError(fail("The token was refused (HTTP 401)."), 401, false), false,
       true},
      {"408", SendError(fail("The platform timed out (HTTP 408)."), 408), false},
      {"429", SendError(fail("The platform is busy (HTTP 429)."), 429), false},
      {"502", SendError(fail("The platform is down (HTTP 502)."), 502), false},
      {"no answer", SendError(fail("Could not reach the platform.")), false},
  };
  state.status.set(kConn, "Connected");
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string chat = fmt::format("spaces/{}", ++n);
    const std::string refused = fmt::format("A reply the platform refuses ({}).", n);
    {
      std::lock_guard lock(mu);
      refusal = tc.refusal;
      refused_text = refused;
    }
    run_on(runtime, channel_report_task(state, std::string(kConn), chat, refused));
    EXPECT_EQ(listed_status().starts_with(tc.refusal.message), tc.for_good || tc.shown_while_waiting)
        << listed_status();
    const std::string rows = fmt::format("SELECT COUNT(*) FROM channel_outbox WHERE reply_to='{}'", chat);
    EXPECT_EQ(test::occurrences(log_text(), tc.refusal.message), 1u) << log_text();
    // Only a reply that is gone reads as undelivered; one that waits says so.
    EXPECT_EQ(log_text().find("ui  a channel's background report could not be delivered: " + tc.refusal.message) !=
                  std::string::npos,
              tc.for_good);
    EXPECT_EQ(log_text().find("ui  a channel's background report not sent yet; it waits to be tried again: " +
                              tc.refusal.message) != std::string::npos,
              !tc.for_good);
    auto next = send(chat, fmt::format("The next reply ({}).", n));
    ASSERT_TRUE(next.ok()) << next.error().message;
    if (tc.for_good) {
      EXPECT_EQ(count(rows), 0);
      EXPECT_TRUE(*next) << "the next reply goes at once";
      EXPECT_TRUE(listed_status().starts_with("Connected")) << "the refusal's sentence went with the next reply: "
                                                           << listed_status();
      const auto taken = delivered();
      EXPECT_TRUE(!taken.empty() && taken.back() == fmt::format("The next reply ({}).", n));
    } else {
      EXPECT_EQ(count(rows), 2);
      EXPECT_FALSE(*next) << "the next reply waits behind the one that may still go";
    }
  }
  // The platform takes everything again: what waits goes once, and the refused replies never.
  {
    std::lock_guard lock(mu);
    refused_text.reset();
  }
  retry_gate->request();
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));
  const auto taken = delivered();
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    const std::string refused = fmt::format("A reply the platform refuses ({}).", i);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), refused), cases[i - 1].for_good ? 0 : 1);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), fmt::format("The next reply ({}).", i)), 1);
  }
  EXPECT_TRUE(test::eventually([&] { return listed_status() == "Connected"; }, 10s)) << listed_status();
}

// A reply that keeps failing for a passing reason is tried 60 times in all, then dropped with
// a log line naming its chat; the count falls, and the chat's next reply goes at once.
TEST_F(WaitingReplies, AReplyIsDroppedAfterItsLastTry) {
  sends_fail = true;
  ASSERT_FALSE(send("spaces/a", "Never taken.").ok());
  ASSERT_TRUE(test::eventually([&] { return backoffs_seen() == 1; }, 10s));
  EXPECT_TRUE(listed_status().ends_with(" \u00b7 1 reply waiting to be sent")) << listed_status();
  // Every back-off passes at once from now on.
  retry_gate->request();
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));
  EXPECT_EQ(dispatched_texts().size(), kMostReplyTries);
  // Said once the row is gone.
  EXPECT_TRUE(test::eventually([&] {
    return log_text().find("Synology Chat reply for chat spaces/a was dropped after 60 tries: The platform refused "
                           "the message.") != std::string::npos;
  })) << log_text();
  EXPECT_TRUE(test::eventually([&] { return listed_status().find("waiting") == std::string::npos; }, 10s))
      << listed_status();
  sends_fail = false;
  auto next = send("spaces/a", "Back again.");
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(*next);
  EXPECT_EQ(delivered(), std::vector<std::string>{"Back again."});
}

// A reply that waited more than a day (its connection was off) is dropped at the next start
// without a send; a younger one of the same chat still goes.
TEST_F(WaitingReplies, AReplyOlderThanADayIsDroppedUnsent) {
  auto switch_on = [&](bool on) {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=?2 WHERE id=?1", kConn, on ? 1 : 0).ok());
  };
  switch_on(false);
  ASSERT_FALSE(send("spaces/a", "Old news.").ok());
  now_ms += std::chrono::milliseconds(2h).count();
  ASSERT_FALSE(send("spaces/a", "Fresh news.").ok());
  now_ms += std::chrono::milliseconds(22h + 1s).count();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 2);
  switch_on(true);
  resume_waiting_replies(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));
  EXPECT_EQ(delivered(), std::vector<std::string>{"Fresh news."});
  EXPECT_NE(log_text().find("Synology Chat reply for chat spaces/a was dropped: it waited longer than 24 hours."),
            std::string::npos)
      << log_text();
}

// Mattermost's sender says the server's status: the one post the server refuses with 400 is
// dropped, and the chat's next reply is posted.
TEST_F(WaitingReplies, AMattermostRefusalFollowsTheSameRule) {
  std::mutex posts_mu;
  std::vector<std::string> posts;
  test::RawHttpServer server{[&](const test::RawRequest& r) {
    const std::string message = nlohmann::json::parse(r.body, nullptr, false).value("message", "");
    if (message == "Markdown the server cannot take.")
      return test::RawReply::text(400, R"({"id":"api.post.create_post.invalid","status_code":400})");
    std::lock_guard lock(posts_mu);
    posts.push_back(message);
    return test::RawReply::text(201, "{}");
  }};
  constexpr std::string_view kMattermost = "fedcba9876543210fedcba9876543210";
  ChannelsState real{&runtime, settings::Credentials(store)};
  real.services.time = &scripted_time;
  ASSERT_TRUE(mattermost::add_mattermost_channel(real).ok());
  connection("mattermost", nlohmann::json{{"url", server.url("")}}.dump(), kMattermost);
  ASSERT_TRUE(store_channel_secret(real.credentials(), kMattermost, "token", "mm-token").ok());
  auto refused = run_on(runtime, send_through_outbox(real, std::string(kMattermost), "dm1",
                                                     "Markdown the server cannot take."));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Mattermost refused the reply (HTTP 400).");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  auto next = run_on(runtime, send_through_outbox(real, std::string(kMattermost), "dm1", "A plain answer."));
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_TRUE(*next);
  std::lock_guard lock(posts_mu);
  EXPECT_EQ(posts, std::vector<std::string>{"A plain answer."});
}

// A post Mattermost refuses with 401 is the token's trouble, not the text's: the reply waits,
// the connection's status says the token was rejected, and the reply goes once the server
// takes the token again, taking the sentence with it.
TEST_F(WaitingReplies, AMattermostPostWithARejectedTokenWaitsAndTheStatusSaysWhy) {
  std::atomic<bool> token_ok{false};
  std::mutex posts_mu;
  std::vector<std::string> posts;
  test::RawHttpServer server{[&](const test::RawRequest& r) {
    if (!token_ok) return test::RawReply::text(401, R"({"id":"api.context.session_expired.app_error","status_code":401})");
    std::lock_guard lock(posts_mu);
    posts.push_back(nlohmann::json::parse(r.body, nullptr, false).value("message", ""));
    return test::RawReply::text(201, "{}");
  }};
  constexpr std::string_view kMattermost = "fedcba9876543210fedcba9876543210";
  ChannelsState real{&runtime, settings::Credentials(store)};
  real.services.time = &scripted_time;
  ASSERT_TRUE(mattermost::add_mattermost_channel(real).ok());
  connection("mattermost", nlohmann::json{{"url", server.url("")}}.dump(), kMattermost);
  ASSERT_TRUE(store_channel_secret(real.credentials(), kMattermost, "token", "mm-token").ok());
  auto waiting = run_on(runtime, send_through_outbox(real, std::string(kMattermost), "dm1", "An answer."));
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(waiting.error().message, "Mattermost rejected this token.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 1);
  EXPECT_EQ(real.status.get(kMattermost).value_or(""), "Mattermost rejected this token.");

  token_ok = true;
  retry_gate->request();
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 10s));
  EXPECT_EQ(real.status.get(kMattermost), std::nullopt) << "the token's sentence went with the reply";
  std::lock_guard lock(posts_mu);
  EXPECT_EQ(posts, std::vector<std::string>{"An answer."});
}

TEST(WaitingReplyNotes, CountTheReplies) {
  EXPECT_EQ(waiting_replies_note(1), " \u00b7 1 reply waiting to be sent");
  EXPECT_EQ(waiting_replies_note(3), " \u00b7 3 replies waiting to be sent");
  EXPECT_TRUE(is_waiting_reply_key("~reply:0000001800000000000:0000000001"));
  EXPECT_FALSE(is_waiting_reply_key("12"));
}

}  // namespace
}  // namespace qv::channels::test_support
