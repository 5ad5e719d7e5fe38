// The slash commands of a channel chat: parsing, who may use which, and the replies, each
// sent through the gate and the in-test adapter from owners, guests and unknown senders.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/channels/chat_commands.h"
#include "app/channels/guard.h"
#include "app/channels/reply_turn.h"
#include "app/companions/commands.h"
#include "app/routines/manage.h"
#include "app/routines/store.h"
#include "tests/channels/channel_fixture.h"

namespace qv::channels {
namespace {

using test_support::ChannelFixture;
using test_support::kConn;
using test_support::SentText;

// The sender name is the same for everyone, so senders in these tests differ only by id. Most
// tests stay in chat-1; a test passes another chat when what was said there before would change
// the answer.
InboundMessage from(std::string sender, std::string text, std::string chat = "chat-1") {
  return InboundMessage{.sender_id = std::move(sender), .sender_name = "Ana", .chat_key = std::move(chat),
                        .text = std::move(text)};
}

TEST(ChatCommandWords, ParsesWordsArgumentsAndOrdinaryMessages) {
  using K = ChatCommandKind;
  // An expected value of nullopt means the text is no command at all and goes on to the companion
  // as an ordinary message. That differs from the unrecognised kind, which is answered with a
  // hint.
  struct Case {
    std::string text;
    std::optional<ChatCommand> expected;
  };
  // The parser trims outer spaces, cuts an @bot suffix and ignores case, so "/STATUS@quon_bot   "
  // is plain status. Aliases in English and Portuguese share one kind, and /pausar and /retomar
  // differ only in the pause flag. A word may have up to 32 letters: 32 of them still make an
  // unrecognised command, 33 make an ordinary message. So do a hyphen or an accented letter inside
  // the word, a space after the slash, and text before it.
  const std::vector<Case> cases{
      {"/STATUS@quon_bot   ", ChatCommand{.kind = K::status}},
      {"  /help", ChatCommand{.kind = K::help}},
      {"/start", ChatCommand{.kind = K::help}},
      {"/commands extra words", ChatCommand{.kind = K::help}},
      {"/reset", ChatCommand{.kind = K::new_chat}},
      {"/cancel", ChatCommand{.kind = K::stop}},
      {"/pausar", ChatCommand{.kind = K::pause, .pause = true}},
      {"/retomar", ChatCommand{.kind = K::pause, .pause = false}},
      {"/model@bot gpt fast ", ChatCommand{.kind = K::model, .argument = "gpt fast"}},
      {"/mcp sim", ChatCommand{.kind = K::tool_toggle, .tool = ToolToggleKind::connectors, .argument = "sim"}},
      {"/coding\u00a0on", ChatCommand{.kind = K::tool_toggle, .tool = ToolToggleKind::coding, .argument = "on"}},
      {"/skill off 2", ChatCommand{.kind = K::skills, .argument = "off 2"}},
      {"/routine run 1", ChatCommand{.kind = K::routines, .argument = "run 1"}},
      {"/tasks now", ChatCommand{.kind = K::tasks}},
      {"/Frobnicate@bot x", ChatCommand{.kind = K::unrecognised, .word = "frobnicate"}},
      {"/" + std::string(32, 'a'), ChatCommand{.kind = K::unrecognised, .word = std::string(32, 'a')}},
      {"/" + std::string(33, 'a'), std::nullopt},
      {"/new-chat", std::nullopt},
      {"/café", std::nullopt},
      {"/ status", std::nullopt},
      {"/", std::nullopt},
      {"please /status", std::nullopt},
  };
  // The whole ChatCommand is compared, so fields a row leaves out must keep their defaults. That
  // is how "/tasks now" and "/commands extra words" show that commands without an argument drop
  // what follows them.
  for (const auto& c : cases) EXPECT_EQ(chat_command_words(c.text), c.expected) << c.text;
}

TEST(ChatCommandWords, OnOffWordsInBothLanguages) {
  // Case is ignored beyond ASCII too: NÃO in the next table is matched, and so is nao without its
  // accent.
  for (std::string_view on : {"on", "ON", "1", "yes", "sim", "true", "ligar", "enable", "Ligado"})
    EXPECT_EQ(parse_on_off(on), true) << on;
  for (std::string_view off : {"off", "0", "no", "nao", "NÃO", "false", "disable", "desligar", "desligado"})
    EXPECT_EQ(parse_on_off(off), false) << off;
  // The word must match as a whole, so "on!" is not on. Nullopt is kept apart from false so that a
  // caller can ask again instead of switching something off, as "/coding maybe" shows further
  // down.
  for (std::string_view neither : {"maybe", "talvez", "", "on!"}) EXPECT_EQ(parse_on_off(neither), std::nullopt);
}

// Sets up a real answer_chat_command behind the gate. Companions and routines go through their
// real stores, while pausing, new conversations, task cancelling and routine runs are only
// recorded in the vectors below for the tests to compare.
class ChatCommands : public ChannelFixture {
 protected:
  ChatCommands() {
    actions_port.text = [](const companions::Companion&) { return std::string("Loopback · m1"); };
    // Records the conversation key and succeeds each time, so a key in new_conversations means
    // that /new got as far as asking for a fresh conversation.
    actions_port.fresh = [this](std::string key) -> Result<void> {
      new_conversations.push_back(key);
      return ok();
    };
    // The call is recorded before pause_fails is looked at, so a failed attempt appears in
    // pause_calls as well. On success the port hands back the state it was given.
    actions_port.pause = [this](bool paused) -> Result<bool> {
      pause_calls.push_back(paused);
      if (pause_fails) return fail("Could not save settings.");
      return paused;
    };
    // Saves through the companion store with its notification, so a toggle can be checked by
    // loading the companion again instead of trusting the reply.
    actions_port.save = [this](const companions::Companion& c) -> Result<void> {
      auto saved = companions::save_companion_and_notify(companion_store, events, c, companion_settings());
      if (!saved) return std::move(saved).error();
      return ok();
    };
    // Reads the member at the time of the call, so a test can assign tasks between two commands.
    // The arguments are ignored: every chat sees the same list.
    tasks_port.listed = [this](std::string_view, std::string_view) { return tasks; };
    // The id t-stuck stands for a task that cannot be cancelled. Its id is recorded before the
    // failure, so cancelled shows what was tried and the reply shows what succeeded.
    tasks_port.cancelled = [this](std::string_view id) -> Result<void> {
      cancelled.emplace_back(id);
      if (id == "t-stuck") return fail("no");
      return ok();
    };
    // Lists from the routine store, so what create_routine wrote is what the command numbers and
    // names.
    routine_port.listed = [](std::string_view companion_id) -> Result<std::vector<ChatRoutine>> {
      auto listed = routines::list_routines(routines::RoutinesStore(), companion_id);
      if (!listed) return std::move(listed).error();
      std::vector<ChatRoutine> out;
      for (const auto& r : *listed) out.push_back({r.id, r.companion_id, r.name, r.schedule, r.enabled});
      return out;
    };
    // Only notes the id and returns an empty routine. The name in the "is running now" reply must
    // therefore come from the listing, not from this result.
    routine_port.ran = [this](std::string_view id) -> Result<ChatRoutine> {
      runs.emplace_back(id);
      return ChatRoutine{};
    };
    // Switches the stored routine through the same function the program has for it, which lets a
    // test check both the stored flag and the event that is sent.
    routine_port.switched = [](std::string_view id, bool enabled) -> Result<ChatRoutine> {
      auto r = routines::set_routine_enabled(routines::RoutineServices{}, id, enabled);
      if (!r) return std::move(r).error();
      return ChatRoutine{r->id, r->companion_id, r->name, r->schedule, r->enabled};
    };
    state.services.commands = &commands_port;
    // Installed as the answer the gate calls for commands. It passes on the owner flag and
    // abilities the gate worked out, so the permission tests cover the gate and the command code
    // together.
    commands_port.answered = [this](const ChannelConnection& c, const InboundMessage& m, bool owner,
                                    const Abilities& abilities) {
      return answer_chat_command(state, services, c, m, owner, abilities);
    };
    conn = connection("googlechat");
    allow("owner-1", "owner");
    allow("guest-1", "guest");
  }

  // The single text the in-test adapter was asked to send.
  std::string say(const std::string& sender, const std::string& text, std::string chat = "chat-1") {
    // The counter gives each message its own key (k1, k2 and so on), so no two deliveries in one
    // test share one, even when their text is the same.
    auto sent = deliver(conn, "k" + std::to_string(++keys), from(sender, text, std::move(chat)));
    // Exactly one text per message is a rule for every call of say, including refusals and
    // messages that go to the companion. If nothing was sent, the empty result lets the test go on
    // and report the failed expectation.
    EXPECT_EQ(sent.size(), 1u) << text;
    return sent.empty() ? "" : sent.back().text;
  }

  // Loads from the store each time. The fixture's quon is the companion as it was at the start, so
  // after a toggle only this shows the saved flags.
  companions::Companion stored_quon() { return *companions::load_companion(companion_store, "quon", companion_settings()); }

  test_support::ScriptedActions actions_port;
  test_support::ScriptedRoutines routine_port;
  // Holds pointers to the ports, not copies, so a handler replaced in the middle of a test, such
  // as listed_ids, is used by the next command.
  ChatCommandServices services{.actions = &actions_port, .tasks = &tasks_port, .routines = &routine_port};
  ChannelConnection conn;
  int keys = 0;
  bool pause_fails = false;
  std::vector<std::string> new_conversations;
  std::vector<bool> pause_calls;
  std::vector<ChatTask> tasks;
  std::vector<std::string> cancelled;
  std::vector<std::string> runs;
};

// Only refusal or no refusal is checked here; the wording of the replies has its own tests. For a
// guest even "/computer" without an argument is refused, so reading a tool's state needs the same
// right as changing it, while an unknown word such as /wat still gets its ordinary answer.
TEST_F(ChatCommands, WhoMayUseWhichCommand) {
  const std::string refused(kCommandRefused);
  struct Case {
    std::string sender;
    std::string text;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"owner-1", "/status", true},  {"owner-1", "/tasks", true},     {"owner-1", "/computer on", true},
      {"owner-1", "/pause", true},   {"owner-1", "/resume", true},    {"guest-1", "/status", false},
      {"guest-1", "/help", true},    {"guest-1", "/new", true},       {"guest-1", "/stop", true},
      {"guest-1", "/wat", true},     {"guest-1", "/pause", false},    {"guest-1", "/computer", false},
      {"guest-1", "/model", false},  {"guest-1", "/skills", false},   {"guest-1", "/routines", false},
  };
  for (const auto& c : cases) {
    // Each sender gets a separate chat. If both wrote in chat-1, the owner's messages would
    // already take /new and /stop from the guest, and those rows would fail.
    const std::string reply = say(c.sender, c.text, "chat-" + c.sender);
    EXPECT_EQ(reply != refused, c.allowed) << c.sender << " " << c.text << ": " << reply;
  }
  // No command, allowed or refused, may start a companion turn.
  EXPECT_TRUE(turns_seen().empty());

  // Someone nobody approved gets a pairing code, not the command.
  const std::string unknown = say("stranger", "/help", "chat-x");
  EXPECT_NE(unknown.find("approve code"), std::string::npos) << unknown;

  // In a chat the owner has written in, a guest loses /new and /stop too.
  say("owner-1", "/help", "shared");
  EXPECT_EQ(say("guest-1", "/new", "shared"), refused);
  EXPECT_EQ(say("guest-1", "/stop", "shared"), refused);
  EXPECT_NE(say("guest-1", "/help", "shared"), refused);
}

// The owner who gives guests the commands ability gives them every command.
TEST_F(ChatCommands, AGuestWithTheCommandsAbilityMayPauseAndSwitchTools) {
  Guard guard;
  // The ability is given to guests as a group and has to be saved before the first message. The
  // sender stays a guest, so the allowed replies below come from the guard alone.
  guard.guest[Ability::commands] = true;
  ASSERT_TRUE(save_guard(state.store, guard).ok());
  const std::string refused(kCommandRefused);
  EXPECT_NE(say("guest-1", "/status"), refused);
  EXPECT_NE(say("guest-1", "/computer"), refused);
  EXPECT_EQ(say("guest-1", "/computer on"),
            "Computer control is now on for " + stored_quon().name + ". It applies from the next message.");
  EXPECT_EQ(say("guest-1", "/pause"), "Paused every companion. Nothing starts until you send /resume.");
  EXPECT_EQ(say("guest-1", "/resume"), "Companions can work again.");
  // Only the absence of a refusal matters here, so the test does not depend on which skills exist.
  EXPECT_NE(say("guest-1", "/skills off 1"), refused);
  EXPECT_EQ(pause_calls, (std::vector<bool>{true, false}));
  EXPECT_TRUE(stored_quon().computer_use);
}

TEST_F(ChatCommands, HelpStatusAndUnknownWords) {
  const std::string help = say("owner-1", "/help");
  // Only the start and the end of the help text are fixed, so commands can be added in between
  // without changing this test.
  EXPECT_TRUE(help.starts_with("Quonvelli commands\n/status — Companion, model and what is running\n/new — ")) << help;
  EXPECT_TRUE(help.ends_with("/help — All commands\n\nAnything else you write goes to " + quon.name + ".")) << help;
  EXPECT_EQ(say("owner-1", "/start"), help);

  auto word = [](bool on) { return std::string(on ? "on" : "off"); };
  // The on and off words are taken from the fixture's companion, so the expected text follows its
  // defaults.
  EXPECT_EQ(say("owner-1", "/status"),
            quon.name + "\nModel: Loopback · m1\nComputer control: " + word(quon.computer_use) +
                " · Coding tools: " + word(quon.coding_tools) + " · Connectors: " + word(quon.mcp_tools) +
                "\nNow: idle\nBackground tasks: 0\nChannel: Test chat (Google Chat)");
  auto lock = state.busy_chats.chat_lock(kConn, "chat-1");
  // Makes the chat look busy without running a turn: a stop signal in the entry reads as a reply
  // in progress, and waiting counts the messages behind it. With waiting at 2, /status says
  // "replying, 2 more waiting".
  state.busy_chats.with_entry(busy_chat_key(kConn, "chat-1"), [](BusyChat* chat) {
    chat->stop = std::make_shared<StopSignal>();
    chat->waiting = 2;
  });
  EXPECT_NE(say("owner-1", "/status").find("\nNow: replying, 2 more waiting\n"), std::string::npos);

  EXPECT_EQ(say("owner-1", "/frobnicate"), "/frobnicate is not a Quonvelli command. Send /help for the list.");
  // A word no command can be goes to the companion.
  say("owner-1", "/" + std::string(33, 'a'));
  // The 33-letter word is one over the limit for a command, so it is the only message in this test
  // that starts a turn.
  EXPECT_EQ(turns_seen().size(), 1u);
}

TEST_F(ChatCommands, StopAndNew) {
  EXPECT_EQ(say("owner-1", "/stop"), "Nothing is running.");
  EXPECT_EQ(say("owner-1", "/new"), "Started a new conversation with " + quon.name + ".");
  ASSERT_EQ(new_conversations.size(), 1u);
  // The key is built from companion, provider, connection and chat, so /new starts over in this
  // chat alone.
  EXPECT_EQ(new_conversations[0], channel_conversation_key("quon", quon.provider, kConn, "chat-1"));

  auto lock = state.busy_chats.chat_lock(kConn, "chat-1");
  auto running = std::make_shared<StopSignal>();
  // The test keeps its own pointer to the signal, so it can see afterwards whether /cancel really
  // requested the stop.
  state.busy_chats.with_entry(busy_chat_key(kConn, "chat-1"), [&](BusyChat* chat) {
    chat->stop = running;
    chat->waiting = 1;
  });
  EXPECT_EQ(say("owner-1", "/new"), "A reply is still running. Send /stop first, then /new.");
  // The refused /new must not have reached the port, so the count is still the one from the first
  // /new.
  EXPECT_EQ(new_conversations.size(), 1u);

  tasks = {{"t-1", "One", "running"}, {"t-2", "Two", "running"}, {"t-stuck", "Three", "running"}};
  // Three tasks are tried but t-stuck fails, so the reply counts two. The one waiting message is
  // what was put in the entry above.
  EXPECT_EQ(say("owner-1", "/cancel"), "Stopped the current reply, 1 waiting message, 2 background tasks.");
  EXPECT_TRUE(running->requested());
  EXPECT_EQ(cancelled, (std::vector<std::string>{"t-1", "t-2", "t-stuck"}));
  state.busy_chats.with_entry(busy_chat_key(kConn, "chat-1"), [](BusyChat* chat) {
    // Stopping clears the waiting count and raises stop_count. The earlier /stop found nothing
    // running, and after both commands the count is only 1.
    EXPECT_EQ(chat->waiting, 0u);
    EXPECT_EQ(chat->stop_count, 1u);
  });
}

// A task whose stored record does not read is live all the same: /status counts it, /stop
// cancels it, and /tasks, which shows records, leaves it out.
TEST_F(ChatCommands, UnreadableTasksAreCountedAndStopped) {
  // The two lists are kept apart on purpose: readable is what /tasks can show, live is what
  // /status counts and /stop cancels.
  struct Case {
    std::vector<ChatTask> readable;
    std::vector<std::string> live;
    std::string stop_reply;
  };
  const std::vector<Case> cases = {
      {{}, {"t-unread"}, "Stopped 1 background task."},
      {{{"t-1", "One", "running"}}, {"t-1", "t-unread"}, "Stopped 2 background tasks."},
  };
  for (const auto& c : cases) {
    tasks = c.readable;
    // Set again for each row, because the handler refers to the current case and must not answer
    // with the previous one.
    tasks_port.listed_ids = [&c](std::string_view, std::string_view) { return c.live; };
    cancelled.clear();
    EXPECT_NE(say("owner-1", "/status").find(fmt::format("\nBackground tasks: {}\n", c.live.size())),
              std::string::npos);
    // Checked only for the row without readable records, where /tasks says nothing is running
    // while the /status before it counted one.
    if (c.readable.empty()) {
      EXPECT_EQ(say("owner-1", "/tasks"), "No background work is running for this chat.");
    }
    EXPECT_EQ(say("owner-1", "/stop"), c.stop_reply);
    EXPECT_EQ(cancelled, c.live);
  }
}

TEST_F(ChatCommands, PauseAndResume) {
  EXPECT_EQ(say("owner-1", "/pause"), "Paused every companion. Nothing starts until you send /resume.");
  EXPECT_EQ(say("owner-1", "/retomar"), "Companions can work again.");
  EXPECT_EQ(pause_calls, (std::vector<bool>{true, false}));
  // The command adds its own opening to the port's error, so the person sees both what failed and
  // why.
  pause_fails = true;
  EXPECT_EQ(say("owner-1", "/pausar"), "Could not change the pause: Could not save settings.");
}

// The commands build on one another, since each toggle is saved: connectors start on, are switched
// off, then on again. A command without an argument, or with a word that is neither on nor off,
// only reports the present state.
TEST_F(ChatCommands, ToolTogglesSaveTheCompanion) {
  EXPECT_EQ(say("owner-1", "/coding"),
            "Coding tools is off for " + quon.name + ". Send /coding on or /coding off.");
  EXPECT_EQ(say("owner-1", "/coding maybe"), "Write on or off after the command. Coding tools is off now.");
  EXPECT_EQ(say("owner-1", "/computer off"), "Computer control was already off for " + quon.name + ".");
  EXPECT_EQ(say("owner-1", "/connectors desligar"),
            "Connectors is now off for " + quon.name + ". It applies from the next message.");
  EXPECT_FALSE(stored_quon().mcp_tools);
  EXPECT_EQ(say("owner-1", "/mcp sim"),
            "Connectors is now on for " + quon.name + ". It applies from the next message.");
  EXPECT_TRUE(stored_quon().mcp_tools);
  // Switching connectors twice must leave the other tools as they were.
  EXPECT_FALSE(stored_quon().coding_tools);
  EXPECT_EQ(say("owner-1", "/connectors"),
            "Connectors is on for " + quon.name + ". Send /connectors on or /connectors off.");
}

TEST_F(ChatCommands, TasksAreListedWithShortTitles) {
  EXPECT_EQ(say("owner-1", "/tasks"), "No background work is running for this chat.");
  // The title of 100 characters is cut to the first 80, with no mark for the cut; the short one
  // stays whole.
  tasks = {{"t-1", std::string(100, 'x'), "running"}, {"t-2", "Short", "queued"}};
  EXPECT_EQ(say("owner-1", "/tasks"), "Background work for this chat\n1. " + std::string(80, 'x') +
                                          " — running\n2. Short — queued\n\nSend /stop to stop all of it.");
}

TEST_F(ChatCommands, RoutinesAreListedRunPausedAndResumed) {
  EXPECT_EQ(say("owner-1", "/routines"),
            quon.name + " has no routines. Ask it to create one, or add one in Quonvelli.");
  // The first routine is created enabled and the second disabled, which gives the "(on)" and
  // "(paused)" marks below. Their order of creation gives the numbers 1 and 2 that later commands
  // use.
  auto first = routines::create_routine({}, "quon", "Morning news", "Read the news", "0 8 * * *", true, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = routines::create_routine({}, "quon", "Weekly review", "Review", "0 9 * * 1", false, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(say("owner-1", "/routine"), quon.name +
                                            "'s routines\n1. Morning news — 0 8 * * * (on)\n2. Weekly review — 0 9 * * 1 "
                                            "(paused)\n\nSend /routines pause 1, /routines resume 1 or /routines run 1.");
  // Three words for running, each naming routine 1, must all reach the port with the first
  // routine's id.
  for (std::string text : {"/routines rodar 1", "/routines now 1", "/routines run 1"})
    EXPECT_EQ(say("owner-1", text),
              "Morning news is running now. Its result goes to " + quon.name + "'s chat in Quonvelli.");
  EXPECT_EQ(runs, (std::vector<std::string>{first->id, first->id, first->id}));

  {
    // Drops the events sent so far, so that the next check counts only what the resume sends. The
    // block releases the mutex before the next command, which sends events itself.
    std::lock_guard lock(events.mu);
    events.events.clear();
  }
  EXPECT_EQ(say("owner-1", "/routines sim 2"), "Weekly review is on again.");
  EXPECT_TRUE(routines::list_routines(routines::RoutinesStore(), "quon")->at(1).enabled);
  {
    std::lock_guard lock(events.mu);
    // One switch must send one event, and it names the companion, not the routine.
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].first, "routine-changed");
    EXPECT_EQ(events.events[0].second, (Json{{"companionId", "quon"}}));
  }
  // A routine can also be named, in any case and with spaces, so everything after the verb is
  // taken as the name.
  EXPECT_EQ(say("owner-1", "/routines pausar weekly REVIEW"), "Weekly review is paused.");
  EXPECT_FALSE(routines::list_routines(routines::RoutinesStore(), "quon")->at(1).enabled);

  const std::string none = "No routine has that number or name. Send /routines for the list.";
  // A number alone is no verb, so the reply explains the form.
  EXPECT_EQ(say("owner-1", "/routines 2"),
            "Send /routines to list them, then pause, resume or run one by number or name.");
  // Unlike 2, the word 1 is also one of the on words tested above. It is taken as a resume that
  // names no routine, hence the other reply.
  EXPECT_EQ(say("owner-1", "/routines 1"), none);
  EXPECT_EQ(say("owner-1", "/routines pause"), none);
  EXPECT_EQ(say("owner-1", "/routines run 3"), none);
}

TEST_F(ChatCommands, AChatWhoseCompanionWasRemoved) {
  // The connection keeps its id but now points to a companion that does not exist. say sends
  // through conn, so it must be replaced before the first command.
  conn = connection("googlechat", "{}", kConn, "gone");
  const std::string removed(kCompanionRemoved);
  for (std::string text : {"/status", "/new", "/coding on", "/model", "/skills", "/routines"})
    EXPECT_EQ(say("owner-1", text), removed) << text;
  // Help needs no companion, so it still answers and puts "Your companion" where the name would
  // be.
  EXPECT_TRUE(say("owner-1", "/help").ends_with("Anything else you write goes to Your companion."));
  // The missing companion has to be noticed before the port is asked, so /new leaves no key
  // behind.
  EXPECT_TRUE(new_conversations.empty());
}

}  // namespace
}  // namespace qv::channels
