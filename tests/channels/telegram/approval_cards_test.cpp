// Approval cards on a Telegram connection, with the adapter registered as the program does
// and the Bot API on loopback: the button row by `canRemember`, the card's text, the entry
// a tap checks, the card finished once when its approval ends or its reply ends, a guest's
// card, and the cards never sent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>

#include "app/async/runtime.h"
#include "app/channels/approve.h"
#include "app/channels/connections.h"
#include "app/channels/secrets.h"
#include "app/channels/telegram/runner.h"
#include "app/core/log.h"
#include "tests/channels/scripted_ports.h"
#include "tests/support/flaky_store.h"
#include "tests/support/program_child.h"
#include "tests/support/telegram_peer.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
using namespace telegram;
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConn = "0123456789abcdef0123456789abcdef";

class TelegramApprovalCards : public ::testing::Test {
 protected:
  TelegramApprovalCards() {
    TelegramApi api;
    api.base = bot.base_url();
    api.options.proxy = platform::SystemProxy{};
    EXPECT_TRUE(add_telegram_channel(state, std::move(api)).ok());
    auto db = state.store.open();
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE(db->run("INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) VALUES "
                        "(?1, 'telegram', 'Bot', 'quon', 1, '{}')",
                        kConn)
                    .ok());
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "token", bot.token()).ok());
  }
  ~TelegramApprovalCards() override { runtime.shutdown(5s); }

  void post(std::string chat, OrderedJson payload, bool guest = false, std::uint64_t reply = 0) {
    asio::co_spawn(runtime.executor(),
                   send_approval_card(state, ReplyChat{std::string(kConn), std::move(chat), guest}, std::move(payload),
                                      reply),
                   asio::use_future)
        .get();
  }

  std::string log_text() const {
    std::ifstream in(app_log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  test::TelegramPeer bot;
  test::TempAppDirs dirs;
  std::shared_ptr<test::FlakyStore> store = std::make_shared<test::FlakyStore>();
  AsyncRuntime runtime{2, 2};
  ChannelsState state{&runtime, settings::Credentials(store)};
};

OrderedJson payload(std::string id, OrderedJson can_remember, std::string detail = "Sends the form",
                    std::string target = "https://forms.example") {
  OrderedJson p = OrderedJson::object();
  p["requestId"] = std::move(id);
  p["display"] = "web_fetch POST";
  p["detail"] = std::move(detail);
  p["target"] = std::move(target);
  if (!can_remember.is_null()) p["canRemember"] = std::move(can_remember);
  return p;
}

TEST_F(TelegramApprovalCards, TheCardCarriesItsButtonsAndIsFinishedOnceWhenItsApprovalEnds) {
  struct Case {
    std::string id;
    OrderedJson can_remember;
    std::vector<std::string> labels;
  };
  const std::vector<std::string> three{"Allow once", "Deny", "Deny with reason\u2026"};
  const std::vector<Case> cases{
      {"r-false", false, three},
      {"r-missing", nullptr, three},
      {"r-text", "true", three},
      {"r-true", true, {"Allow once", "Always allow", "Deny", "Deny with reason\u2026"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    post("42", payload(c.id, c.can_remember));
    const auto sent = bot.calls("sendMessage");
    ASSERT_FALSE(sent.empty());
    const auto& body = sent.back().body;
    EXPECT_EQ(body["text"], "Approval needed: web_fetch POST\n\nSends the form\n\nTarget: https://forms.example");
    std::vector<std::string> labels;
    for (const auto& b : body["reply_markup"]["inline_keyboard"][0]) {
      labels.push_back(b["text"]);
      EXPECT_EQ(b["callback_data"].get<std::string>().rfind("ap:" + c.id + ":", 0), 0u);
    }
    EXPECT_EQ(labels, c.labels);
    auto card = state.approval_cards.find(c.id);
    ASSERT_TRUE(card);
    EXPECT_EQ(*card, (PendingChannelApproval{std::string(kConn), "42", *bot.last_message_id(42)}));
  }

  // The approval ends: the buttons go, the outcome is said under the card, the entry is gone.
  const std::int64_t message = state.approval_cards.find("r-true")->message_id;
  observe_approval_event(state, "approval-card-resolved", OrderedJson{{"id", "r-true"}, {"decision", "always"}});
  ASSERT_TRUE(test::eventually([&] { return !bot.calls("sendMessage").empty() && bot.texts_to(42).back() == "Always allowed."; }));
  const auto edits = bot.calls("editMessageReplyMarkup");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].body.dump(),
            fmt::format(R"({{"chat_id":42,"message_id":{},"reply_markup":{{"inline_keyboard":[]}}}})", message));
  EXPECT_EQ(bot.calls("sendMessage").back().body["reply_parameters"]["message_id"], message);
  EXPECT_FALSE(state.approval_cards.find("r-true"));
  // Taken once: a second resolution of the same approval touches nothing.
  observe_approval_event(state, "approval-card-resolved", OrderedJson{{"id", "r-true"}, {"decision", "deny"}});
  observe_approval_event(state, "approval-card-resolved", OrderedJson{{"id", "r-false"}, {"decision", ""}});
  ASSERT_TRUE(test::eventually([&] { return bot.texts_to(42).back() == "Expired; nothing ran."; }));
  EXPECT_EQ(bot.calls("editMessageReplyMarkup").size(), 2u);
  // An "always" whose rule the gate could not keep ran once, and the card says so.
  observe_approval_event(state, "approval-card-resolved",
                         OrderedJson{{"id", "r-text"}, {"decision", "always"}, {"ruleSaved", false}});
  ASSERT_TRUE(test::eventually(
      [&] { return bot.texts_to(42).back() == "Allowed once; the rule could not be saved."; }));
  // An answer to go that found everything paused ran nothing, and the card says that.
  observe_approval_event(state, "approval-card-resolved",
                         OrderedJson{{"id", "r-missing"}, {"decision", "allow"}, {"paused", true}});
  ASSERT_TRUE(test::eventually(
      [&] { return bot.texts_to(42).back() == "Quonvelli was paused before this could run. Nothing ran."; }));
}

// A guest's chat gets the card with its buttons (only the owner's press answers it), without
// the call's detail or target.
TEST_F(TelegramApprovalCards, AGuestsChatGetsTheCardWithItsButtonsButNotTheDetail) {
  post("77", payload("r-guest", true), true);
  const auto card = bot.calls("sendMessage").back().body;
  EXPECT_EQ(card["text"], "Approval needed: web_fetch POST");
  ASSERT_TRUE(card.contains("reply_markup")) << card.dump();
  EXPECT_EQ(card["reply_markup"]["inline_keyboard"][0].size(), 4u);
  ASSERT_TRUE(state.approval_cards.find("r-guest"));
  EXPECT_EQ(state.approval_cards.find("r-guest")->chat_key, "77");
}

// When a reply ends, the chat's cards lose their buttons: the reply's own, and another's whose
// approval no longer waits; background work's card whose approval still waits keeps them.
TEST_F(TelegramApprovalCards, AReplysEndFinishesTheCardsOfItsChatThatNoLongerWait) {
  test_support::ScriptedApprovals approvals;
  approvals.is_waiting = [](std::string_view id) { return id == "r-waits" || id == "r-own"; };
  state.services.approvals = &approvals;
  {
    auto reply = register_channel_reply(state, "t-42", ReplyChat{std::string(kConn), "42", false});
    std::uint64_t serial = 0;
    {
      qv::MutexLock lock(state.replies.mu);
      serial = state.replies.by_thread.at("t-42").serial;
    }
    post("42", payload("r-own", true), false, serial);
    post("42", payload("r-waits", true));
    post("42", payload("r-stale", true));
    post("43", payload("r-other-chat", true));
  }
  const std::string gone = "No longer waiting: the reply ended.";
  ASSERT_TRUE(test::eventually([&] { return bot.calls("editMessageReplyMarkup").size() == 2; }));
  EXPECT_FALSE(state.approval_cards.find("r-own"));
  EXPECT_FALSE(state.approval_cards.find("r-stale"));
  EXPECT_TRUE(state.approval_cards.find("r-waits"));
  EXPECT_TRUE(state.approval_cards.find("r-other-chat"));
  ASSERT_TRUE(test::eventually([&] {
    const auto texts = bot.texts_to(42);
    return std::count(texts.begin(), texts.end(), gone) == 2;
  }));
  state.services.approvals = nullptr;
}

TEST_F(TelegramApprovalCards, CardsThatAreNotPostedWithButtons) {
  // A detail past 600 characters is cut, and a target inside it is not repeated.
  post("42", payload("r1", true, std::string(500, 'd') + " https://forms.example " + std::string(400, 'e')));
  const std::string text = bot.calls("sendMessage").back().body["text"];
  EXPECT_EQ(text, "Approval needed: web_fetch POST\n\n" + std::string(500, 'd') + " https://forms.example " +
                      std::string(77, 'e'));

  // A chat key that is no number: nothing is posted and the log says why.
  std::size_t before = bot.calls("sendMessage").size();
  post("@someone", payload("r3", true));
  EXPECT_EQ(bot.calls("sendMessage").size(), before);
  EXPECT_NE(log_text().find("Telegram approval card not sent: Telegram chat identifier was invalid."), std::string::npos);
  EXPECT_FALSE(state.approval_cards.find("r3"));

  // A message id past the signed range is no id: kept, it would name another message.
  bot.answer_next_message_id(std::uint64_t{1} << 63);
  post("42", payload("r5", true));
  EXPECT_NE(log_text().find("Telegram approval card not sent: Telegram did not return the message id."),
            std::string::npos);
  EXPECT_FALSE(state.approval_cards.find("r5"));
  before = bot.calls("sendMessage").size();

  // A disabled connection: nothing sent, nothing logged.
  auto db = state.store.open();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=0").ok());
  const std::string log_before = log_text();
  post("42", payload("r4", true));
  EXPECT_EQ(bot.calls("sendMessage").size(), before);
  EXPECT_EQ(log_text(), log_before);
}

}  // namespace
}  // namespace qv::channels
