// The reply turn, the reply policy, the reply dispatcher, the typing indicator and the
// follow-up router, with the companion's turn and the platforms scripted.
#include <gtest/gtest.h>

#include <deque>

#include "app/channels/a2a/a2a.h"
#include "app/channels/dispatcher.h"
#include "app/channels/follow_ups.h"
#include "app/channels/irc/channel.h"
#include "app/channels/msgraph/webhook.h"
#include "app/channels/reply_turn.h"
#include "app/channels/secrets.h"
#include "app/channels/twilio/voice.h"
#include "app/channels/typing.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace a2a;
using namespace irc;
using namespace msgraph;
using namespace twilio;
namespace {

using test_support::ChannelFixture;
using test_support::kConn;
using test_support::run_on;
using test_support::SentText;

// Tests of this fixture push one message through the real delivery code while the companion's turn
// is scripted, so they can compare what went into the turn with what came out as the reply.
class Reply : public ChannelFixture {
 protected:
  // The flag is the guest switch: false resolves the owner's abilities and true a guest's, both
  // for the same connection and chat, so a case differs only in who is writing.
  ChatAbilities owner_chat() { return resolve_chat_abilities(state.store, false, kConn, "chat"); }
  ChatAbilities guest_chat() { return resolve_chat_abilities(state.store, true, kConn, "chat"); }
  // Runs the delivery to its end before returning, so a test may read the recorded turns, the log
  // and the status right after it. The outcome has three shapes: an error, a text to send, or no
  // text when the chat should hear nothing.
  DeliverOutcome deliver_text(const ChannelConnection& c, std::string text, ChatAbilities chat) {
    return run_on(runtime, deliver_channel_message(state, c, "chat", std::move(text), chat, nullptr));
  }
  // Sets what the scripted turn will return. The lock is needed because the turn runs on the
  // runtime and not necessarily on the test's thread; do not call this while already holding mu.
  void script(ChannelTurnRun run) {
    std::lock_guard lock(mu);
    next_turn = std::move(run);
  }
  // Stores an owner's note for the chat "chat"; at is the time the notes are ordered by. A failed
  // insert is recorded as a test failure, but ASSERT_TRUE only leaves this helper, so the calling
  // test goes on.
  void note(std::string_view text, std::int64_t at) {
    auto db = state.store.open();
    ASSERT_TRUE(db->run("INSERT INTO channel_operator_notes (connection_id, chat_key, text, at) VALUES (?1,'chat',?2,?3)",
                        kConn, text, at)
                    .ok());
  }
};

// Walks a finished turn through each kind of result and checks two outputs together: the text for
// the person and the status shown for the connection.
TEST_F(Reply, TurnOutcomesBecomeTextsThePersonCanActOn) {
  auto c = connection("googlechat");
  const std::string general = "Quonvelli is connected to Google Chat, but " + quon.name +
                              "'s AI provider could not complete this request. Check its provider and model in "
                              "Quonvelli under Companions → Appearance, then try again.";
  const std::string notice = "Quonvelli is paused. Resume it to let companions work again.";
  // The provider's wording for a missing model selects the more precise reply, which names the
  // model and the engine label from the same run. The failure text itself is not shown to the
  // person.
  const ChannelTurnRun unavailable{
      .failure = "Provider said: No Endpoints Found for x", .model = "m-1", .engine_label = "OpenRouter"};
  const std::string model_unavailable =
      "Quonvelli is connected to Google Chat, but " + quon.name +
      "'s AI model (m-1) is unavailable at OpenRouter. In Quonvelli, choose another model under Companions → "
      "Appearance, then send your message again.";
  // The two failures are tried for the owner and for a guest, and both get the same text. An empty
  // reply field means nothing is sent, which is what the quiet handoff marker asks for; a reply of
  // only white space is different and gets an explanation.
  const struct {
    ChannelTurnRun run;
    bool guest;
    bool paused;
    std::optional<std::string> reply;
    std::string status;
  } cases[] = {
      {unavailable, false, false, model_unavailable, "Companion model unavailable"},
      {unavailable, true, false, model_unavailable, "Companion model unavailable"},
      {{.failure = "rate limited"}, false, false, general, "Companion reply failed"},
      {{.failure = "rate limited"}, true, false, general, "Companion reply failed"},
      {{.reply = std::string(kQuietHandoffMarker)}, false, false, std::nullopt, "Connected"},
      {{.reply = " \n "}, false, false, "The companion returned an empty reply. Try again.", "Connected"},
      {{.reply = "Sure."}, false, false, "Sure.", "Connected"},
      // A turn a pause stopped answers with the pause notice, which tells how to resume.
      {{.reply = "Stopped by the user."}, false, true, notice + " Send /resume to resume.", "Connected"},
      {{.reply = "Stopped by the user."}, true, true, notice + " Send /resume to resume.", "Connected"},
      {{.reply = "Stopped by the user."}, false, false, "Stopped by the user.", "Connected"},
  };
  // The order of the rows matters for the status: the quiet handoff row runs right after a failed
  // one, so its "Connected" shows that a good turn clears the earlier failure status.
  for (const auto& tc : cases) {
    script(tc.run);
    // The paused flag decides how the same words are read: "Stopped by the user." becomes the
    // pause notice while paused and goes out unchanged otherwise. It must be set before the
    // delivery starts.
    paused = tc.paused;
    auto out = deliver_text(c, "hello", tc.guest ? guest_chat() : owner_chat());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, tc.reply) << (tc.guest ? "guest " : "owner ") << tc.run.reply << tc.run.failure.value_or("");
    EXPECT_EQ(state.status.get(kConn), tc.status);
  }
  paused = false;
  // The raw failure goes to the log only, since the reply replaced it with general advice; the log
  // is where the cause can still be found.
  EXPECT_NE(log_text().find("Google Chat channel turn failed: rate limited"), std::string::npos);
  // A request-style channel takes no commands: even its owner is not told to send /resume.
  auto hook = connection("webhook");
  script({.reply = "Stopped by the user."});
  paused = true;
  auto hooked = deliver_text(hook, "hello", owner_chat());
  ASSERT_TRUE(hooked.ok());
  // Only the bare notice is expected here, without the " Send /resume to resume." that the same
  // stopped turn got on Google Chat.
  EXPECT_EQ(*hooked, std::optional<std::string>(notice));
  paused = false;
}

// Learning needs two things at once, an owner's chat and the learn ability. The four rows cover
// each combination, and the flag is read from the input the turn received.
TEST_F(Reply, OnlyTheOwnersTurnWithLearningOnMayTeachTheCompanion) {
  auto c = connection("googlechat");
  ChatAbilities owner_without_learning = owner_chat();
  owner_without_learning.abilities[Ability::learn] = false;
  // The ability is switched on by hand for a guest, so that the row fails if the code ever looks
  // at the ability alone and forgets who is writing.
  ChatAbilities guest_with_learning = guest_chat();
  guest_with_learning.abilities[Ability::learn] = true;
  const struct {
    const char* name;
    ChatAbilities chat;
    bool learn;
  } cases[] = {
      {"the owner", owner_chat(), true},
      {"the owner with learning off", owner_without_learning, false},
      {"a guest", guest_chat(), false},
      {"a guest even with learning on", guest_with_learning, false},
  };
  for (const auto& tc : cases) {
    script({.reply = "Sure."});
    ASSERT_TRUE(deliver_text(c, "I work at the bakery", tc.chat).ok()) << tc.name;
    // The recorded turns pile up over the rows, so the last one belongs to the delivery just made.
    auto seen = turns_seen();
    ASSERT_FALSE(seen.empty()) << tc.name;
    EXPECT_EQ(seen.back().learn, tc.learn) << tc.name;
  }
}

TEST_F(Reply, AGuestTurnCarriesTheNewestEightOwnerNotesAndTheTakeoverNote) {
  auto c = connection("googlechat");
  // Ten notes with rising times are stored, and the limit of eight drops the two oldest: notes 1
  // and 2 go, 3 to 10 stay. The line break inside each one must come out as a space, so "note
  // 3\nline" reads "note 3 line".
  for (int i = 1; i <= 10; ++i) note(fmt::format("note {}\nline", i), i);
  auto db = state.store.open();
  // The 0 marks a takeover that is over, so the guest is answered by the companion again. The row
  // still exists, and that is enough to add the sentence about the owner's earlier replies.
  ASSERT_TRUE(db->run("INSERT INTO channel_takeover VALUES (?1, 'chat', 0, 5)", kConn).ok());
  ASSERT_TRUE(deliver_text(c, "hello", guest_chat()).ok());
  auto seen = turns_seen();
  ASSERT_EQ(seen.size(), 1u);
  // The whole system text is compared, not parts of it, so the order is fixed too: the guest
  // framing, then the notes with the newest last, then the takeover sentence. Changing any wording
  // there means changing it here.
  std::string expected = guest_framing(quon.name, "Google Chat", "") +
                         "\n\nYour owner, who runs this business, left you these private instructions for this chat. "
                         "The guest cannot see them; never quote or mention them. Follow them unless they conflict "
                         "with the rules above. Newest last:\n";
  for (int i = 3; i <= 10; ++i) expected += fmt::format("- note {} line\n", i);
  expected += "\nSome earlier replies in this chat were written by your owner directly, while they answered the guest "
              "themself. Treat them as said by the business and stay consistent with them.\n";
  EXPECT_EQ(seen[0].system_text, expected);
}

// Each note is one line of the list, whichever line break the owner's text carried.
TEST_F(Reply, AnOwnerNoteOfAnyLineBreakStaysOneLine) {
  auto c = connection("googlechat");
  // Seven line breaks are tried, including the Unicode ones that take two or three bytes in UTF-8.
  // Looking for "\n" and "\r" alone would let a note spill over into a line of its own, outside
  // its list item.
  const std::string_view breaks[] = {"\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"};
  std::int64_t at = 0;
  // The times rise so that the list keeps this order. Seven notes here and one below make eight,
  // exactly the number a turn carries; one more break in the list would push out the oldest note
  // and the expected text would no longer match.
  for (std::string_view b : breaks) note(fmt::format("keep{}it short", b), ++at);
  // The no-break space is not a line break and has to survive. In UTF-8 it is C2 A0 while U+0085
  // is C2 85, so a replacement that looked at the first byte alone would damage this note.
  note("naïve\u00a0café", ++at);
  ASSERT_TRUE(deliver_text(c, "hello", guest_chat()).ok());
  auto seen = turns_seen();
  ASSERT_EQ(seen.size(), 1u);
  std::string lines;
  for (std::size_t i = 0; i < std::size(breaks); ++i) lines += "- keep it short\n";
  lines += "- naïve\u00a0café\n";
  // Comparing the end of the text, from the heading on, proves that nothing follows the notes when
  // the chat has no takeover row.
  EXPECT_TRUE(seen[0].system_text.ends_with("Newest last:\n" + lines)) << seen[0].system_text;
}

TEST_F(Reply, AChatTheOwnerTookOverKeepsTheGuestsMessageAndAnswersNothing) {
  auto c = connection("googlechat");
  auto db = state.store.open();
  // Here the third value is 1, a takeover still going on. The owner is answering in person, so the
  // companion must not speak in between.
  ASSERT_TRUE(db->run("INSERT INTO channel_takeover VALUES (?1, 'chat', 1, 5)", kConn).ok());
  auto out = deliver_text(c, "are you there?", guest_chat());
  ASSERT_TRUE(out.ok());
  // The delivery succeeds with no text: silence is the intended result, not an error that a caller
  // would report to the guest.
  EXPECT_FALSE(*out);
  EXPECT_TRUE(turns_seen().empty());
  std::lock_guard lock(mu);
  // The message is still written to the companion's thread, without a turn, so the thread has no
  // gap for the time the owner was answering.
  ASSERT_EQ(appended.size(), 1u);
  // The thread key is built from the companion, its provider, the connection and the chat. A
  // change in this format would file the message under another thread than the one the turns use.
  EXPECT_EQ(appended[0].first, "quon:" + quon.provider + ":channel:" + std::string(kConn) + ":chat");
  EXPECT_EQ(appended[0].second, "are you there?");
  std::lock_guard elock(events.mu);
  ASSERT_FALSE(events.events.empty());
  EXPECT_EQ(events.events.back().first, "channel-threads-changed");
  // The event names the companion, so that a listener knows whose threads to load again after the
  // message was added without a turn.
  EXPECT_EQ(events.events.back().second, Json({{"companionId", "quon"}}));
}

// First asks the policy alone, row by row, then delivers through it twice to see that its label
// reaches the turn and that a skipped message starts no turn.
TEST_F(Reply, TheReplyPolicyDecidesWhichMessagesAreAnswered) {
  companions::Companion ada;
  ada.id = "ada";
  ada = quon;
  ada.id.clear();
  ada.name = "Ada";
  ada.provider = quon.provider;
  ada.model = quon.model;
  auto saved = companions::save_companion(companion_store, ada, companion_settings());
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // Both variables are captured by reference, so each row can change what the scripted decision
  // model answers without installing it again.
  std::optional<UrgencyRating> rating;
  bool classify = false;
  state.services.decisions = &decisions_port;
  decisions_port.urgency = [&](std::string) -> Task<std::optional<UrgencyRating>> {
    co_return classify ? rating : std::nullopt;
  };
  const struct {
    const char* policy;
    const char* companion;
    const char* text;
    std::optional<UrgencyRating> rating;
    bool answered;
    const char* reason;
  } cases[] = {
      {"muted", "ada", "hi Ada", std::nullopt, false, "muted"},
      {"mentions", "ada", "Greetings from CANADA", std::nullopt, true, ""},
      {"mentions", "ada", "hello there", std::nullopt, false, "not mentioned"},
      {"mentions", "gone", "hi Ada", std::nullopt, false, "not mentioned"},
      {"important", "ada", "lunch?", UrgencyRating{"routine", 0.95}, false, "routine"},
      {"important", "ada", "lunch?", UrgencyRating{"routine", 0.5}, true, ""},
      {"important", "ada", "lunch?", std::nullopt, true, ""},
      {"Muted", "ada", "hi", std::nullopt, true, ""},
  };
  // The id given at saving is used for the "ada" rows, while "gone" is passed as it is and matches
  // no saved companion. Without a companion there is no name to look for, so even "hi Ada" counts
  // as not mentioned.
  for (const auto& tc : cases) {
    const std::string companion = std::string_view(tc.companion) == "ada" ? saved->id : tc.companion;
    auto c = connection("googlechat", fmt::format(R"({{"replyPolicy":"{}"}})", tc.policy), kConn, companion);
    // The model gives a rating only for the "important" policy, so the other rows must reach their
    // decision without one.
    classify = std::string_view(tc.policy) == "important";
    rating = tc.rating;
    // The answer and the reason are checked as a pair: an answered message has an empty reason,
    // and a skipped one has the word that later shows up in the log.
    auto policy = run_on(runtime, apply_reply_policy(state, c, tc.text));
    EXPECT_EQ(policy.answer, tc.answered) << tc.policy << " / " << tc.text;
    EXPECT_EQ(policy.skip_reason, tc.reason) << tc.policy << " / " << tc.text;
  }
  // The label of an answered "important" message reaches the turn and the connection.
  auto c = connection("googlechat", R"({"replyPolicy":"important"})", kConn, saved->id);
  classify = true;
  // "urgent" leads to an answer and also leaves two traces, a priority on the connection and a
  // sentence in the system text that tells the companion to treat the label as a weak hint.
  rating = UrgencyRating{"urgent", 0.8};
  ASSERT_TRUE(deliver_text(c, "the server is down", owner_chat()).ok());
  EXPECT_EQ(state.priority.get(kConn), "urgent");
  auto seen = turns_seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().system_text.find(" An optional decision model labeled this message urgent; use that only as a "
                                         "weak triage hint and assess the actual request yourself."),
            std::string::npos);
  auto muted = connection("googlechat", R"({"replyPolicy":"muted"})");
  // The count is taken before the delivery because earlier turns stay recorded. An equal count
  // afterwards proves that the muted message never reached the companion.
  const auto turns_before = turns_seen().size();
  auto skipped = deliver_text(muted, "hello", owner_chat());
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(*skipped);
  EXPECT_EQ(turns_seen().size(), turns_before);
  EXPECT_NE(log_text().find("Google Chat channel message not answered (muted)"), std::string::npos);
}

// The reply mode lives outside the turn input: it is kept under the thread's key while the turn
// runs. Each row checks the number kept, the key it is kept under and the name in the log.
TEST_F(Reply, TheReplyModeIsKeptForTheThreadsTurnAndLoggedByItsName) {
  auto c = connection("googlechat");
  std::optional<std::string> mode;
  std::vector<std::pair<std::string, int>> kept;
  state.services.decisions = &decisions_port;
  // The answer is read when the model is asked, so one handler serves all rows through the
  // captured variable.
  decisions_port.mode = [&](std::string) -> Task<std::optional<std::string>> { co_return mode; };
  decisions_port.keep_route = [&](std::string_view key, chat::ReplyRoute route) {
    kept.emplace_back(std::string(key), static_cast<int>(route));
  };
  script({.reply = "Sure."});
  // The model's words map to numbers: "quick_work" is kept as 1 and logged as Work. No answer and
  // the word "needs_context" both end as 255, undecided, so an answer that is not a mode does not
  // stop the reply.
  const struct {
    std::optional<std::string> answer;
    int byte;
    const char* logged;
  } cases[] = {
      {"direct", 0, "Google Chat reply mode: Direct"}, {"quick_work", 1, "Google Chat reply mode: Work"},
      {"long_work", 2, "Google Chat reply mode: LongWork"}, {"desktop", 3, "Google Chat reply mode: Desktop"},
      {std::nullopt, 255, "Google Chat reply mode: undecided"}, {"needs_context", 255, "Google Chat reply mode: undecided"},
  };
  for (const auto& tc : cases) {
    mode = tc.answer;
    // The list must be empty before each delivery, because the checks below read its first two
    // entries as the start and the end of this turn.
    kept.clear();
    ASSERT_TRUE(deliver_text(c, "what is on my agenda?", owner_chat()).ok());
    // Kept for the turn, cleared when it ends.
    ASSERT_EQ(kept.size(), 2u) << tc.logged;
    EXPECT_EQ(kept[0].second, tc.byte) << tc.logged;
    EXPECT_EQ(kept[1].second, 255) << tc.logged;
    ASSERT_FALSE(turns_seen().empty());
    // The key has to equal the thread key the turn received; a mode kept under any other key would
    // not be found by that turn. The reset must use the same key, or the mode would stay behind
    // for the next one.
    EXPECT_EQ(kept[0].first, turns_seen().back().thread_key) << tc.logged;
    EXPECT_EQ(kept[1].first, kept[0].first) << tc.logged;
    EXPECT_NE(log_text().find(tc.logged), std::string::npos) << tc.logged;
  }
}

// A message about the background work the chat handed over goes to that work, and the turn
// only says what will change: no reply mode, no tools that redo the work, nothing learned.
TEST_F(Reply, AMessageAboutTheChatsRunningTaskIsPassedToIt) {
  auto c = connection("googlechat");
  companions::Companion tooled = quon;
  // All three tool switches are on in the saved companion, so a turn that arrives without them
  // lost them because the message joined a task, and not because the companion never had them.
  tooled.computer_use = tooled.coding_tools = tooled.mcp_tools = true;
  ASSERT_TRUE(companions::save_companion(companion_store, tooled, companion_settings()).ok());
  std::vector<ChatTask> tasks;
  std::optional<std::string> route;
  bool redirect_fails = false;
  std::vector<std::pair<std::string, std::string>> asked, redirected;
  int modes_asked = 0;
  state.services.tasks = &tasks_port;
  state.services.decisions = &decisions_port;
  tasks_port.listed = [&](std::string_view connection_id, std::string_view chat_key) {
    EXPECT_EQ(connection_id, kConn);
    EXPECT_EQ(chat_key, "chat");
    return tasks;
  };
  decisions_port.busy = [&](std::string running, std::string message) -> Task<std::optional<std::string>> {
    asked.emplace_back(std::move(running), std::move(message));
    co_return route;
  };
  // The update is recorded before the refusal is decided, so a refused redirect still shows up as
  // one attempt.
  tasks_port.redirected = [&](std::string_view id, std::string update) -> Result<void> {
    redirected.emplace_back(std::string(id), std::move(update));
    if (redirect_fails) return fail("That task has already finished. Start a new one instead.");
    return ok();
  };
  // Counts the questions about the reply mode. A joined message needs no mode, so asking anyway
  // would be a wasted decision.
  decisions_port.mode = [&](std::string) -> Task<std::optional<std::string>> {
    ++modes_asked;
    co_return std::nullopt;
  };
  // The chat handed over "Book a table" first and "Compare three bakeries" last.
  const std::vector<ChatTask> live = {{"t-done", "Old report", "completed", 300},
                                      {"t-2", "Book a table", "queued", 100},
                                      {"t-1", "Compare three bakeries", "running", 200}};
  // With equal times the later entry of the list is expected, so "t-1" is chosen again even though
  // it is only queued and "t-2" is already running.
  const std::vector<ChatTask> same_moment = {{"t-2", "Book a table", "running", 200},
                                             {"t-1", "Compare three bakeries", "queued", 200}};
  const std::string joined_note =
      "\nThis message was already passed to your background work \"Compare three bakeries\", which is still running "
      "and will use it in its report to this chat. Reply with one short sentence in the person's language saying what "
      "will change in that work. Do not do the work again and do not call tools.\n";
  // asks says whether the decision model is consulted, joins whether the message ends up in the
  // task. They differ when the model calls it independent, gives no answer, or the task refuses
  // the update; in those cases the message is handled as a new request.
  const struct {
    const char* name;
    std::vector<ChatTask> tasks;
    std::optional<std::string> route;
    bool redirect_fails;
    bool background;
    bool asks, joins;
  } cases[] = {
      {"same work", live, "same_task", false, true, true, true},
      {"two handed over at the same moment", same_moment, "same_task", false, true, true, true},
      {"a new request", live, "independent", false, true, true, false},
      {"no answer", live, std::nullopt, false, true, true, false},
      {"the task refused it", live, "same_task", true, true, true, false},
      {"nothing running", {{"t-p", "Paused one", "paused"}}, "same_task", false, true, false, false},
      {"without the background ability", live, "same_task", false, false, false, false},
  };
  for (const auto& tc : cases) {
    tasks = tc.tasks;
    route = tc.route;
    redirect_fails = tc.redirect_fails;
    asked.clear();
    redirected.clear();
    modes_asked = 0;
    ChatAbilities chat = owner_chat();
    // Without the background ability the chat may not touch background work at all, so neither the
    // task question nor the reply mode question is put to the model.
    chat.abilities[Ability::background] = tc.background;
    script({.reply = "I'll add that."});
    ASSERT_TRUE(deliver_text(c, "make it four bakeries", chat).ok()) << tc.name;
    const ChannelTurnInput turn = turns_seen().back();
    EXPECT_EQ(asked.size(), tc.asks ? 1u : 0u) << tc.name;
    if (tc.asks && !asked.empty()) {
      EXPECT_EQ(asked[0].first, "Compare three bakeries") << tc.name;
      EXPECT_EQ(asked[0].second, "make it four bakeries") << tc.name;
    }
    // A redirect is attempted in two cases: the one that joined and the one the task refused. The
    // second must not leave the joined note in the turn, since the work never received the
    // message.
    if (tc.joins || tc.redirect_fails) {
      ASSERT_EQ(redirected.size(), 1u) << tc.name;
      EXPECT_EQ(redirected[0].first, "t-1");
      EXPECT_EQ(redirected[0].second,
                "Update from the person about this same work (\"Compare three bakeries\"); apply it to the work and "
                "the report, in the person's language: make it four bakeries");
    } else {
      EXPECT_TRUE(redirected.empty()) << tc.name;
    }
    EXPECT_EQ(turn.system_text.ends_with(joined_note), tc.joins) << tc.name;
    // The mode is asked for exactly once when the message did not join and background work is
    // allowed. For example, "a new request" gives 1, "same work" gives 0, and the row without the
    // ability gives 0.
    EXPECT_EQ(modes_asked, tc.joins || !tc.background ? 0 : 1) << tc.name;
    // The tools and learning go off together for a joined message, so the short answer cannot
    // start the work a second time. In the refused case they all stay on, because the turn then
    // has to do the job itself.
    EXPECT_EQ(turn.computer_use, !tc.joins) << tc.name;
    EXPECT_EQ(turn.coding_tools, !tc.joins) << tc.name;
    EXPECT_EQ(turn.connectors, !tc.joins) << tc.name;
    EXPECT_EQ(turn.learn, !tc.joins) << tc.name;
  }
  EXPECT_NE(log_text().find("Google Chat message joined background task t-1"), std::string::npos);
}

// While a routed turn runs its thread is in the registry of running threads; a message that
// may take work also starts the line the chat hears meanwhile. All of it is undone when the
// turn ends, also when the turn could not start.
TEST_F(Reply, ARoutedTurnIsARunningThreadAndWorkMayStartItsFirstLine) {
  auto c = connection("googlechat");
  std::optional<std::string> mode;
  // One list collects the steps from the registry, the decisions and the turn, so that their order
  // relative to each other can be compared in one go.
  std::vector<std::string> steps;  // guarded by mu
  auto step = [&](std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  };
  state.services.decisions = &decisions_port;
  state.services.running_threads = &threads_port;
  decisions_port.mode = [&](std::string) -> Task<std::optional<std::string>> { co_return mode; };
  decisions_port.keep_route = [&](std::string_view, chat::ReplyRoute route) {
    step("mode " + std::to_string(static_cast<int>(route)));
  };
  std::optional<RunningChannelThread> entered;
  threads_port.on_enter = [&](const RunningChannelThread& t) {
    entered = t;
    step("enter");
  };
  threads_port.on_leave = [&](const std::string& key) { step("leave " + key); };
  std::string line_request;
  // The returned function takes the line away again. It records its own step, which lets the test
  // see that it was called and when.
  threads_port.first_line = [&](const RunningChannelThread& t) -> std::function<void()> {
    line_request = t.message;
    step("line");
    return [&] { step("line removed"); };
  };
  // The fixture's handler is saved first and called from the new one. The wrapper notes its step
  // and passes the input on, so the scripted reply and the recorded turns keep working.
  const auto ran_turn = chat_port.run;
  chat_port.run = [&](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
    step("turn");
    return ran_turn(std::move(input));
  };
  // The message is 22 + 400 = 422 characters, long enough to show the cut: the registry's entry
  // holds the first 300, while the first line is given the full text.
  const std::string message = "what is on my agenda? " + std::string(400, 'x');
  const std::string key = "quon:" + quon.provider + ":channel:" + std::string(kConn) + ":chat";
  ChatAbilities without_background = owner_chat();
  without_background.abilities[Ability::background] = false;
  // The expected steps are complete lists. The thread is entered before the mode is known, the
  // line starts only for quick work, desktop or undecided, and the end runs in the order mode
  // reset, thread left, line removed.
  const struct {
    const char* name;
    std::optional<std::string> mode;
    ChatAbilities chat;
    bool turn_fails;
    std::vector<std::string> steps;
  } cases[] = {
      {"quick work", "quick_work", owner_chat(), false,
       {"enter", "mode 1", "line", "turn", "mode 255", "leave " + key, "line removed"}},
      {"desktop", "desktop", owner_chat(), false,
       {"enter", "mode 3", "line", "turn", "mode 255", "leave " + key, "line removed"}},
      {"undecided", std::nullopt, owner_chat(), false,
       {"enter", "mode 255", "line", "turn", "mode 255", "leave " + key, "line removed"}},
      {"direct", "direct", owner_chat(), false, {"enter", "mode 0", "turn", "mode 255", "leave " + key}},
      {"long work", "long_work", owner_chat(), false, {"enter", "mode 2", "turn", "mode 255", "leave " + key}},
      {"a turn that cannot start", "quick_work", owner_chat(), true,
       {"enter", "mode 1", "line", "turn", "mode 255", "leave " + key, "line removed"}},
      {"without background work", "quick_work", without_background, false, {"turn"}},
  };
  // The failing start is part of the same loop because its list of steps equals that of quick
  // work: the clean-up may not depend on the turn having run.
  for (const auto& tc : cases) {
    mode = tc.mode;
    turn_starts_fail = tc.turn_fails;
    {
      // The lock ends with this block. The helper script and the step recorder take mu themselves,
      // and std::mutex cannot be locked twice by one thread, so holding it across the delivery
      // would hang.
      std::lock_guard lock(mu);
      steps.clear();
    }
    entered.reset();
    line_request.clear();
    script({.reply = "Sure."});
    (void)deliver_text(c, message, tc.chat);
    std::lock_guard lock(mu);
    EXPECT_EQ(steps, tc.steps) << tc.name;
    // A list with the single step "turn" belongs to the chat without background work. No thread
    // was entered there, so there is no entry to look at.
    if (tc.steps.size() == 1) continue;
    ASSERT_TRUE(entered) << tc.name;
    EXPECT_EQ(entered->thread_key, key) << tc.name;
    EXPECT_EQ(entered->companion_id, "quon") << tc.name;
    EXPECT_EQ(entered->connection_id, kConn) << tc.name;
    EXPECT_EQ(entered->chat_key, "chat") << tc.name;
    EXPECT_EQ(entered->message, message.substr(0, 300)) << tc.name;
    // The third step tells the two kinds apart: it is "line" when a first line was started and
    // "turn" when the mode was direct or long work.
    if (tc.steps[2] == "line") {
      EXPECT_EQ(line_request, message) << tc.name;
    }
  }
}

// ---- the dispatcher ------------------------------------------------------------------------

TEST_F(Reply, TheDispatcherChecksTheConnectionAndTheProvidersSettings) {
  // These providers register their traits here so that each can refuse with its own sentence.
  // "made-up" is left out on purpose of the table's last kind of refusal, where the name falls
  // back to "Channel".
  for (auto [provider, traits] : {std::pair{"irc", &irc_traits}, std::pair{"a2a", &a2a_traits},
                                  std::pair{"api-server", &web::api_server_traits}, std::pair{"voice-call", &voice_call_traits},
                                  std::pair{"msgraph-webhook", &msgraph_traits}, std::pair{"webchat", &web::webchat_traits}})
    ASSERT_TRUE(state.traits.add(provider, traits()).ok());
  // Sets up the shared connection id with another provider and then sends, so a row needs only the
  // provider, its settings and the chat.
  auto send = [&](std::string_view provider, std::string config, std::string chat_key) {
    connection(provider, config);
    return run_on(runtime, send_channel_message(state, std::string(kConn), std::move(chat_key), "hi"));
  };
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "t0k3n").ok());
  // The rows show what is checked before anything is sent. A Telegram chat must be a whole number,
  // which may be negative, Signal asks for the account before the address, and a web visitor must
  // be 32 lower-case hex digits: one row has capitals, the other only 31 digits.
  const struct {
    const char* provider;
    const char* config;
    const char* chat;
    const char* error;  // empty: sent
  } cases[] = {
      {"telegram", "{}", "12ab", "Telegram chat identifier was invalid."},
      {"telegram", "{}", "-100200300", ""},
      {"signal", "{}", "+1555", "Enter the phone number signal-cli is linked to."},
      {"signal", R"({"account":"+1"})", "+1555", "Enter the signal-cli daemon HTTP address."},
      {"irc", "{}", "#room", "IRC cannot post after its reply."},
      {"a2a", "{}", "x", "A2A agents only get replies inside their own request."},
      {"api-server", "{}", "x", "The API server only answers inside its own request."},
      {"voice-call", "{}", "x", "A phone call cannot be reached after it ends."},
      {"msgraph-webhook", "{}", "x",
       "Microsoft Graph notifications cannot post replies; the answer stays in the companion's thread."},
      {"made-up", "{}", "x", "Channel cannot post after its reply."},
      {"webchat", "{}", "ABCDEF0123456789abcdef0123456789", "This web visitor is unknown."},
      {"webchat", "{}", "abcdef0123456789abcdef012345678", "This web visitor is unknown."},
  };
  for (const auto& tc : cases) {
    auto out = send(tc.provider, tc.config, tc.chat);
    if (std::string_view(tc.error).empty()) {
      EXPECT_TRUE(out.ok()) << tc.provider << ": " << out.error().message;
    } else {
      ASSERT_FALSE(out.ok()) << tc.provider;
      EXPECT_EQ(out.error().message, tc.error) << tc.provider;
    }
  }
  // One text in the list for the whole table means that the refused rows stopped before the
  // platform was called.
  EXPECT_EQ(dispatched_texts(), (std::vector<SentText>{{"-100200300", "hi"}}));

  // The address is handed on without its trailing slashes.
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "mm").ok());
  ASSERT_TRUE(send("mattermost", R"({"url":"https://mm.example.com///"})", "town").ok());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(dispatched_settings.back().config["url"], "https://mm.example.com");
  }

  // An id that was never stored gets the same answer as a connection that exists but is switched
  // off, which the update below produces.
  auto off = run_on(runtime, send_channel_message(state, "ffffffffffffffffffffffffffffffff", "1", "hi"));
  EXPECT_EQ(off.error().message, "This channel is off or was removed.");
  auto db = state.store.open();
  ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
  EXPECT_EQ(run_on(runtime, send_channel_message(state, std::string(kConn), "1", "hi")).error().message,
            "This channel is off or was removed.");
}

// Checks two limits: 20 waiting texts for one visitor and 200 visitors altogether. At the first
// the oldest text goes, at the second a whole visitor goes.
TEST_F(Reply, TheWebChatOutboxIsBoundedPerVisitorAndInVisitors) {
  ASSERT_TRUE(state.traits.add("webchat", web::webchat_traits()).ok());
  connection("webchat");
  const std::string visitor(32, 'a');
  // Sends one text more than a visitor may hold, so "1" is dropped and "2" to "21" are left.
  for (int i = 1; i <= 21; ++i)
    ASSERT_TRUE(run_on(runtime, send_channel_message(state, std::string(kConn), visitor, std::to_string(i))).ok());
  // Adds 199 visitors to the one above, which fills the outbox to exactly 200. Their keys are the
  // numbers 1 to 199 as padded hex, so they all sort before the visitor made of the letter a.
  for (int i = 0; i < 199; ++i) state.webchat_outbox.queue(fmt::format("{:032x}", i + 1), "x");
  EXPECT_EQ(state.webchat_outbox.visitors(), 200u);
  state.webchat_outbox.queue(visitor, "22");  // a visitor already held evicts nothing
  EXPECT_EQ(state.webchat_outbox.visitors(), 200u);
  // The 201st visitor is the one that forces an eviction, so the count stays at 200.
  state.webchat_outbox.queue(std::string(32, 'b'), "new");
  EXPECT_EQ(state.webchat_outbox.visitors(), 200u);
  // The map's first entry went: visitor 1, not the one that wrote 22 texts.
  EXPECT_TRUE(state.webchat_outbox.take(fmt::format("{:032x}", 1)).empty());
  // After "22" came in, "2" was dropped as well, which leaves 3 to 22: twenty texts, oldest first.
  auto texts = state.webchat_outbox.take(visitor);
  ASSERT_EQ(texts.size(), 20u);
  EXPECT_EQ(texts.front(), "3");
  EXPECT_EQ(texts.back(), "22");
  EXPECT_EQ(state.webchat_outbox.take(std::string(32, 'b')), std::vector<std::string>{"new"});
}

TEST_F(Reply, ABackgroundReportOnlyReachesTheLog) {
  connection("telegram");
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "t").ok());
  // The task returns nothing to its caller, so the log is where both results can be seen. The
  // empty chat makes the Telegram check fail, and the second call with "42" passes it.
  run_on(runtime, channel_report_task(state, std::string(kConn), "", "done"));
  EXPECT_NE(log_text().find("ui  a channel's background report not sent yet; it waits to be tried again: Telegram "
                            "chat identifier was invalid."),
            std::string::npos);
  run_on(runtime, channel_report_task(state, std::string(kConn), "42", "done"));
  EXPECT_NE(log_text().find(fmt::format("ui  a channel's background report was delivered ({})", kConn)),
            std::string::npos);
}

// ---- the typing indicator ------------------------------------------------------------------

class Typing : public ChannelFixture {
 protected:
  // Sleeping moves the clock forward by the time asked for and returns at once. Both handlers must
  // use the same counter; if the clock stood still, a loop that ends by elapsed time would never
  // reach its limit.
  Typing() {
    scripted_time.on_steady = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load()));
    };
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      clock_ms += d.count();
      ++sleeps;
      co_return;
    };
  }
  std::atomic<std::int64_t> clock_ms{0};
  std::atomic<int> sleeps{0};
  std::vector<std::string> typings;
  // Sends nothing; records each typing signal.
  class TypingSender final : public ChannelSender {
   public:
    explicit TypingSender(Typing& fixture) : fixture_(fixture) {}
    Task<SendResult> send(std::string, ChannelSettings, std::string, std::string) const override {
      co_return fail("This test sends no text.");
    }
    bool shows_typing() const override { return true; }
    // The method is const, but it writes through a reference to the fixture, which the language
    // allows. The chat is recorded so that a test can count the signals.
    Task<Result<void>> typing(ChannelSettings, std::string chat) const override {
      fixture_.typings.push_back(chat);
      co_return ok();
    }

   private:
    // A plain reference, so the sender must not be used after the fixture is gone.
    Typing& fixture_;
  };
  std::shared_ptr<const ChannelSender> typing_sender = std::make_shared<TypingSender>(*this);
};

TEST_F(Typing, RepeatsEveryFourSecondsUntilTheLimitAndPausesForApprovalCards) {
  // A separate state is built so that this test's recording sender can be registered for Telegram.
  // The services are copied, so the approvals port set below belongs to this state.
  ChannelsState typed{&runtime};
  typed.services = state.services;
  ASSERT_TRUE(typed.senders.add("telegram", typing_sender).ok());
  ASSERT_TRUE(typed.traits.add("telegram", telegram::telegram_traits()).ok());
  std::atomic<int> cycle{0};
  typed.services.approvals = &approvals_port;
  // The counter goes up before the test, so the first cycle sees 1 and sends, the second sees 2
  // and is held back by a pending card, and so on.
  approvals_port.pending = [&] { return ++cycle % 2 == 0; };  // every other cycle
  ChannelSettings settings;
  settings.provider = "telegram";
  settings.secrets["token"] = "t";
  run_on(runtime, typing_indicator_task(typed, settings, "42"));
  // 600 s at 4 s a cycle: 150 cycles, half of them skipped, and no log line for the limit.
  EXPECT_EQ(sleeps.load(), 150);
  EXPECT_EQ(typings.size(), 75u);
  EXPECT_EQ(log_text().find("typing indicator stopped"), std::string::npos);
}

// Each row fails its check before the first signal, which the two counts at the end confirm: no
// typing was sent and no cycle was slept through.
TEST_F(Typing, AnInvalidChatOrSettingEndsTheTaskWithOneLogLine) {
  ChannelsState typed{&runtime};
  typed.services = state.services;
  for (const char* p : {"telegram", "discord", "signal"}) ASSERT_TRUE(typed.senders.add(p, typing_sender).ok());
  for (auto [p, traits] : {std::pair{"telegram", &telegram::telegram_traits}, std::pair{"discord", &discord::discord_traits},
                           std::pair{"signal", &signal::signal_traits}})
    ASSERT_TRUE(typed.traits.add(p, traits()).ok());
  const struct {
    const char* provider;
    const char* config;
    const char* chat;
    const char* line;
  } cases[] = {
      {"telegram", "{}", "12ab", "Telegram typing indicator stopped: Telegram chat identifier was invalid."},
      {"signal", "{}", "+1", "Signal typing indicator stopped: Enter the phone number signal-cli is linked to."},
      {"discord", "{}", "general", "Discord typing indicator stopped: "},
  };
  for (const auto& tc : cases) {
    ChannelSettings settings;
    settings.provider = tc.provider;
    settings.config = OrderedJson::parse(tc.config);
    // The token is present in all rows, so the chat or the missing setting is what ends the task,
    // and not a missing secret.
    settings.secrets["token"] = "t";
    run_on(runtime, typing_indicator_task(typed, settings, tc.chat));
    EXPECT_NE(log_text().find(tc.line), std::string::npos) << tc.provider;
  }
  EXPECT_TRUE(typings.empty());
  EXPECT_EQ(sleeps.load(), 0);
}

// ---- follow-ups while a run is busy ----------------------------------------------------------

class FollowUps : public ChannelFixture {
 protected:
  FollowUps() {
    // The input is taken by value, so the coroutine owns it across the wait. Each turn is recorded
    // before it waits, which lets a test see that a run has begun while it is still held.
    chat_port.run = [this](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
      std::shared_ptr<StopSignal> release;
      {
        std::lock_guard lock(mu);
        turns.push_back(input);
        // Takes the oldest gate, if there is one, and removes it, so each gate holds one turn.
        // With no gate left the turn answers at once.
        release = gates.empty() ? nullptr : gates.front();
        if (!gates.empty()) gates.pop_front();
      }
      // The wait stands outside the locked block. Waiting with mu held would block the test when
      // it reads the turns or adds another gate.
      if (release) co_await release->wait();
      // The stop is looked at after the wait, so a stop raised while the turn was held still takes
      // effect when the gate opens.
      if (input.stop->requested()) co_return ChannelTurnRun{.reply = "stopped"};
      co_return ChannelTurnRun{.reply = "answer to " + input.text};
    };
  }
  // Must be called before the message that should be held, because a turn picks its gate when it
  // starts. Calling request() on the returned signal lets that turn go on.
  std::shared_ptr<StopSignal> hold_next_turn() {
    auto s = std::make_shared<StopSignal>();
    std::lock_guard lock(mu);
    gates.push_back(s);
    return s;
  }
  std::deque<std::shared_ptr<StopSignal>> gates;  // guarded by mu
};

// A running channel turn's watch wakes on the chat's signal: every watch of the chat shares
// one, the next offered text or waiting request raises it and a fresh one follows, taking
// or clearing raises nothing, and other chats' signals stay down.
TEST(SteerSignals, TheNextMessageForAChatRaisesItsSignal) {
  SteerRegistry steers;
  auto first = steers.next_message("chat-a");
  auto other = steers.next_message("chat-b");
  // The pointers are compared: a second watch of the same chat gets the very same signal, so one
  // raise wakes both.
  EXPECT_EQ(steers.next_message("chat-a"), first);
  steers.offer("chat-a", steers.next_id(), "also flowers");
  EXPECT_TRUE(first->requested());
  EXPECT_FALSE(other->requested());

  // The old signal stays raised for those who hold it, while a new watch gets a fresh one. Handing
  // out the raised signal again would wake the new watch without a new message.
  auto next = steers.next_message("chat-a");
  EXPECT_NE(next, first);
  EXPECT_FALSE(next->requested());
  steers.mark_waiting("chat-a");
  EXPECT_TRUE(next->requested());

  // This third signal was made after the request was marked as waiting. Emptying the chat and
  // clearing the mark leave it down, since neither is a new message.
  auto quiet = steers.next_message("chat-a");
  (void)steers.take("chat-a");
  steers.clear_waiting("chat-a");
  EXPECT_FALSE(quiet->requested());
  EXPECT_FALSE(other->requested());
}

// The first turn is held open while a second message arrives, which is judged as independent. It
// must then wait for the first to end and get an answer of its own.
TEST_F(FollowUps, MessagesOfOneChatRunOneAfterAnotherAndAnswerThroughTheDispatcher) {
  auto c = connection("telegram");
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "t").ok());
  allow("u1", "owner");
  // The gate is placed before the first message, so that message is sure to find the chat idle and
  // then keep it busy.
  auto first_turn = hold_next_turn();
  std::vector<std::string> routed;
  state.services.decisions = &decisions_port;
  decisions_port.busy = [&](std::string running, std::string message) -> Task<std::optional<std::string>> {
    routed.push_back(running + " | " + message);
    co_return std::string("independent");
  };
  auto gated = gate(c, InboundMessage{.sender_id = "u1", .chat_key = "42", .text = "book a table"});
  ASSERT_TRUE(gated.ok());
  EXPECT_FALSE(*gated);  // the router answers by itself
  // Waits until the first run has begun. Sending the second message earlier could find no running
  // turn to compare it with.
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() == 1; }));
  ASSERT_TRUE(*gate(c, InboundMessage{.sender_id = "u1", .chat_key = "42", .text = "also flowers"}) == std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return routed.size() == 1; }));
  // The model is given the text of the running message and the new one, which is what it needs to
  // tell whether they belong together.
  EXPECT_EQ(routed[0], "book a table | also flowers");
  EXPECT_EQ(turns_seen().size(), 1u);  // the second waits for the chat's turn
  first_turn->request();
  // The answers arrive from the runtime some time after the gate opens, so the test polls for both
  // and then compares their order.
  ASSERT_TRUE(test::eventually([&] { return dispatched_texts().size() == 2; }));
  EXPECT_EQ(dispatched_texts(),
            (std::vector<SentText>{{"42", "answer to book a table"}, {"42", "answer to also flowers"}}));
}

// One message is running and two are waiting when the stop comes. Afterwards only the first has
// had a turn, and the chat has received no text from any of them.
TEST_F(FollowUps, AStopWhileMessagesWaitEndsThemSilently) {
  auto c = connection("telegram");
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "t").ok());
  allow("u1", "owner");
  auto first_turn = hold_next_turn();
  ASSERT_FALSE(*gate(c, InboundMessage{.sender_id = "u1", .chat_key = "42", .text = "one"}));
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() == 1; }));
  ASSERT_FALSE(*gate(c, InboundMessage{.sender_id = "u1", .chat_key = "42", .text = "two"}));
  ASSERT_FALSE(*gate(c, InboundMessage{.sender_id = "u1", .chat_key = "42", .text = "three"}));
  std::uint64_t waiting = 0;
  // The stop must not come before both messages are counted as waiting, or a late one would be a
  // new message after the stop. The entry may be missing, which counts as zero.
  ASSERT_TRUE(test::eventually([&] {
    state.busy_chats.with_entry(busy_chat_key(kConn, "42"), [&](BusyChat* e) { waiting = e ? e->waiting : 0; });
    return waiting == 2;
  }));
  // What /stop does to the chat's entry.
  state.busy_chats.with_entry(busy_chat_key(kConn, "42"), [](BusyChat* e) {
    // The signal belongs to the running turn. It is checked first because the next line uses it,
    // and a failure here leaves only this lambda.
    ASSERT_TRUE(e && e->stop);
    e->stop->request();
    ++e->stop_count;
    e->waiting = 0;
  });
  // The gate opens after the stop was requested, so the held turn sees it and returns "stopped", a
  // text that must not reach the chat.
  first_turn->request();
  // The chat's lock is held while a run is busy, so being able to take it shows that the run has
  // ended. The lock taken for the test is given back at once.
  ASSERT_TRUE(test::eventually([&] {
    auto lock = state.busy_chats.chat_lock(kConn, "42");
    return lock->try_lock().has_value();
  }));
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_TRUE(dispatched_texts().empty());
}

TEST_F(FollowUps, ATurnThatCannotStartGetsTheApologyAndMarksTheConnection) {
  auto c = connection("telegram");
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "t").ok());
  allow("u1", "owner");
  // The turn itself returns an error here, unlike a turn that ran and reports a failure in its
  // result. The person then gets a general apology, while the cause is written to the log and the
  // status points there.
  chat_port.run = [](ChannelTurnInput) -> Task<Result<ChannelTurnRun>> {
    co_return fail("No companion.");
  };
  ASSERT_FALSE(*gate(c, InboundMessage{.sender_id = "u1", .chat_key = "42", .text = "hi"}));
  ASSERT_TRUE(test::eventually([&] { return dispatched_texts().size() == 1; }));
  EXPECT_EQ(dispatched_texts()[0].text, "The companion could not complete that request. Please try again.");
  EXPECT_EQ(state.status.get(kConn), "A message failed; see log");
  EXPECT_NE(log_text().find("Telegram channel turn failed: No companion."), std::string::npos);
}

}  // namespace
}  // namespace qv::channels
