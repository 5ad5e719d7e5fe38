// The Telegram poll cycle against a scripted Bot API on loopback, with the channel core's
// real store, gate and outbox: private messages answered once, skipped updates, a reply whose
// send failed sent again without a second turn, replies Telegram refuses for good settled,
// approval taps and reasons, the /model menu and its role-checked presses, and the command
// menu registered once per runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/model_menu.h"
#include "app/channels/telegram/runner.h"
#include "tests/channels/channel_fixture.h"
#include "app/channels/secrets.h"
#include "tests/support/telegram_peer.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace telegram;
namespace {

using test_support::kConn;
using test_support::run_on;

// In a private chat these numbers are both the sender's id and the chat's id, so the tests pass
// the same one twice. Groups use another chat id, such as -500.
constexpr std::int64_t kOwner = 42;
constexpr std::int64_t kGuest = 77;

// One approval answer as it reached the approvals port. The defaulted comparison lets tests
// compare whole lists, reason included.
struct Resolution {
  std::string id;
  std::string decision;
  std::optional<std::string> reason;
  bool operator==(const Resolution&) const = default;
};

// Runs single poll cycles of the Telegram runner by hand against a scripted bot. The constructor
// pairs an owner and a guest, and replaces approvals, commands and model menus with callbacks that
// record what they are given. Tests push updates, call cycle() and then look at the bot's calls,
// the store and the records. The callbacks may run on the runtime's threads, so waiting,
// resolutions and presses are touched only while mu is held.
class TelegramRunnerTest : public test_support::ChannelFixture {
 protected:
  TelegramRunnerTest() : telegram(api_of(bot)) {
    conn = connection("telegram");
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "token", bot.token()).ok());
    allow(std::to_string(kOwner), "owner");
    allow(std::to_string(kGuest), "guest");
    // Time moves only when a test adds to steady_s, so a limit can be tested to the second without
    // waiting.
    scripted_time.on_steady = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(steady_s.load())); };
    state.services.approvals = &approvals_port;
    state.services.commands = &commands_port;
    state.services.model_menus = &menus_port;
    approvals_port.is_waiting = [this](std::string_view id) {
      std::lock_guard lock(mu);
      return waiting.contains(std::string(id));
    };
    approvals_port.answered = [this](std::string id, std::string decision, std::optional<std::string> reason) {
      std::lock_guard lock(mu);
      resolutions.push_back({id, decision, reason});
      // An answered approval stops waiting, so a second tap on it would find nothing pending.
      waiting.erase(id);
    };
    // The gate answers /help itself, so its reply comes back to the runner.
    commands_port.answered = [](const ChannelConnection&, const InboundMessage& m, bool,
                                const Abilities&) -> std::optional<Task<std::string>> {
      if (m.text != "/help") return std::nullopt;
      // The text is a parameter and not a capture on purpose: a coroutine keeps its parameters in
      // its own frame, while the captures of this temporary lambda would be gone by the time the
      // task runs.
      return [](std::string text) -> Task<std::string> { co_return text; }("Quonvelli commands");
    };
    menus_port.on_menu = [](std::string) -> Task<ButtonMenu> {
      co_return ButtonMenu{"Pick a provider", {{{"OpenAI", "mp:openai"}}}};
    };
    menus_port.on_matches = [](std::string, std::string argument) -> Task<std::optional<ButtonMenu>> {
      // Only the exact argument "gpt" gets a menu. For any other the empty result lets the message
      // go on as ordinary text.
      if (argument != "gpt") co_return std::nullopt;
      co_return ButtonMenu{"2 models match \"gpt\". Tap one to switch.",
                           {{{"GPT A", "mm:openai:0:gpt-a"}}, {{"GPT B", "mm:openai:1:gpt-b"}}}};
    };
    menus_port.on_press = [this](std::string companion, std::string data) -> Task<ButtonMenu> {
      {
        // The inner block releases the lock before the coroutine returns its menu.
        std::lock_guard lock(mu);
        presses.push_back(data);
      }
      // The companion's name goes into the text so that a test can see which companion the press
      // was applied to. The empty list of rows is what removes the old buttons.
      co_return ButtonMenu{"Now on gpt for " + companion, {}};
    };
  }

  // Static because the constructor calls it in its initializer list, before the fixture is fully
  // built.
  static TelegramApi api_of(const test::TelegramPeer& peer) {
    TelegramApi api;
    api.base = peer.base_url();
    api.options.proxy = platform::SystemProxy{};
    return api;
  }

  // Runs one poll cycle to its end. The context and the pass are built anew each time, so only
  // state, telegram and the store carry over between calls. Another generation plays a restarted
  // runner, and a given token replaces the bot's own, even when it is blank.
  Result<void> cycle(std::uint64_t generation = 1, std::optional<std::string> token = std::nullopt) {
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "telegram",
                          .connection_id = std::string(kConn), .generation = generation};
    TransportPass pass{.state = state, .context = context, .connection = conn,
                       .settings = ChannelSettings{"telegram", OrderedJson::object(), {{"token", token.value_or(bot.token())}}}};
    auto done = run_on(runtime, run_telegram_cycle(telegram, pass));
    // The pass is a local of this call, so its flag is copied out for the test to read.
    finished = pass.finished;
    return done;
  }

  std::int64_t offset() { return *telegram_load_offset(state.store, kConn); }
  // The companion's replies leave through the reply dispatcher, once the chat's turn ran.
  bool dispatched_eventually(std::size_t n) {
    // Waits for at least n texts, because the dispatcher works apart from the cycle. Compare the
    // exact list afterwards to catch one too many.
    return test::eventually([&] { return dispatched_texts().size() >= n; });
  }
  std::int64_t outbox_rows() { return count("SELECT COUNT(*) FROM channel_outbox"); }

  // The text each tap was answered with ("" for none), in order.
  std::vector<std::string> tap_answers() {
    std::vector<std::string> out;
    for (const auto& c : bot.calls("answerCallbackQuery")) out.push_back(c.body.value("text", ""));
    return out;
  }

  // Must stay declared before telegram: members are built in the order of declaration, and the
  // constructor makes telegram from this peer's address.
  test::TelegramPeer bot;
  TelegramState telegram;
  ChannelConnection conn;
  bool finished = false;
  // Atomic because the test thread advances it while the clock callback may read it on another
  // thread.
  std::atomic<std::int64_t> steady_s{1000};
  std::set<std::string> waiting;        // guarded by mu
  std::vector<Resolution> resolutions;  // guarded by mu
  std::vector<std::string> presses;     // guarded by mu
};

TEST_F(TelegramRunnerTest, APrivateTextIsAnsweredOnceAndOtherUpdatesOnlyMoveTheOffset) {
  // Four updates that must not be answered come first: a group message, a photo without text, a
  // blank text and an update whose id is no number. The answerable message comes last, so the
  // offset has to pass all of them.
  bot.push_message(-500, kOwner, "Hello group", "group");
  bot.push_update(nlohmann::json{{"message", {{"chat", {{"id", kOwner}, {"type", "private"}}},
                                             {"from", {{"id", kOwner}}}, {"photo", nlohmann::json::array()}}}});
  bot.push_message(kOwner, kOwner, "   ");
  // The last argument keeps the malformed update_id given here in place of one assigned by the
  // peer.
  bot.push_update(nlohmann::json{{"update_id", "not a number"}, {"message", {{"text", "lost"}}}}, false);
  const std::int64_t last = bot.push_message(kOwner, kOwner, "  Hi there  ", "private", std::nullopt);

  ASSERT_TRUE(cycle().ok());
  ASSERT_TRUE(dispatched_eventually(1)) << log_text();
  EXPECT_EQ(dispatched_texts(), (std::vector<test_support::SentText>{{"42", "Hello from Quon."}}));
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].text.find("Hi there"), std::string::npos);
  // The offset names the next update wanted, hence one past the last one handled.
  EXPECT_EQ(offset(), last + 1);
  // The sent reply's row goes once the send is through, just after the platform took it.
  EXPECT_TRUE(test::eventually([&] { return outbox_rows() == 0; })) << outbox_rows();
  EXPECT_EQ(state.status.get(kConn), "Connected");

  const auto polls = bot.calls("getUpdates");
  ASSERT_EQ(polls.size(), 1u);
  // With nothing saved yet the first poll asks from 0. Comparing the whole body also fixes the
  // long-poll time and the two kinds of update asked for.
  EXPECT_EQ(polls[0].body.dump(), R"({"offset":0,"timeout":20,"allowed_updates":["message","callback_query"]})");

  // The next cycle asks from the saved offset; nothing is answered twice.
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(bot.calls("getUpdates")[1].body["offset"], last + 1);
  EXPECT_EQ(turns_seen().size(), 1u);
}

TEST_F(TelegramRunnerTest, AReplyWhoseSendFailedIsSentAgainWithoutASecondAnswer) {
  // A stranger's first message is answered with a pairing code by the gate itself.
  const std::int64_t id = bot.push_message(88, 88, "Hello?");
  // Only the next send fails, so the second cycle's attempt goes through.
  bot.fail_sends(1, 500, "Internal Server Error");
  auto first = cycle();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "Telegram 500 Internal Server Error: Internal Server Error");
  EXPECT_EQ(outbox_rows(), 1);
  EXPECT_EQ(offset(), 0) << "the update stays before the offset";
  const std::int64_t pairings = count("SELECT COUNT(*) FROM channel_pairings");
  EXPECT_EQ(pairings, 1);

  ASSERT_TRUE(cycle().ok());
  const auto texts = bot.texts_to(88);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_pairings"), pairings) << "the stored reply was sent, the gate not run again";
  auto db = state.store.open();
  ASSERT_TRUE(db.ok());
  // The code is read from the store and looked for in the text, which shows that the message sent
  // is the one made in the first cycle, with a code that still pairs.
  auto st = db->prepare("SELECT code FROM channel_pairings");
  ASSERT_TRUE(st.ok() && *st->step());
  EXPECT_NE(texts[0].find(st->text(0)), std::string::npos) << texts[0];
  EXPECT_EQ(offset(), id + 1);
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(TelegramRunnerTest, AReplyTelegramRefusesForGoodSettlesItsUpdate) {
  struct Case {
    std::string name;
    bool block;
    std::string log;
  };
  const std::vector<Case> cases{
      {"the person blocked the bot", true,
       "Telegram reply not delivered: Telegram 403 Forbidden: Forbidden: bot was blocked by the user"},
      {"the chat is gone", false, "Telegram reply not delivered: Telegram 400 Bad Request: Bad Request: chat not found"},
  };
  // Each case raises this first and so gets a new stranger (9001, then 9002), who has no pairing
  // yet and is answered with a code.
  std::int64_t chat = 9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++chat;
    // The two refusals are set up differently: a block holds for the chat, while fail_sends(1,
    // ...) hits whichever send comes next. The stranger's message must therefore be pushed before
    // the owner's.
    if (c.block) bot.block_chat(chat);
    else bot.fail_sends(1, 400, "Bad Request: chat not found");
    // Both are answered by the gate: a pairing code, then the owner's /help.
    bot.push_message(chat, chat, "Are you there?");
    const std::int64_t next = bot.push_message(kOwner, kOwner, "/help");
    ASSERT_TRUE(cycle().ok()) << "a refused reply does not end the cycle";
    EXPECT_TRUE(bot.texts_to(chat).empty());
    ASSERT_FALSE(bot.texts_to(kOwner).empty());
    // The owner's texts add up over the cases, so only the last one belongs to this case.
    EXPECT_TRUE(bot.texts_to(kOwner).back().starts_with("Quonvelli commands")) << "the next update is answered";
    EXPECT_EQ(offset(), next + 1);
    EXPECT_EQ(outbox_rows(), 0) << "the refused reply's row is gone";
    EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
  }
  // Nothing comes back: the refused updates were settled.
  const std::size_t sends = bot.calls("sendMessage").size();
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(bot.calls("sendMessage").size(), sends);
}

TEST_F(TelegramRunnerTest, ApprovalTapsAreCheckedAgainstTheirCard) {
  struct Case {
    std::string name;
    std::int64_t from;
    std::string data;
    std::optional<std::int64_t> card_chat;  // where the card was posted; none: no card
    bool waiting;
    std::string answer;
    std::optional<Resolution> resolved;
    // Whether the card is still on record after the tap. It has a meaning only where card_chat put
    // one there.
    bool card_kept;
  };
  const std::vector<Case> cases{
      {"a guest", kGuest, "ap:r1:allow", kGuest, true, "Only the paired owner can answer this.", std::nullopt, true},
      {"no answer word", kOwner, "ap:r2", kOwner, true, "Unknown answer.", std::nullopt, true},
      {"an unknown answer word", kOwner, "ap:r3:maybe", kOwner, true, "Unknown answer.", std::nullopt, true},
      {"a card of another chat", kOwner, "ap:r4:allow", 555, true, "This approval is no longer waiting.", std::nullopt,
       false},
      {"no card", kOwner, "ap:r5:allow", std::nullopt, true, "This approval is no longer waiting.", std::nullopt, false},
      {"no longer pending", kOwner, "ap:r6:allow", kOwner, false, "This approval is no longer waiting.", std::nullopt,
       false},
      {"allow", kOwner, "ap:r7:allow", kOwner, true, "Allowed.", Resolution{"r7", "allow", std::nullopt}, true},
      {"always", kOwner, "ap:r8:always", kOwner, true, "Allowed.", Resolution{"r8", "always", std::nullopt}, true},
      {"deny", kOwner, "ap:r9:deny", kOwner, true, "Denied.", Resolution{"r9", "deny", std::nullopt}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the id between the prefix and the next colon: in "ap:r1:allow" that colon is at 5,
    // giving two characters from 3, "r1". "ap:r2" has no second colon, so the rest of the text is
    // taken.
    const std::string id = c.data.substr(3, c.data.find(':', 3) == std::string::npos ? std::string::npos : c.data.find(':', 3) - 3);
    // The card gets the same message number, 321, as the tap below, so in the case of another chat
    // it is the chat alone that differs.
    if (c.card_chat) state.approval_cards.put(id, PendingChannelApproval{std::string(kConn), std::to_string(*c.card_chat), 321});
    {
      std::lock_guard lock(mu);
      if (c.waiting) waiting.insert(id);
      resolutions.clear();
    }
    // The peer keeps the taps of earlier cases, so the check is for exactly one more answer. Every
    // tap gets one, refused or not.
    const std::size_t before = tap_answers().size();
    bot.push_tap(c.from, c.from, 321, c.data);
    ASSERT_TRUE(cycle().ok());
    const auto answers = tap_answers();
    ASSERT_EQ(answers.size(), before + 1);
    EXPECT_EQ(answers.back(), c.answer);
    // Copied under the lock and compared outside it.
    std::vector<Resolution> seen;
    {
      std::lock_guard lock(mu);
      seen = resolutions;
    }
    EXPECT_EQ(seen, c.resolved ? std::vector<Resolution>{*c.resolved} : std::vector<Resolution>{});
    // The card is forgotten when it belongs to another chat or its approval no longer waits. A
    // refused guest or an unknown word leaves it for a proper tap, and an accepted answer does not
    // remove it here either.
    EXPECT_EQ(state.approval_cards.find(id).has_value(), c.card_kept && c.card_chat.has_value());
  }
  EXPECT_TRUE(turns_seen().empty()) << "a tap never starts a turn";
}

TEST_F(TelegramRunnerTest, DenyWithReasonTakesTheOwnersNextMessageWithin300Seconds) {
  state.approval_cards.put("r1", PendingChannelApproval{std::string(kConn), std::to_string(kOwner), 321});
  {
    std::lock_guard lock(mu);
    waiting.insert("r1");
  }
  // This tap only asks for a reason; the approval keeps waiting until the next message arrives or
  // the time runs out.
  bot.push_tap(kOwner, kOwner, 321, "ap:r1:why");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(tap_answers(), std::vector<std::string>{"Send the reason as your next message."});
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(resolutions.empty()) << "nothing is resolved by the tap";
  }
  // Exactly at the limit: the tap came at 1000 and the message comes at 1300, which still counts
  // as the reason.
  steady_s += 300;
  bot.push_message(kOwner, kOwner, "  Not that folder  ");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(bot.texts_to(kOwner), std::vector<std::string>{"Denied. Your reason went to the companion."});
  EXPECT_TRUE(turns_seen().empty());
  {
    std::lock_guard lock(mu);
    // The reason arrives without the spaces around it, and the decision is a plain deny.
    EXPECT_EQ(resolutions, (std::vector<Resolution>{{"r1", "deny", "Not that folder"}}));
  }

  // After 301 seconds the message is an ordinary one.
  state.approval_cards.put("r2", PendingChannelApproval{std::string(kConn), std::to_string(kOwner), 322});
  {
    std::lock_guard lock(mu);
    waiting.insert("r2");
  }
  bot.push_tap(kOwner, kOwner, 322, "ap:r2:why");
  ASSERT_TRUE(cycle().ok());
  // The second tap came at 1300, so this is 1601, one second past the limit.
  steady_s += 301;
  bot.push_message(kOwner, kOwner, "Too late for a reason");
  ASSERT_TRUE(cycle().ok());
  ASSERT_TRUE(dispatched_eventually(1));
  EXPECT_EQ(turns_seen().size(), 1u);
  std::lock_guard lock(mu);
  // Still the one from the first half: the late message resolved nothing for r2 and became a turn.
  EXPECT_EQ(resolutions.size(), 1u);
}

TEST_F(TelegramRunnerTest, TheModelMenuIsTheOwnersAndOnlyTheOwnersPressesSwitch) {
  bot.push_message(kOwner, kOwner, "/model");
  ASSERT_TRUE(cycle().ok());
  const auto menus = bot.calls("sendMessage");
  ASSERT_EQ(menus.size(), 1u);
  // The whole body is compared, so an extra field or a changed button value fails here.
  EXPECT_EQ(menus[0].body.dump(),
            R"({"chat_id":42,"text":"Pick a provider","reply_markup":{"inline_keyboard":[[{"text":"OpenAI","callback_data":"mp:openai"}]]}})");
  EXPECT_TRUE(turns_seen().empty());
  EXPECT_EQ(outbox_rows(), 0) << "the menu is not a stored reply";

  // A guest's press, in the guest's own chat and in a group, switches nothing.
  bot.push_tap(kGuest, kGuest, 600, "mm:openai:0:gpt-5");
  bot.push_tap(-500, kGuest, 600, "mm:openai:0:gpt-5", "group");
  bot.push_tap(-500, kOwner, 600, "mm:openai:0:gpt-5", "group");
  ASSERT_TRUE(cycle().ok());
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(presses.empty());
  }
  EXPECT_TRUE(bot.calls("editMessageText").empty());
  // The refused presses are still answered, with no text, so each tap gets its callback reply.
  EXPECT_EQ(tap_answers(), (std::vector<std::string>{"", "", ""}));

  bot.push_tap(kOwner, kOwner, 600, "mm:openai:0:gpt-5");
  ASSERT_TRUE(cycle().ok());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(presses, std::vector<std::string>{"mm:openai:0:gpt-5"});
  }
  const auto edits = bot.calls("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  // The menu is edited in place: message 600 is the one that was tapped. The empty keyboard comes
  // from the port's menu without rows.
  EXPECT_EQ(edits[0].body.dump(),
            R"({"chat_id":42,"message_id":600,"text":"Now on gpt for quon","reply_markup":{"inline_keyboard":[]}})");
}

TEST_F(TelegramRunnerTest, AModelArgumentThatSeveralModelsMatchGetsTheirButtons) {
  bot.push_message(kOwner, kOwner, "/model gpt");
  ASSERT_TRUE(cycle().ok());
  const auto menus = bot.calls("sendMessage");
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].body.dump(),
            R"({"chat_id":42,"text":"2 models match \"gpt\". Tap one to switch.","reply_markup":{"inline_keyboard":[[{"text":"GPT A","callback_data":"mm:openai:0:gpt-a"}],[{"text":"GPT B","callback_data":"mm:openai:1:gpt-b"}]]}})");
  EXPECT_TRUE(turns_seen().empty());
  EXPECT_EQ(outbox_rows(), 0) << "the menu is not a stored reply";

  // One match, or none, is the text face's: the message goes on through the gate.
  bot.push_message(kOwner, kOwner, "/model gpt-a");
  ASSERT_TRUE(cycle().ok());
  ASSERT_TRUE(dispatched_eventually(1));
  EXPECT_EQ(turns_seen().size(), 1u);
  const auto sent = bot.calls("sendMessage");
  // Counts over all sends so far: the one with buttons is the first menu, and the companion's
  // answer has none.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& call) { return call.body.contains("reply_markup"); }),
            1);
}

TEST_F(TelegramRunnerTest, TheCommandMenuIsRegisteredOncePerRunner) {
  ASSERT_TRUE(cycle(1).ok());
  // Same generation as the cycle before, hence the same runner and no second registration.
  ASSERT_TRUE(cycle(1).ok());
  auto menus = bot.calls("setMyCommands");
  ASSERT_EQ(menus.size(), 1u);
  const auto& body = menus[0].body;
  ASSERT_EQ(body["commands"].size(), 13u);
  // The first and last entries are checked by index, since the order sent is the order of the
  // menu.
  EXPECT_EQ(body["commands"][0].dump(), R"({"command":"status","description":"Companion, model and what is running"})");
  EXPECT_EQ(body["commands"][12].dump(), R"({"command":"help","description":"All commands"})");
  EXPECT_EQ(body["scope"].dump(), R"({"type":"all_private_chats"})");
  // A restarted connection's runner registers it again.
  ASSERT_TRUE(cycle(2).ok());
  EXPECT_EQ(bot.calls("setMyCommands").size(), 2u);
}

TEST_F(TelegramRunnerTest, TheCycleEndsWithSentencesTheFrameActsOn) {
  // The blanks reach the pass as they are, because only an absent token is replaced by the bot's.
  // The cycle succeeds without calling Telegram and asks for its runner to end.
  ASSERT_TRUE(cycle(1, "   ").ok());
  EXPECT_TRUE(finished) << "a missing token ends the runner";
  EXPECT_EQ(state.status.get(kConn), "Needs setup");
  EXPECT_TRUE(bot.calls().empty());

  auto refused = cycle(1, "999:wrong");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("Telegram rejected this bot token."));
  // Whether a runner stops or tries again is decided by matching the error's sentence against the
  // frame's stop rules, so rewording the sentence can change that. The rejected token must match
  // and the webhook conflict below must not.
  EXPECT_TRUE(stop_rule_matches(telegram_frame().stop_when, refused.error().message));

  bot.set_webhook(true);
  auto webhook = cycle();
  ASSERT_FALSE(webhook.ok());
  EXPECT_EQ(webhook.error().message,
            "Telegram cannot poll this bot while a webhook or another bot process is active. Remove its webhook or "
            "stop the other process.");
  EXPECT_FALSE(stop_rule_matches(telegram_frame().stop_when, webhook.error().message)) << "retried with back-off";

  // A failed turn's status survives the next cycle; "Starting" becomes "Connected".
  bot.set_webhook(false);
  // A successful poll says nothing about the model, so it must not hide this status behind
  // "Connected".
  set_channel_status(state, kConn, kStatusModelUnavailable);
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(state.status.get(kConn), "Companion model unavailable");
  set_channel_status(state, kConn, "Starting");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(state.status.get(kConn), "Connected");
}

TEST_F(TelegramRunnerTest, TheOffsetOnlyGrowsAndPrunesRowsBeforeIt) {
  ASSERT_TRUE(outbox_put(state.store, kConn, "5", "42", "five").ok());
  ASSERT_TRUE(outbox_put(state.store, kConn, "12", "42", "twelve").ok());
  // A follow-up answer waiting for its retry answers no update: no offset passes it.
  ASSERT_TRUE(outbox_put(state.store, kConn, "~reply:0000001800000000000:0000000001", "42", "later").ok());
  // Rows for updates before 10 go, and 10 is saved as the new offset.
  ASSERT_TRUE(telegram_prune_outbox(state.store, kConn, 10).ok());
  EXPECT_EQ(offset(), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message_key='12'"), 1) << "numeric, not text, order";
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message_key LIKE '~reply:%'"), 1);
  ASSERT_TRUE(outbox_delete(state.store, kConn, "~reply:0000001800000000000:0000000001").ok());
  // Only row 12 is left, so row 5 was pruned. Compared as text, "5" sorts after "10" and would
  // have stayed.
  EXPECT_EQ(outbox_rows(), 1);
  // A lower offset must not move the saved one back, or updates already handled would be asked for
  // again.
  ASSERT_TRUE(telegram_prune_outbox(state.store, kConn, 3).ok());
  EXPECT_EQ(offset(), 10);
  auto db = state.store.open();
  ASSERT_TRUE(db.ok());
  // Replaces the saved state with an offset of the wrong type and a key the runner does not know.
  ASSERT_TRUE(db->run("UPDATE channel_connections SET state=?2 WHERE id=?1", kConn, R"({"offset":"7","keep":1})").ok());
  EXPECT_EQ(offset(), 0) << "a text offset reads as 0";
  // From a reading of 0 any offset is growth, so 13 is saved as a number, the unknown key survives
  // the write, and row 12 now lies before the offset and goes.
  ASSERT_TRUE(telegram_prune_outbox(state.store, kConn, 13).ok());
  EXPECT_EQ(*load_connection_state(state.store, kConn), OrderedJson::parse(R"({"offset":13,"keep":1})"));
  EXPECT_EQ(outbox_rows(), 0);
}

}  // namespace
}  // namespace qv::channels
