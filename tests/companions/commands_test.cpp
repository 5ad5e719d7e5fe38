// The companion commands through the command registry and dispatcher, as a window calls them.
#include <gtest/gtest.h>

#include <mutex>

#include "app/companions/commands.h"
#include "app/companions/companion_json.h"
#include "app/ipc/commands.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::companions {
namespace {

using test::RecordingSink;

// Goes through companion_to_json_text, so the tests send the same shape the app writes. An empty
// id asks for a new companion; a filled one names an existing companion. The expression, skin and
// theme deliberately differ from what a new companion ends up with, which the save test relies on.
Json record_json(const std::string& id, const std::string& name) {
  Companion c;
  c.id = id;
  c.name = name;
  c.color = "#A0B0C0";
  c.expression = "wink";
  c.skin = "ink";
  c.theme = "ember";
  c.provider = "openai";
  c.model = "gpt-5.5";
  c.mcp_tools = true;
  c.tags = {"work"};
  return Json::parse(companion_to_json_text(c));
}

// Every test gets its own directories, state, registry and sink. Member order matters: dirs comes
// first, so it is built before the state and destroyed after it, and the context holds plain
// pointers to states and sink, which must live as long as it does.
class CompanionCommands : public ::testing::Test {
 protected:
  CompanionCommands() {
    // The test keeps its own pointer to the managed state, so setting turns or after_delete on it
    // changes what the dispatched commands see.
    state = std::make_shared<CompanionsState>();
    EXPECT_TRUE(states.manage(state).ok());
    register_commands(registry);
    EXPECT_TRUE(registry.status().ok());
    context = ipc::DispatchContext{&states, &sink, nullptr};
  }

  // Sends one command as the given window and hands back its answer. The callback writes to a
  // local variable by reference, so the answer has to arrive before this method returns; that
  // holds because the companion commands are registered as sync.
  ipc::Answer call(const std::string& window, const std::string& command, Json args = Json::object()) {
    std::optional<ipc::Answer> answer;
    ipc::Responder::Deliver deliver = [&](ipc::Answer r) { answer.emplace(std::move(r)); };
    ipc::Invocation inv{command, std::move(args), {}, window, ipc::Responder(std::move(deliver))};
    EXPECT_TRUE(ipc::dispatch(registry, std::move(inv), context));
    EXPECT_TRUE(answer.has_value()) << command;
    // Without an answer the test has already failed above; the made-up error keeps the caller from
    // reading an empty optional.
    return answer ? std::move(*answer) : ipc::Answer(fail("no answer"));
  }

  // Counts only events with a null payload, so an announcement that carried data would be missed
  // here and fail the expected count.
  std::size_t changed_events() {
    std::lock_guard lock(sink.mu);
    std::size_t n = 0;
    for (const auto& [name, payload] : sink.events) n += (name == "companions-changed" && payload.is_null());
    return n;
  }

  // The built-in quon is included, so a fresh store counts 1.
  std::size_t companion_count() { return list_companions(state->store, CompanionSettings{})->size(); }

  test::TempAppDirs dirs;
  ipc::StateRegistry states;
  std::shared_ptr<CompanionsState> state;
  ipc::CommandRegistry registry;
  RecordingSink sink;
  ipc::DispatchContext context;
  // A chat turn runs all along.
  struct BusyTurns final : RunningTurns {
    // Has no effect until a test points state->turns at busy_turns.
    bool any_turn_running() const override { return true; }
  } busy_turns;
};

// The size check makes an additional command fail here until it is listed, and the keys are
// compared in order.
TEST_F(CompanionCommands, RegisteredNamesKindsAndArgumentKeys) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"companion_list", {}},
      {"companion_save", {"companion"}},
      {"companion_set_avatar", {"companionId", "avatar"}},
      {"companion_delete", {"companionId"}},
  };
  EXPECT_EQ(registry.size(), expected.size());
  for (const auto& [name, keys] : expected) {
    auto entry = registry.find(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->kind, ipc::CommandKind::sync) << name;
    EXPECT_EQ(entry->keys, keys) << name;
  }
}

// The transcript window may list companions although the save, picture and delete commands refuse
// it.
TEST_F(CompanionCommands, ListAnswersEveryWindowWithQuonFirst) {
  for (const char* window : {"island", "transcript", "secure-login"}) {
    auto r = call(window, "companion_list");
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->is_array());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["id"], "quon");
    // Pins the number of fields in a record, so adding or dropping one must be a deliberate change
    // here.
    EXPECT_EQ((*r)[0].size(), 20u);
  }
  EXPECT_EQ(changed_events(), 0u);
}

// Compares the dumped text, since looking fields up by key would not reveal their order. It calls
// companion_list directly, without the dispatcher.
TEST_F(CompanionCommands, ListKeepsTheRecordKeyOrder) {
  auto list = companion_list(*state);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(dump_json(*list).starts_with(R"([{"id":"quon","name":"Quon","color":"#C8D2FC","expression":"surprised",)"))
      << dump_json(*list);
}

// The empty id makes each pass create another companion: three saves give three events, and with
// quon the store holds four.
TEST_F(CompanionCommands, SaveFromCompanionWindowsStoresAndAnnounces) {
  for (const char* window : {"island", "workspace", "settings"}) {
    auto r = call(window, "companion_save", Json{{"companion", record_json("", std::string("From ") + window)}});
    ASSERT_TRUE(r.ok()) << window << ": " << r.error().message;
    EXPECT_TRUE((*r)["id"].get<std::string>().starts_with("companion-"));
    // The record was sent with wink, ink and ember; a new companion gets these starting looks
    // instead of the ones sent.
    EXPECT_EQ((*r)["expression"], "surprised");
    EXPECT_EQ((*r)["skin"], "quon");
    EXPECT_EQ((*r)["theme"], "nocturne");
  }
  EXPECT_EQ(changed_events(), 3u);
  EXPECT_EQ(companion_count(), 4u);
}

// The calls fail at different stages: the window, reading the argument, the record's values and
// the lookup of the id. The two counts at the end cover all of them at once.
TEST_F(CompanionCommands, SaveRefusalsChangeNothingAndAnnounceNothing) {
  // The record is valid here, so only the window can be the cause.
  auto other = call("transcript", "companion_save", Json{{"companion", record_json("", "Nope")}});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "Only companion windows and Settings can save a companion.");

  Json nameless = record_json("", "x");
  nameless.erase("name");
  // The argument is read before the window is looked at.
  auto unreadable = call("transcript", "companion_save", Json{{"companion", nameless}});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message,
            ipc::invalid_argument_error("companion_save", "companion", "missing field `name`"));

  // A field of the wrong type is refused while the argument is read, with the offending value
  // quoted in the message.
  Json wrong = record_json("", "x");
  wrong["computerUse"] = "yes";
  auto typed = call("island", "companion_save", Json{{"companion", wrong}});
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().message, ipc::invalid_argument_error("companion_save", "companion",
                                                                 R"(invalid type: string "yes", expected a boolean)"));

  // The call sends an empty argument object, which gives a different error from a companion that
  // is present but unreadable.
  auto missing = call("island", "companion_save");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, ipc::missing_argument_error("companion_save", "companion"));

  // Only the leading # is missing from this colour.
  Json bad_color = record_json("", "x");
  bad_color["color"] = "C8D2FC";
  auto invalid = call("island", "companion_save", Json{{"companion", bad_color}});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message, "Choose a valid companion color.");

  // An id that is filled in but not stored is refused; it does not create a companion under that
  // id.
  auto gone = call("island", "companion_save", Json{{"companion", record_json("companion-gone", "Gone")}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "Companion no longer exists.");

  EXPECT_EQ(companion_count(), 1u);
  EXPECT_EQ(changed_events(), 0u);
}

// The payload /9j/ decodes to the bytes ff d8 ff, which is just enough to pass as a JPEG.
TEST_F(CompanionCommands, SetAvatar) {
  const std::string jpeg = "data:image/jpeg;base64,/9j/";
  auto refused = call("transcript", "companion_set_avatar", Json{{"companionId", "quon"}, {"avatar", jpeg}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Only companion windows and Settings can change a companion's picture.");

  // QQ== is well-formed base64 for the single letter A, so this refusal is about the kind of
  // content and not the encoding.
  auto bad = call("settings", "companion_set_avatar", Json{{"companionId", "quon"}, {"avatar", "data:text/plain;base64,QQ=="}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Choose a PNG, JPEG or WebP picture under 384 KB.");

  // With an allowed window and a valid picture, only the id is left to fail. None of the three
  // refusals so far may announce a change.
  auto unknown = call("settings", "companion_set_avatar", Json{{"companionId", "nobody"}, {"avatar", jpeg}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Companion no longer exists.");
  EXPECT_EQ(changed_events(), 0u);

  auto set = call("island", "companion_set_avatar", Json{{"companionId", "quon"}, {"avatar", jpeg}});
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ((*set)["avatar"], jpeg);
  EXPECT_EQ(changed_events(), 1u);

  // Leaving the avatar out is an error, while the empty string in the next call clears the
  // picture.
  auto no_avatar = call("island", "companion_set_avatar", Json{{"companionId", "quon"}});
  ASSERT_FALSE(no_avatar.ok());
  EXPECT_EQ(no_avatar.error().message, ipc::missing_argument_error("companion_set_avatar", "avatar"));

  auto cleared = call("workspace", "companion_set_avatar", Json{{"companionId", "quon"}, {"avatar", ""}});
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ((*cleared)["avatar"], "");
  // The successful set and the clearing count one each; the call without an avatar added nothing.
  EXPECT_EQ(changed_events(), 2u);
}

// The checks run from the window to the initial companion to the running turn, and each call gets
// past the checks before the one it tests.
TEST_F(CompanionCommands, DeleteRefusalsInOrder) {
  // This call breaks two rules at once, the window and the initial companion, and the window's
  // message must win.
  auto window_first = call("transcript", "companion_delete", Json{{"companionId", "quon"}});
  ASSERT_FALSE(window_first.ok());
  EXPECT_EQ(window_first.error().message, "Only companion windows and Settings can delete a companion.");

  auto initial = call("workspace", "companion_delete", Json{{"companionId", "quon"}});
  ASSERT_FALSE(initial.ok());
  EXPECT_EQ(initial.error().message, "Quon is the initial companion and cannot be deleted.");

  auto saved = call("island", "companion_save", Json{{"companion", record_json("", "Busy")}});
  ASSERT_TRUE(saved.ok());
  // Set only now, because the earlier calls need no running turn and the saved companion must be
  // refused for this reason alone.
  state->turns = &busy_turns;
  auto busy = call("island", "companion_delete", Json{{"companionId", (*saved)["id"]}});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message, "Wait for the current conversation before deleting a companion.");
  // Quon and the saved companion are both still there, and the one event comes from the save.
  EXPECT_EQ(companion_count(), 2u);
  EXPECT_EQ(changed_events(), 1u);
}

// Sets up rows that mention the companion in groups, rooms and exchanges, deletes it through the
// command, then checks which rows went, which stayed and which changed.
TEST_F(CompanionCommands, DeleteRemovesTheCompanionItsMembershipsAndItsExchanges) {
  auto saved = call("island", "companion_save", Json{{"companion", record_json("", "Leaving")}});
  ASSERT_TRUE(saved.ok());
  const std::string id = (*saved)["id"];
  {
    // The block ends the life of db before the delete command works on the same store.
    auto db = state->store.lend();
    ASSERT_TRUE(db.ok());
    // IF NOT EXISTS lets this setup work whether or not the store has already made these tables.
    ASSERT_TRUE(db->exec(R"sql(
      CREATE TABLE IF NOT EXISTS companion_group_members (group_id TEXT NOT NULL, companion_id TEXT NOT NULL,
        role TEXT NOT NULL DEFAULT 'member', sort INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(group_id, companion_id));
      CREATE TABLE IF NOT EXISTS companion_group_messages (id TEXT PRIMARY KEY, group_id TEXT NOT NULL, run_id TEXT,
        step INTEGER NOT NULL, speaker_kind TEXT NOT NULL, speaker_id TEXT, speaker_name TEXT NOT NULL,
        to_kind TEXT NOT NULL, to_id TEXT, reply_to TEXT, kind TEXT NOT NULL, status TEXT NOT NULL,
        text TEXT NOT NULL, evidence TEXT, unblock TEXT, created_at INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS room_members (room_id TEXT NOT NULL, companion_id TEXT NOT NULL);
    )sql").ok());
    // In g1 the leaving companion leads. Amy has sort 1 and zed sort 2, yet zed is inserted first,
    // so a successor picked by insertion order would show up as the wrong lead. In g2 the leaver
    // is a plain member and bob already leads.
    ASSERT_TRUE(db->run("INSERT INTO companion_group_members VALUES ('g1',?1,'lead',0),('g1','zed','member',2),"
                        "('g1','amy','member',1),('g2',?1,'member',0),('g2','bob','lead',1)",
                        id).ok());
    // Quon shares the room, so the delete must remove one row and not the whole room.
    ASSERT_TRUE(db->run("INSERT INTO room_members (room_id, companion_id) VALUES ('r1',?1),('r1','quon')", id).ok());
    // The two exchanges mirror each other: the companion started e1 and is only the target of e2.
    ASSERT_TRUE(db->run("INSERT INTO exchanges (id,origin_id,target_id,origin_provider,prompt,status,created_at) "
                        "VALUES ('e1',?1,'quon','openai','p','done',1),('e2','quon',?1,'openai','p','done',2)",
                        id).ok());
    // One turn of e1 is spoken by quon, which shows that turns go with their exchange and not with
    // their speaker.
    ASSERT_TRUE(db->run("INSERT INTO exchange_turns (exchange_id,step,speaker_id,text) VALUES "
                        "('e1',0,?1,'a'),('e1',1,'quon','b'),('e2',0,'quon','c')",
                        id).ok());
  }
  std::vector<std::string> steps;
  // Two steps are added to check that they run in the order added and receive the deleted id. Each
  // lambda copies name, since the loop variable is gone by the time it runs.
  for (std::string name : {"first ", "second "})
    state->after_delete.push_back(
        [&, name](std::string_view deleted, ipc::EventSink&) { steps.push_back(name + std::string(deleted)); });

  auto r = call("settings", "companion_delete", Json{{"companionId", id}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(steps, (std::vector<std::string>{"first " + id, "second " + id}));
  // One event from the save and one from the delete.
  EXPECT_EQ(changed_events(), 2u);

  auto gone = load_companion(state->store, id, CompanionSettings{});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "Companion no longer exists.");

  auto db = state->store.lend();
  // Collects the first column of every row; stepping gives false once the rows run out.
  auto rows = [&](const std::string& sql) {
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    return out;
  };
  // Amy has taken over the lead of g1, and bob keeps g2 unchanged.
  EXPECT_EQ(rows("SELECT companion_id || ':' || role FROM companion_group_members ORDER BY group_id, companion_id"),
            (std::vector<std::string>{"amy:lead", "zed:member", "bob:lead"}));
  // One notice is written for each group left. Its id is built from the group and companion ids,
  // and its text still uses the companion's name although the companion is deleted.
  EXPECT_EQ(rows("SELECT id || '|' || text || '|' || speaker_name FROM companion_group_messages ORDER BY id"),
            (std::vector<std::string>{"left-g1-" + id + "|Leaving left the group.|Quonvelli",
                                      "left-g2-" + id + "|Leaving left the group.|Quonvelli"}));
  EXPECT_EQ(rows("SELECT companion_id FROM room_members"), (std::vector<std::string>{"quon"}));
  // Only the exchange the companion started is gone; e2 stays although it still names the deleted
  // companion as its target.
  EXPECT_EQ(rows("SELECT id FROM exchanges"), (std::vector<std::string>{"e2"}));
  EXPECT_EQ(rows("SELECT exchange_id FROM exchange_turns"), (std::vector<std::string>{"e2"}));
}

// Forces an error partway through the delete and checks that the changes made before it are
// undone.
TEST_F(CompanionCommands, AFailedDeleteKeepsEverythingAndRunsNoLaterStep) {
  auto saved = call("island", "companion_save", Json{{"companion", record_json("", "Stays")}});
  ASSERT_TRUE(saved.ok());
  const std::string id = (*saved)["id"];
  {
    auto db = state->store.lend();
    ASSERT_TRUE(db.ok());
    // The group step writes first; a room table without the member column then fails.
    ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS companion_group_members (group_id TEXT NOT NULL, companion_id TEXT NOT NULL,"
                         " role TEXT NOT NULL DEFAULT 'member', sort INTEGER NOT NULL DEFAULT 0);"
                         "DROP TABLE room_members; CREATE TABLE room_members (room_id TEXT NOT NULL);")
                    .ok());
    // As the companion is the group's only member, the group step has a row to remove before the
    // room step fails.
    ASSERT_TRUE(db->run("INSERT INTO companion_group_members VALUES ('g1',?1,'lead',0)", id).ok());
    ASSERT_TRUE(db->run("INSERT INTO exchanges (id,origin_id,target_id,origin_provider,prompt,status,created_at) "
                        "VALUES ('e1',?1,'quon','openai','p','done',1)",
                        id).ok());
  }
  bool later_step_ran = false;
  state->after_delete.push_back([&](std::string_view, ipc::EventSink&) { later_step_ran = true; });
  auto r = call("island", "companion_delete", Json{{"companionId", id}});
  ASSERT_FALSE(r.ok());
  // The database's own message reaches the caller; it names the column the room table lacks.
  EXPECT_NE(r.error().message.find("companion_id"), std::string::npos) << r.error().message;
  EXPECT_FALSE(later_step_ran);
  // The single event is the one from the save; a failed delete announces nothing.
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_TRUE(load_companion(state->store, id, CompanionSettings{}).ok());
  auto db = state->store.lend();
  auto st = db->prepare("SELECT (SELECT COUNT(*) FROM exchanges), (SELECT COUNT(*) FROM companion_group_members)");
  ASSERT_TRUE(*st->step());
  // Both rows are back at 1, so the group row removed before the error was restored and the
  // exchange is untouched.
  EXPECT_EQ(st->int64(0), 1);
  EXPECT_EQ(st->int64(1), 1);
}

// Adds no tables beyond those the store makes itself. The count of 1 at the end is quon alone.
TEST_F(CompanionCommands, DeleteWithoutGroupOrRoomTablesStillDeletes) {
  auto saved = call("workspace", "companion_save", Json{{"companion", record_json("", "Plain")}});
  ASSERT_TRUE(saved.ok());
  auto r = call("workspace", "companion_delete", Json{{"companionId", (*saved)["id"]}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(companion_count(), 1u);
}

// The state takes a function instead of fixed settings, so the initial companion's provider, model
// and tools reflect what that function returns when the list is made.
TEST(CompanionCommandsSettings, TheInitialCompanionTakesTheLiveSettings) {
  test::TempAppDirs dirs;
  int snapshots = 0;
  CompanionsState state([&] {
    ++snapshots;
    CompanionSettings s;
    s.chat_provider = "openai";
    s.provider_models = {{"openai", "gpt-5.5"}};
    s.coding_tools = true;
    return s;
  });
  auto list = companion_list(state);
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_EQ((*list)[0]["provider"], "openai");
  EXPECT_EQ((*list)[0]["model"], "gpt-5.5");
  EXPECT_EQ((*list)[0]["codingTools"], true);
  // One listing asks for the settings exactly once, so its values all come from the same snapshot.
  EXPECT_EQ(snapshots, 1);
}

// Calls the function directly with a store and a sink, with no window or dispatcher involved.
TEST(CompanionNotify, SaveAndNotifyAnnouncesOnlyOnSuccess) {
  test::TempAppDirs dirs;
  const CompanionsStore store;
  RecordingSink sink;
  Companion c = *companion_from_json(record_json("", "Channel"));
  auto saved = save_companion_and_notify(store, sink, c, CompanionSettings{});
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "companions-changed");
  // Only the provider changes from the record that was just accepted, so the refusal must come
  // from it, and the event count stays at 1.
  c.provider = "nobody";
  auto refused = save_companion_and_notify(store, sink, c, CompanionSettings{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Choose a known chat provider.");
  EXPECT_EQ(sink.events.size(), 1u);
}

}  // namespace
}  // namespace qv::companions
