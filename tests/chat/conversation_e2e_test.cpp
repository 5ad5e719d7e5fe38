// The conversation, folder, reaction, goal and history commands through the real quonvelli
// binary over the IPC, on its own chat store; and a restart after an interrupted
// companion exchange.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/memory/memory.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Home = test::ProgramHome;
using Program = test::RunningProgram;

// The companion id that `args` sends with its calls. The raw SQL and the JSON texts below spell
// the same id out, as in 'quon:conversation', the `provider` value under which the chat store
// keeps this companion's rows, so a change here has to be made there too.
constexpr std::string_view kCompanion = "quon";

// Starts from the companion and provider pair and then lays `extra` over it, so an extra with the
// same key replaces the default and a new one is added. args({{"sessionId", "c1"}}) gives three
// members: companionId, provider and sessionId.
Json args(std::initializer_list<std::pair<const std::string, Json>> extra) {
  Json a = {{"companionId", kCompanion}, {"provider", "custom"}};
  for (const auto& [k, v] : extra) a[k] = v;
  return a;
}

// An answer without an "error" member yields "(no error) " and the whole answer, so a refusal that
// unexpectedly succeeds fails its comparison with the answer printed in the failure message.
std::string error_of(const Json& answer) { return answer.value("error", std::string("(no error) ") + answer.dump()); }

// One conversation is carried through the whole test: it is created, renamed, put in a folder,
// then given a goal. The steps depend on each other in that order, so the refused calls in the
// middle must leave the conversation active and unchanged for the goal checks after them.
TEST(ConversationEndToEnd, FoldersTitlesReactionsAndGoalsOverTheIpc) {
  Home home;
  ASSERT_TRUE(test::seed_companion(home, {.model = std::nullopt}));
  Program program(home);
  // Three connections under different window names, because some commands answer by the window
  // that asks: reactions, coding processes and the GIF probe are each tried below from a window
  // that is refused or told no.
  auto island = program.connect("island");
  auto settings = program.connect("settings");
  auto transcript = program.connect("transcript");
  ASSERT_TRUE(island && settings && transcript);

  auto created = island->call("chat_conversation_new", args({}));
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  // The new conversation is at once the active one. Its id is kept because later answers must name
  // it even where the call does not send it, as with goal_action and plan_get.
  const std::string session = created["ok"]["activeId"];
  // Two things are tested by this name: the blanks at its ends are trimmed and the run of three
  // inside becomes one, so "  Side   projects " is stored as "Side projects".
  auto folder = island->call("chat_folder_create", args({{"name", "  Side   projects "}}));
  ASSERT_TRUE(folder.contains("ok")) << folder.dump();
  ASSERT_EQ(folder["ok"]["folders"].size(), 1u);
  EXPECT_EQ(folder["ok"]["folders"][0]["name"], "Side projects");
  const std::string folder_id = folder["ok"]["folders"][0]["id"];
  // The title is sent with a blank on each side; the answer here is checked for success alone, and
  // the trimmed "Plans" is checked in the listing below.
  auto renamed = island->call("chat_conversation_rename", args({{"sessionId", session}, {"title", " Plans "}}));
  ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
  auto moved = island->call("chat_conversation_move", args({{"sessionId", session}, {"folder", folder_id}}));
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  // The listing read afresh keeps the edits, keys in their order on the wire.
  auto listing = island->call_ordered("chat_conversations", args({}));
  ASSERT_TRUE(listing.contains("ok")) << listing.dump();
  const auto& row = listing["ok"]["sessions"][0];
  // Both sides are compared as text, so a change in the order of the keys fails as well as a
  // change in a value. updatedAt depends on the clock and is copied from the row itself, which
  // leaves its place among the keys as the thing checked. The preview is null because no message
  // has been sent yet.
  EXPECT_EQ(dump_json(row), dump_json(OrderedJson{{"id", session},
                                                  {"title", "Plans"},
                                                  {"updatedAt", row["updatedAt"]},
                                                  {"archived", false},
                                                  {"active", true},
                                                  {"preview", nullptr},
                                                  {"folder", folder_id}}));

  // One call that must fail: the window it is sent from, the command with its arguments, and the
  // exact error text expected back.
  struct Refusal {
    std::string window, command;
    Json args;
    std::string error;
  };
  // The first entry builds its arguments by hand, since it needs a provider other than the one
  // `args` sends. The two chat_react entries send identical arguments from different windows and
  // expect different errors: from settings the window is refused before the unknown message "x"
  // matters, while from island the message is what fails. An objective of two blanks counts as no
  // objective.
  const std::vector<Refusal> refusals = {
      {"island", "chat_conversations", {{"companionId", kCompanion}, {"provider", "anthropic"}},
       "The companion's provider changed. Refresh the chat."},
      {"island", "chat_folder_delete", args({{"folderId", "missing"}}), "Folder not found."},
      // An empty id names no conversation, for each command that takes one.
      {"island", "chat_conversation_select", args({{"sessionId", ""}}), "Conversation not found."},
      {"island", "chat_conversation_archive", args({{"sessionId", ""}}), "Conversation not found."},
      {"island", "chat_conversation_delete", args({{"sessionId", ""}}), "Conversation not found."},
      {"island", "chat_conversation_rename", args({{"sessionId", ""}, {"title", "Plans"}}), "Conversation not found."},
      {"island", "chat_conversation_move", args({{"sessionId", ""}, {"folder", nullptr}}), "Conversation not found."},
      {"settings", "chat_react", args({{"sessionId", session}, {"messageId", "x"}, {"reaction", "👍"}}),
       "Only chat windows can react to messages."},
      {"island", "chat_react", args({{"sessionId", session}, {"messageId", "x"}, {"reaction", "👍"}}),
       "This message is no longer available."},
      {"transcript", "coding_process_list", args({}), "Only Chat can inspect coding processes."},
      {"island", "coding_process_status", args({{"processId", "p1"}, {"offset", 0}}), "Unknown process ID."},
      {"island", "goal_action", args({{"action", "start"}, {"objective", "  "}, {"verification", nullptr}}),
       "Describe the goal after /goal."},
  };
  for (const auto& r : refusals) {
    // A window name other than "settings" or "transcript" falls through to island, so a new entry
    // for a fourth window needs its own client and a branch here.
    auto& client = r.window == "settings" ? *settings : r.window == "transcript" ? *transcript : *island;
    EXPECT_EQ(error_of(client.call(r.command, r.args)), r.error) << r.command << " from " << r.window;
  }

  // No conversation id is sent, yet the answer must carry `session`: the goal attaches to the
  // active conversation. The null verification comes back as an empty string, and a new goal
  // starts active with 0 of 20 steps taken.
  auto goal = island->call_ordered("goal_action", args({{"action", "start"}, {"objective", "Ship it"}, {"verification", nullptr}}));
  ASSERT_TRUE(goal.contains("ok")) << goal.dump();
  EXPECT_EQ(dump_json(goal["ok"]), R"({"conversationId":")" + session +
                                       R"(","objective":"Ship it","verification":"","status":"active","note":"","steps":0,"maxSteps":20})");
  EXPECT_EQ(island->call("goal_get", args({}))["ok"]["objective"], "Ship it");
  // A conversation without a plan answers with its own id and an empty item list, not with an
  // error. The same holds for the empty history and for a thread with a peer that does not exist.
  EXPECT_EQ(island->call("plan_get", args({}))["ok"], (Json{{"conversationId", session}, {"items", Json::array()}}));
  EXPECT_EQ(island->call("chat_history", args({}))["ok"], Json::array());
  EXPECT_EQ(island->call("companion_peer_thread", {{"companionId", kCompanion}, {"peerId", "nobody"}})["ok"],
            Json::array());
  // No GIF key has been stored yet, so both windows are told no. This is the baseline for the same
  // two probes after secret_set at the end of the test.
  EXPECT_EQ(transcript->call("gif_available")["ok"], false);
  EXPECT_EQ(island->call("gif_available")["ok"], false);
  EXPECT_EQ(island->call("places_available")["ok"], true);

  auto providers = island->call_ordered("chat_providers");
  ASSERT_TRUE(providers.contains("ok")) << providers.dump();
  const auto& list = providers["ok"];
  // The entries are addressed from the end of the list, so more providers may be added in front
  // without touching this test. The size is checked first because it is unsigned: with 5 entries,
  // size() - 6 would wrap round to a huge index.
  ASSERT_GE(list.size(), 6u);
  // Of the last six entries, "custom" is the first, "moa" the second and "gemini-cli" the last.
  // With 10 providers those are indexes 4, 5 and 9.
  const auto custom = list[list.size() - 6];
  EXPECT_EQ(custom["id"], "custom");
  EXPECT_EQ(custom["isCustom"], true);
  EXPECT_EQ(list[list.size() - 5]["id"], "moa");
  EXPECT_EQ(list[list.size() - 5]["unavailable"], "Create a council in Settings → Council");
  EXPECT_EQ(list.back()["id"], "gemini-cli");
  // The keys are collected in the order they arrived, which works because the answer was read with
  // call_ordered; the comparison then fixes both the set of keys and their order.
  std::vector<std::string> keys;
  for (auto it = custom.begin(); it != custom.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "dialect", "baseUrl", "defaultModel", "envVar", "accent",
                                            "keyless", "unavailable", "keyPresent", "isCustom", "oauth"}));
  // A stored GIF key turns the probe on for the chat windows only.
  ASSERT_TRUE(settings->call("secret_set", {{"key", "gif-giphy"}, {"value", "k"}}).contains("ok"));
  // The probe changes within the same run of the program: the key stored a moment ago counts
  // without a restart.
  EXPECT_EQ(island->call("gif_available")["ok"], true);
  EXPECT_EQ(transcript->call("gif_available")["ok"], false);
  EXPECT_EQ(program.stop(), 0);
}

// Seeds an exchange that is still marked running, then starts the program twice on the same home.
// The first start has to bring the two turns into the conversation and close the exchange; the
// second has to find that done and add nothing, so a restore that ran on each start would show 4
// messages instead of 2.
TEST(ConversationEndToEnd, ARestartAfterAnInterruptedExchangeRestoresItsTurnsOnce) {
  Home home;
  const auto seeded = test::seed_companion(home, {.model = std::nullopt});
  ASSERT_TRUE(seeded);
  const std::string name = seeded->name;
  {
    // The stores opened inside the test find their files through these variables, so they are
    // pointed at the test home, where the program will look too. The block ends before the program
    // starts, so the test's own database handle is gone by then.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto db = companions::CompanionsStore().lend();
    ASSERT_TRUE(db.ok());
    // Stored before the exchange's conversation was recorded, and cut off while running.
    ASSERT_TRUE(db->exec("INSERT INTO exchanges(id,origin_id,target_id,origin_provider,prompt,status,created_at) "
                         "VALUES ('ex1','quon','nova','custom','ask','running',1000);"
                         "INSERT INTO exchange_turns(exchange_id,step,speaker_id,text) VALUES "
                         "('ex1',0,'quon','Nova, what do you think?'),('ex1',1,'nova','I agree.');")
                    .ok());
  }
  for (int start = 0; start < 2; ++start) {
    Program program(home);
    auto island = program.connect("island");
    ASSERT_TRUE(island);
    // The history is asked for straight after connecting, with no waiting or retry, so the
    // restored turns must already be there when the first request is answered.
    auto history = island->call("chat_history", args({}));
    ASSERT_TRUE(history.contains("ok")) << history.dump();
    ASSERT_EQ(history["ok"].size(), 2u) << "start " << start << ": " << history.dump();
    EXPECT_EQ(history["ok"][0]["content"], "Nova, what do you think?");
    EXPECT_EQ(history["ok"][0]["exchange"]["speakerName"], name);
    // Turn 0 is matched by its text and speaker name and turn 1 by its exchange id and step, which
    // together pin the order of the two turns.
    EXPECT_EQ(history["ok"][1]["exchange"]["id"], "ex1");
    EXPECT_EQ(history["ok"][1]["exchange"]["step"], 1);
    EXPECT_EQ(program.stop(), 0);
  }
  // The databases are read after both runs have stopped, and read-only, so looking at the result
  // cannot change it.
  auto memory = Db::open(home.memory_db(), DbOptions{.read_only = true});
  ASSERT_TRUE(memory.ok());
  auto rows = memory->prepare("SELECT COUNT(*) FROM messages WHERE provider='quon:conversation'");
  ASSERT_TRUE(rows.ok() && *rows->step());
  // Counts the stored rows themselves, 2 after two starts, so a doubled restore that the history
  // merely hid would still be caught.
  EXPECT_EQ(rows->int64(0), 2);
  auto companions_db = Db::open(home.data() / "Quonvelli" / "companions.db", DbOptions{.read_only = true});
  ASSERT_TRUE(companions_db.ok());
  auto st = companions_db->prepare("SELECT status, origin_session_id IS NOT NULL FROM exchanges WHERE id='ex1'");
  ASSERT_TRUE(st.ok() && *st->step());
  // The seeded row said 'running' and gave no origin_session_id. After the restart it must read
  // "interrupted" and have a session recorded, which is what ties the restored turns to a
  // conversation.
  EXPECT_EQ(st->text(0), "interrupted");
  EXPECT_EQ(st->int64(1), 1);
}

// The companions' own conversation is read from the stored history at start: after a
// restart it shows what they said before, though no turn used their threads since.
TEST(ConversationEndToEnd, TheCompanionsConversationShowsAfterARestart) {
  Home home;
  const auto seeded = test::seed_companion(home, {.model = std::nullopt});
  ASSERT_TRUE(seeded);
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto store = memory::open_chat_store();
    ASSERT_TRUE(store.ok()) << store.error().message;
    // Four rows in quon's thread with nova. In such a thread the "user" lines are the peer's and
    // the "assistant" lines are quon's own. Row 2 has blanks round its text that must be trimmed,
    // row 3 has a tool call but no text, and row 4 is not JSON; the last two are left out without
    // failing the call.
    for (const auto& [seq, message] : std::vector<std::pair<int, std::string>>{
             {1, R"({"role":"user","content":"Hi Quon, how is the plan?","quonvelli_at":1000})"},
             {2, R"({"role":"assistant","content":"  It is on track.  ","quonvelli_at":2000})"},
             {3, R"({"role":"assistant","content":"","tool_calls":[{"id":"c"}]})"},
             {4, "{not json"}})
      ASSERT_TRUE(
          store->run("INSERT INTO messages(provider,seq,message) VALUES ('quon:conversation#peer:nova',?1,?2)", seq, message)
              .ok());
  }
  Program program(home);
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const OrderedJson thread = island->call_ordered("companion_peer_thread", {{"companionId", "quon"}, {"peerId", "nova"}});
  ASSERT_TRUE(thread.contains("ok")) << thread.dump();
  // Two entries remain of the four rows, each with its time taken from quonvelli_at. The expected
  // name for nova is its bare id, while quon gets the name it was seeded with.
  EXPECT_EQ(dump_json(thread["ok"]),
            R"([{"speakerId":"nova","speakerName":"nova","content":"Hi Quon, how is the plan?","at":1000},)"
            R"({"speakerId":"quon","speakerName":")" + seeded->name + R"(","content":"It is on track.","at":2000}])");
  EXPECT_EQ(program.stop(), 0);
}

// A stored card as the chat store holds it, with `members` spliced in before its `at`.
std::string stored_card(std::string_view id, std::string_view connector, std::string_view uri,
                        std::string_view digest, std::string_view members = "") {
  // Doubled braces are literal ones in a format string; the five single pairs take the arguments
  // in order. `members` lands right after the toolResult object, so it must bring its own leading
  // comma, as in ,"connector":"mcp:other". The arguments go in unescaped and must already be fit
  // for a JSON string. The card is built as text because a JSON object could not hold the same
  // member twice.
  return fmt::format(
      R"({{"id":"{}","companionId":"quon","connector":"{}","serverName":"clock","toolName":"get-time",)"
      R"("resourceUri":"{}","documentSha256":"{}","csp":{{"connectDomains":["api.clock.test"]}},)"
      R"("permissions":{{"camera":true}},"prefersBorder":false,"toolInput":{{"zone":"UTC","format":"iso"}},)"
      R"("toolResult":{{"time":"12:00"}}{},"at":17}})",
      id, connector, uri, digest, members);
}

// Swaps the first occurrence of `from`. It must occur in the text: otherwise find gives npos and
// replace throws std::out_of_range, so a change to the layout of stored_card that breaks a case
// here stops the test rather than passing unnoticed.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The history shows the cards of a stored reply that read, and leaves out, silently, each one
// whose connection id, resource address or digest fails its check, that names a member
// twice or that lacks one; a reply with no text and no card left is not shown.
TEST(ConversationEndToEnd, TheHistoryShowsOnlyTheStoredCardsThatPassTheirChecks) {
  Home home;
  ASSERT_TRUE(test::seed_companion(home, {.model = std::nullopt}));
  const std::string digest(64, 'a');
  struct Card {
    const char* why;
    std::string text;
    bool shown;
  };
  // Each card that must be hidden differs from the passing one in a single respect, so a failure
  // points at one check. Case matters differently by field: an api connection of 32 capital F's
  // passes, while a digest of 64 capital A's does not.
  const std::vector<Card> cards = {
      {"a card that passes", stored_card("good", "mcp:clock", "ui://clock/app", digest), true},
      {"an api connection in capitals", stored_card("api", "api:" + std::string(32, 'F'), "ui://clock/app", digest), true},
      {"a connection id of no form", stored_card("connector", "clock", "ui://clock/app", digest), false},
      {"an empty mcp connection id", stored_card("mcp-empty", "mcp:", "ui://clock/app", digest), false},
      {"an address that is only the scheme", stored_card("bare-uri", "mcp:clock", "ui://", digest), false},
      {"an address on the web", stored_card("web-uri", "mcp:clock", "https://clock.test/app", digest), false},
      {"an address with a space", stored_card("spaced-uri", "mcp:clock", "ui://clock/my app", digest), false},
      {"a digest in capitals", stored_card("upper", "mcp:clock", "ui://clock/app", std::string(64, 'A')), false},
      {"a digest too short", stored_card("short", "mcp:clock", "ui://clock/app", "ab"), false},
      {"a member named twice", stored_card("twice", "mcp:clock", "ui://clock/app", digest, R"(,"connector":"mcp:other")"), false},
      {"a domain list named twice",
       replaced(stored_card("csp-twice", "mcp:clock", "ui://clock/app", digest), R"("connectDomains":[)",
                R"("connectDomains":[],"connectDomains":[)"),
       false},
      {"no tool input", replaced(stored_card("no-input", "mcp:clock", "ui://clock/app", digest),
                                 R"("toolInput":{"zone":"UTC","format":"iso"},)", ""),
       false},
  };
  // Joins all the cards into one array body, good and bad side by side, so the test also shows
  // that a bad card does not take its neighbours with it.
  std::string list;
  for (const auto& card : cards) list += (list.empty() ? "" : ",") + card.text;
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto store = memory::open_chat_store();
    ASSERT_TRUE(store.ok()) << store.error().message;
    const std::string only_bad = stored_card("alone", "mcp:clock", "ui://clock/app", "ab");
    // Both replies have empty content, so their cards alone decide whether they show. Reply 2
    // keeps two of its cards and appears; reply 4 has a single card with a two-character digest
    // and disappears. That leaves 3 entries from 4 rows.
    for (const auto& [seq, message] : std::vector<std::pair<int, std::string>>{
             {1, R"({"role":"user","content":"what time is it"})"},
             {2, R"({"role":"assistant","content":"","quonvelli_run_id":"r1","quonvelli_mcp_apps":[)" + list + "]}"},
             {3, R"({"role":"user","content":"and now"})"},
             {4, R"({"role":"assistant","content":"","quonvelli_run_id":"r2","quonvelli_mcp_apps":[)" + only_bad + "]}"}})
      ASSERT_TRUE(store->run("INSERT INTO messages(provider,seq,message) VALUES ('quon:conversation',?1,?2)", seq, message).ok());
  }

  Program program(home);
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const OrderedJson history = island->call_ordered("chat_history", args({}));
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  ASSERT_EQ(history["ok"].size(), 3u) << "the reply whose only card fails shows nothing: " << history.dump();
  const OrderedJson& reply = history["ok"][1];
  std::vector<std::string> shown, expected;
  // The default empty array makes a reply without any cards compare as an empty list, so the
  // failure prints the reply instead of stopping on a missing member.
  for (const auto& card : reply.value("mcpApps", OrderedJson::array())) shown.push_back(card.value("id", ""));
  for (const auto& card : cards)
    if (card.shown) expected.push_back(Json::parse(card.text)["id"]);
  EXPECT_EQ(shown, expected) << reply.dump();
  // A shown card has every domain list and permission, its input and result in their order.
  ASSERT_FALSE(shown.empty());
  // The stored card gave just connectDomains and camera; the other three domain lists come back as
  // [] and the other three permissions as false. "zone" stays before "format", which is not
  // alphabetical order, so the tool input must pass through without its keys being sorted.
  EXPECT_EQ(dump_json(reply["mcpApps"][0]),
            R"({"id":"good","companionId":"quon","connector":"mcp:clock","serverName":"clock","toolName":"get-time",)"
            R"("resourceUri":"ui://clock/app","documentSha256":")" + digest +
                R"(","csp":{"connectDomains":["api.clock.test"],"resourceDomains":[],"frameDomains":[],)"
                R"("baseUriDomains":[]},"permissions":{"camera":true,"microphone":false,"geolocation":false,)"
                R"("clipboardWrite":false},"prefersBorder":false,"toolInput":{"zone":"UTC","format":"iso"},)"
                R"("toolResult":{"time":"12:00"},"at":17})");
  EXPECT_EQ(history["ok"][2]["content"], "and now");
  EXPECT_EQ(program.stop(), 0);
}

// A stored message that no longer reads is never dropped: the conversation actions that would
// move the thread's rows, and the listing that reads them, refuse with the reader's complaint,
// and every row stays where it was, before and after a restart.
TEST(ConversationEndToEnd, AStoredMessageThatDoesNotReadStopsTheSwitchRatherThanBeingLost) {
  Home home;
  ASSERT_TRUE(test::seed_companion(home, {.model = std::nullopt}));
  // The unreadable row stands between two good ones, so neither stopping at it nor skipping it
  // would leave the same rows. The table is kept as plain text to be compared with what is stored
  // afterwards.
  const std::vector<std::pair<int, std::string>> rows = {
      {1, R"({"role":"user","content":"Keep the plan for Lisbon"})"},
      {2, "{not json"},
      {3, R"({"role":"assistant","content":"Kept."})"}};
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto store = memory::open_chat_store();
    ASSERT_TRUE(store.ok()) << store.error().message;
    // The two conversations keep their messages in different places: c1 is the active one, with
    // '[]' here and its lines in the `messages` table, while c2 carries its line in its own row.
    // Switching to c2 would therefore mean moving c1's lines out of `messages`.
    ASSERT_TRUE(store->run("INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,messages) VALUES "
                           "('c1','quon:conversation','Lisbon',1,1,0,'[]'),"
                           "('c2','quon:conversation','Porto',2,2,0,'[{\"role\":\"user\",\"content\":\"Porto\"}]')")
                    .ok());
    ASSERT_TRUE(store->run("INSERT INTO conversation_active(provider,session_id) VALUES ('quon:conversation','c1')").ok());
    for (const auto& [seq, message] : rows)
      ASSERT_TRUE(store->run("INSERT INTO messages(provider,seq,message) VALUES ('quon:conversation',?1,?2)", seq, message).ok());
  }
  // Opens a fresh read-only connection on each call and so sees what is on disk, also while the
  // program is running. If opening, preparing or stepping fails, the list comes back short or
  // empty, which then fails the comparison with the three seeded rows.
  auto stored_rows = [&home] {
    std::vector<std::pair<int, std::string>> out;
    auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
    if (!db) return out;
    auto st = db->prepare("SELECT seq,message FROM messages WHERE provider='quon:conversation' ORDER BY seq");
    if (!st) return out;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      out.emplace_back(static_cast<int>(st->int64(0)), st->text(1));
    }
    return out;
  };

  // The second round shows that neither the refused actions nor the stop and start between them
  // changed the stored rows: the same four refusals and the same three rows are expected again.
  for (int start = 0; start < 2; ++start) {
    Program program(home);
    auto island = program.connect("island");
    ASSERT_TRUE(island);
    struct Action {
      const char* command;
      Json extra;
    };
    // The listing, a new conversation, a switch to c2 and archiving the active c1 all depend on
    // reading the active thread, so each must refuse. An empty object adds nothing to the common
    // arguments.
    const std::vector<Action> actions = {{"chat_conversations", Json::object()},
                                         {"chat_conversation_new", Json::object()},
                                         {"chat_conversation_select", {{"sessionId", "c2"}}},
                                         {"chat_conversation_archive", {{"sessionId", "c1"}}}};
    for (const auto& action : actions) {
      Json a = args({});
      a.update(action.extra);
      const Json answer = island->call(action.command, a);
      // Looks for a part of the message, so the rest of the reader's complaint may change. An
      // answer that succeeded would come through error_of as "(no error) ..." and fail here with
      // the answer printed.
      EXPECT_NE(error_of(answer).find("a stored chat message"), std::string::npos) << action.command << ": " << answer.dump();
    }
    EXPECT_EQ(stored_rows(), rows) << "after start " << start;
    EXPECT_EQ(program.stop(), 0);
  }
}

// A reaction lands only on a message the history shows. A tool result, a goal's own prompt and
// a first line folded into its run's reply keep their ids in the stored rows, but the person
// never sees them: reacting to one is refused and leaves its row as it was.
TEST(ConversationEndToEnd, AReactionLandsOnlyOnAMessageTheHistoryShows) {
  Home home;
  ASSERT_TRUE(test::seed_companion(home, {.model = std::nullopt}));
  // The links between the rows decide what is hidden. k1 is an early line marked as coming after
  // q1, the mark that u1 carries, and it shares run r1 with the final reply a1, so the two show as
  // one entry under a1's id. t1 is hidden by its tool role and g1 by its goal mark.
  const std::vector<std::string> rows = {
      R"({"role":"user","content":"When is the train?","quonvelli_message_id":"u1","quonvelli_line_for":"q1"})",
      R"({"role":"assistant","content":"Looking it up.","quonvelli_ack":true,"quonvelli_ack_after":"q1",)"
      R"("quonvelli_run_id":"r1","quonvelli_message_id":"k1"})",
      R"({"role":"tool","tool_call_id":"c1","content":"{\"departs\":\"9:10\"}","quonvelli_message_id":"t1"})",
      R"({"role":"user","content":"Keep working on the goal.","quonvelli_goal_internal":true,"quonvelli_message_id":"g1"})",
      R"({"role":"assistant","content":"The train leaves at 9:10.","quonvelli_run_id":"r1","quonvelli_message_id":"a1"})"};
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto store = memory::open_chat_store();
    ASSERT_TRUE(store.ok()) << store.error().message;
    ASSERT_TRUE(store->run("INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,messages) VALUES "
                           "('c1','quon:conversation','Trains',1,1,0,'[]')")
                    .ok());
    ASSERT_TRUE(store->run("INSERT INTO conversation_active(provider,session_id) VALUES ('quon:conversation','c1')").ok());
    // seq starts at 1 while the vector starts at 0, so rows[i] is stored under i + 1 and reading
    // back in order of seq gives the vector's order again.
    for (std::size_t i = 0; i < rows.size(); ++i)
      ASSERT_TRUE(store->run("INSERT INTO messages(provider,seq,message) VALUES ('quon:conversation',?1,?2)",
                             static_cast<std::int64_t>(i + 1), rows[i])
                      .ok());
  }

  Program program(home);
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  struct Case {
    const char* why;
    const char* id;
    bool lands;
  };
  // Each id exists in the stored rows, so a refusal here cannot come from an unknown id; it has to
  // come from the message not being shown.
  const Case cases[] = {
      {"the person's question", "u1", true},
      {"the reply", "a1", true},
      {"a first line folded into the reply", "k1", false},
      {"a tool result", "t1", false},
      {"a goal's own prompt", "g1", false},
  };
  for (const auto& c : cases) {
    auto answer = island->call("chat_react", args({{"sessionId", "c1"}, {"messageId", c.id}, {"reaction", "👍"}}));
    if (c.lands)
      EXPECT_TRUE(answer.contains("ok")) << c.why << ": " << answer.dump();
    else
      EXPECT_EQ(error_of(answer), "This message is no longer available.") << c.why;
  }

  auto history = island->call("chat_history", args({}));
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  // The whole history is compared as pairs of id and reaction, which proves two things at once:
  // both reactions landed, and the three hidden rows are not listed under their own ids.
  std::vector<std::pair<std::string, Json>> shown;
  for (const auto& entry : history["ok"]) shown.emplace_back(entry["messageId"], entry["reaction"]);
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, Json>>{{"u1", "👍"}, {"a1", "👍"}})) << history.dump();
  EXPECT_EQ(program.stop(), 0);

  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  ASSERT_TRUE(db.ok());
  auto st = db->prepare("SELECT message FROM messages WHERE provider='quon:conversation' ORDER BY seq");
  ASSERT_TRUE(st.ok());
  std::vector<std::string> stored;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    stored.push_back(st->text(0));
  }
  // The count is checked first, both to show that no row was added or removed and to keep the
  // indexes below within range.
  ASSERT_EQ(stored.size(), rows.size());
  // Indexes 1, 2 and 3 are k1, t1 and g1, compared character for character. Rows 0 and 4 are left
  // out because they took a reaction.
  for (std::size_t i : {1u, 2u, 3u}) EXPECT_EQ(stored[i], rows[i]) << "a hidden row is left as it was";
}

// A stored reply's GIF and cited sources show only when they read as their records do: a GIF
// as an object or an array of its values, whose title is a text and whose sizes are plain
// integers, and which gives none of its fields twice; sources none of which gives a field
// twice (one such source leaves the list empty). A key the records do not know may repeat.
TEST(ConversationEndToEnd, AStoredGifAndSourcesShowOnlyWhenTheyReadAsTheirRecords) {
  Home home;
  ASSERT_TRUE(test::seed_companion(home, {.model = std::nullopt}));
  const std::string url = "https://media.giphy.com/media/wave/giphy.gif";
  const std::string shown_gif = R"({"url":")" + url + R"(","title":"Wave","width":200,"height":100})";
  struct Case {
    const char* why;
    std::string gif;                  // the stored value of "quonvelli_gif", spliced in as it stands
    std::optional<std::string> shown;  // the entry's "gif", or none
  };
  // The array form is read by position as url, title, width, height, so three values leave the
  // height at 0 and a fifth is too many. In the case of the url given twice, both addresses are
  // well formed, so a reader that simply kept the first or the last would wrongly show a GIF. An
  // unknown key is dropped from what is shown.
  const std::vector<Case> gifs = {
      {"an object", shown_gif, shown_gif},
      {"an array of its values", R"([")" + url + R"(","Wave",200])",
       R"({"url":")" + url + R"(","title":"Wave","width":200,"height":0})"},
      {"a width written with a fraction", R"({"url":")" + url + R"(","title":"Wave","width":200.0})", std::nullopt},
      {"a null title", R"({"url":")" + url + R"(","title":null})", std::nullopt},
      {"an array of five values", R"([")" + url + R"(","Wave",200,100,1])", std::nullopt},
      {"its url given twice", R"({"url":"https://media.giphy.com/media/other/giphy.gif","url":")" + url + R"("})",
       std::nullopt},
      {"an unknown key given twice", R"({"url":")" + url + R"(","title":"Wave","width":200,"height":100,"x":1,"x":2})",
       shown_gif},
  };
  const std::string source_a = R"({"title":"Timetable","url":"https://trains.test/a","snippet":"9:10"})";
  const std::string source_b = R"({"title":"Platform","url":"https://trains.test/b","snippet":"4"})";
  struct Sources {
    const char* why;
    std::string stored;
    std::string shown;
  };
  // A source that gives its url twice empties the whole list, including the good one beside it. A
  // repeated unknown key does no harm: both sources show, without the "x".
  const std::vector<Sources> sources = {
      {"two that read", "[" + source_a + "," + source_b + "]", "[" + source_a + "," + source_b + "]"},
      {"one giving its url twice",
       "[" + source_a + R"(,{"title":"Platform","url":"https://trains.test/c","url":"https://trains.test/b","snippet":"4"}])",
       "[]"},
      {"one giving an unknown key twice",
       "[" + source_a + R"(,{"title":"Platform","url":"https://trains.test/b","snippet":"4","x":1,"x":2}])",
       "[" + source_a + "," + source_b + "]"},
  };
  // The question comes first, then one reply for each GIF case and one for each sources case. With
  // 7 and 3 cases that makes 11 rows, and the index arithmetic below relies on this order.
  std::vector<std::string> rows = {R"({"role":"user","content":"Wave at me and cite the train times"})"};
  // The stored value goes in as raw JSON, without quotes round it, so that duplicate keys and
  // 200.0 reach the store exactly as written. The number in the content ties each reply to its
  // case.
  for (std::size_t i = 0; i < gifs.size(); ++i)
    rows.push_back(fmt::format(R"({{"role":"assistant","content":"gif {}","quonvelli_gif":{}}})", i, gifs[i].gif));
  for (std::size_t i = 0; i < sources.size(); ++i)
    rows.push_back(
        fmt::format(R"({{"role":"assistant","content":"sources {}","quonvelli_sources":{}}})", i, sources[i].stored));
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto store = memory::open_chat_store();
    ASSERT_TRUE(store.ok()) << store.error().message;
    for (std::size_t i = 0; i < rows.size(); ++i)
      ASSERT_TRUE(store->run("INSERT INTO messages(provider,seq,message) VALUES ('quon:conversation',?1,?2)",
                             static_cast<std::int64_t>(i + 1), rows[i])
                      .ok());
  }

  Program program(home);
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const OrderedJson history = island->call_ordered("chat_history", args({}));
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  // A reply whose GIF or sources are rejected still has its text, so all the rows must show.
  // Without this check a dropped reply would shift the entries after it.
  ASSERT_EQ(history["ok"].size(), rows.size()) << history.dump();
  for (std::size_t i = 0; i < gifs.size(); ++i) {
    const OrderedJson& entry = history["ok"][1 + i];
    ASSERT_EQ(entry["content"], fmt::format("gif {}", i));
    // A rejected GIF leaves no "gif" member at all, and a missing one where a GIF is expected
    // compares as "(none)", so the mismatch is reported with its case.
    if (gifs[i].shown)
      EXPECT_EQ(entry.contains("gif") ? dump_json(entry["gif"]) : "(none)", *gifs[i].shown) << gifs[i].why;
    else
      EXPECT_FALSE(entry.contains("gif")) << gifs[i].why << ": " << entry.dump();
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Skips the question and the GIF replies: with 7 GIF cases the first sources reply is entry 8.
    // Unlike the GIF, a rejected sources list is still present, as an empty array.
    const OrderedJson& entry = history["ok"][1 + gifs.size() + i];
    ASSERT_EQ(entry["content"], fmt::format("sources {}", i));
    EXPECT_EQ(dump_json(entry["sources"]), sources[i].shown) << sources[i].why;
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
