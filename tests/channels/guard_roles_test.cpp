// The guard, sender roles and the primary companion, through their commands and readers.
#include <gtest/gtest.h>

#include <fstream>

#include "app/channels/commands.h"
#include "app/channels/guard.h"
#include "app/channels/primary.h"
#include "app/channels/roles.h"
#include "app/channels/store.h"
#include "app/companions/companions.h"
#include "app/ipc/call.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
namespace {

// The tests' connections to channels.db, as the program's `ChannelsState` keeps its own.
const ChannelsStore store;

// Opens a new connection for each call, and `sql` may hold several statements separated by
// semicolons. ASSERT returns from this helper alone: a failed statement marks the test as failed,
// but the calling test runs on.
void exec(std::string_view sql) {
  auto db = store.open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE(db->exec(sql).ok()) << sql;
}

// Writes the raw text past `channel_guard_set`, so a test can store what the command would refuse.
// Binding it as ?1 spares the quotes in the JSON any escaping, and OR REPLACE lets one test store
// several texts in turn.
void store_guard_text(std::string_view text) {
  auto db = store.open();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->run("INSERT OR REPLACE INTO channel_prefs (key, value) VALUES ('guard', ?1)", text).ok());
}

// Returns the column unparsed, so key order and dropped keys can be compared as text. A missing
// row and a failed prepare both give the empty string.
std::string stored_guard() {
  auto db = store.open();
  auto st = db->prepare("SELECT value FROM channel_prefs WHERE key='guard'");
  if (!st || !*st->step()) return "";
  return st->text(0);
}

// An event counts only when its payload is null as well; the same event sent with data would leave
// the count too low and fail the test. The lock is held for the whole walk over `events`.
std::size_t count(test::RecordingSink& sink, const std::string& name) {
  std::lock_guard lock(sink.mu);
  std::size_t n = 0;
  for (const auto& [event, payload] : sink.events) n += event == name && payload.is_null();
  return n;
}

// Starts from `Abilities{}`, in which every flag is off, so whatever is not listed is expected to
// be off rather than at its role's default.
Abilities only(std::initializer_list<Ability> on) {
  Abilities a;
  for (auto x : on) a[x] = true;
  return a;
}

// Compared as text with `dump()`, so the order of the keys is part of the expectation. An owner
// has everything but `alwaysAsk`; a guest has just `skills`, `web` and `alwaysAsk`. The adjacent
// literals join without a separator.
constexpr std::string_view kDefaultGuard =
    R"({"owner":{"memory":true,"learn":true,"notes":true,"skills":true,"skillEdit":true,"web":true,"computer":true,)"
    R"("coding":true,"connectors":true,"botComputer":true,"background":true,"approvalRules":true,"commands":true,)"
    R"("alwaysAsk":false},"guest":{"memory":false,"learn":false,"notes":false,"skills":true,"skillEdit":false,)"
    R"("web":true,"computer":false,"coding":false,"connectors":false,"botComputer":false,"background":false,)"
    R"("approvalRules":false,"commands":false,"alwaysAsk":true},"sharedChatsAsGuest":true})";

TEST(ChannelGuard, ReadsTheDefaultGuardWithoutARow) {
  // Has to stand before the first use of `store`: that object is shared by the tests, but it finds
  // its database when it opens, not when it is constructed.
  test::TempAppDirs dirs;
  auto got = channel_guard_get("settings", store);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->dump(), kDefaultGuard);
}

TEST(ChannelGuard, ADamagedStoredGuardGivesTheDefault) {
  test::TempAppDirs dirs;
  // One bad part discards the whole guard, not just its own key. Besides wrong types, repeated
  // keys and trailing text count as damage, and so do arrays that are too long: four parts where a
  // guard has three, or fifteen flags where a role has fourteen.
  for (const char* text : {"not json", "5", "\"guard\"", R"({"owner":{}} x)", R"({"owner":{},"owner":{}})",
                           R"({"owner":{"web":true,"web":false}})", R"({"owner":{"web":"yes"}})",
                           R"({"owner":5})", R"([{}, {}, true, 1])", R"({"owner":[true,true,true,true,true,true,)"
                           R"(true,true,true,true,true,true,true,true,true]})", R"({"sharedChatsAsGuest":1})"}) {
    store_guard_text(text);
    EXPECT_EQ(load_guard(store), Guard{}) << text;
  }
}

TEST(ChannelGuard, ReadsStoredGuardsByTheirRules) {
  test::TempAppDirs dirs;
  // A role that is present turns off what it does not name: `guest` keeps `web` alone and loses
  // its default `skills` and `alwaysAsk`. A role that is absent, here `owner`, takes its default
  // set.
  store_guard_text(R"({"guest":{"web":true}})");
  Guard g = load_guard(store);
  EXPECT_EQ(g.owner, owner_default_abilities());
  EXPECT_EQ(g.guest, only({Ability::web}));
  EXPECT_TRUE(g.shared_chats_as_guest);

  // The object names one ability as false and the rest are off by omission, so the owner ends with
  // none. An unknown key such as `extra` is ignored and is not damage.
  store_guard_text(R"({"owner":{"web":false},"extra":1})");
  g = load_guard(store);
  EXPECT_EQ(g.owner, Abilities{});
  EXPECT_EQ(g.guest, guest_default_abilities());

  // Arrays read by position; missing trailing parts take the defaults of missing keys.
  store_guard_text(R"([[true, false, true], {"commands": true}])");
  g = load_guard(store);
  // Positions follow the key order of the default text: memory, learn, notes. So [true, false,
  // true] gives memory and notes, and the eleven flags that were left out are off. Array and
  // object forms may be mixed in one guard.
  EXPECT_EQ(g.owner, only({Ability::memory, Ability::notes}));
  EXPECT_EQ(g.guest, only({Ability::commands}));
  EXPECT_TRUE(g.shared_chats_as_guest);
  // An empty outer array leaves out both roles and the shared flag, so all three take their
  // defaults. An empty object for a role would turn that role's abilities off instead.
  store_guard_text(R"([])");
  EXPECT_EQ(load_guard(store), Guard{});
  // Whitespace around the JSON is accepted, unlike the trailing `x` among the damaged texts.
  store_guard_text(" {\"sharedChatsAsGuest\": false} \n");
  EXPECT_FALSE(load_guard(store).shared_chats_as_guest);
}

TEST(ChannelGuard, SetStoresTheWholeGuardInItsOrder) {
  test::TempAppDirs dirs;
  // The argument is completed before it is stored: an empty object ends up in the row as the full
  // default text, not as `{}`.
  auto set = channel_guard_set("settings", store, Json::object());
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->dump(), kDefaultGuard);
  EXPECT_EQ(stored_guard(), kDefaultGuard);

  // Here both roles are present but empty, which means no abilities at all, in contrast to the
  // absent roles above. The unknown key is accepted but reaches neither the row nor the returned
  // guard.
  set = channel_guard_set("workspace", store, Json{{"owner", Json::object()}, {"guest", Json::object()},
                                            {"sharedChatsAsGuest", false}, {"extra", 1}});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(load_guard(store), (Guard{Abilities{}, Abilities{}, false}));
  EXPECT_EQ(stored_guard().find("extra"), std::string::npos);
  EXPECT_EQ(stored_guard(), set->dump());

  auto bad = channel_guard_set("settings", store, Json{{"owner", {{"web", "yes"}}}});
  ASSERT_FALSE(bad.ok());
  // The error is built with an empty reason and then loses its last character, leaving only the
  // part that stands before the reason in a real message.
  std::string prefix = ipc::invalid_argument_error("channel_guard_set", "guard", "");
  prefix.resize(prefix.size() - 1);
  EXPECT_TRUE(bad.error().message.starts_with(prefix)) << bad.error().message;
  // The island window may not set the guard, yet it gets the argument error: the argument is read
  // before the window is checked.
  EXPECT_EQ(channel_guard_set("island", store, Json("x")).error().message.substr(0, prefix.size()), prefix);
  // Neither refused call touched the row; it still holds the guard stored before them.
  EXPECT_EQ(load_guard(store), (Guard{Abilities{}, Abilities{}, false}));

  // An empty object is a valid guard, so these refusals can come only from the window's name.
  for (const char* window : {"island", "transcript", "secure-login"}) {
    EXPECT_EQ(channel_guard_set(window, store, Json::object()).error().message, "Only Settings can manage channels.");
    EXPECT_EQ(channel_guard_get(window, store).error().message, "Only Settings can manage channels.");
  }
}

TEST(ChannelRoles, ParsesOnlyTheExactWords) {
  EXPECT_EQ(parse_sender_role("owner"), SenderRole::owner);
  EXPECT_EQ(parse_sender_role("guest"), SenderRole::guest);
  EXPECT_EQ(parse_sender_role("blocked"), SenderRole::blocked);
  // No trimming and no case folding. "you" is the word the error text shows to people, but the
  // stored and accepted word is "owner".
  for (const char* word : {"Owner", " guest", "guest ", "block", "you", ""}) EXPECT_FALSE(parse_sender_role(word));
}

TEST(ChannelRoles, ReadsRolesAndNames) {
  test::TempAppDirs dirs;
  // 'weird' stands for a role text the program does not know: such a sender reads as a guest,
  // neither as an owner nor as an error. Its empty name tests the fallback to the sender id.
  exec("INSERT INTO channel_allowed VALUES ('c', 'o', 'owner', 'Olga'), ('c', 'x', 'weird', ''),"
       "('c', 'g', 'guest', 'Gus')");
  EXPECT_EQ(sender_role(store, "c", "o").value_or(std::nullopt), SenderRole::owner);
  EXPECT_EQ(sender_role(store, "c", "x").value_or(std::nullopt), SenderRole::guest);
  // An unknown sender is a successful lookup with an empty role, which callers must tell apart
  // from a lookup that failed.
  auto none = sender_role(store, "c", "nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(sender_display_name(store, "c", "o"), "Olga");
  EXPECT_EQ(sender_display_name(store, "c", "x"), "x");
  // Names are looked up by connection and sender together, so Olga's name on 'c' does not apply to
  // the same id on 'd'.
  EXPECT_EQ(sender_display_name(store, "d", "o"), "o");
}

TEST(ChannelRoles, ResolvesAChatsAbilities) {
  test::TempAppDirs dirs;
  const Guard guard;
  // Reads the store anew at each call, so the checks below follow the rows as they change. The
  // flag says whether the present sender is a guest; the chat's recorded senders are judged
  // separately.
  auto resolve = [](bool guest) { return resolve_chat_abilities(store, guest, "c", "chat"); };
  // No recorded sender: the owner set.
  EXPECT_FALSE(resolve(false).guest_chat);
  EXPECT_EQ(resolve(false).abilities, guard.owner);
  EXPECT_TRUE(resolve(true).guest_chat);
  EXPECT_EQ(resolve(true).abilities, guard.guest);

  // Two owners may share a chat and it stays an owner chat. The guest 'g' is recorded only in
  // 'other', which must not affect 'chat'.
  exec("INSERT INTO channel_allowed VALUES ('c', 'o1', 'owner', ''), ('c', 'o2', 'owner', ''),"
       "('c', 'g', 'guest', ''), ('c', 'b', 'blocked', ''), ('d', 'u', 'owner', '');"
       "INSERT INTO channel_chat_senders VALUES ('c', 'chat', 'o1'), ('c', 'chat', 'o2'), ('c', 'other', 'g');");
  EXPECT_FALSE(resolve(false).guest_chat);
  // A "~claimed:" row that an earlier version kept for an unproven owner message was the
  // owner's own address: it shares the chat with nobody.
  exec("INSERT INTO channel_chat_senders VALUES ('c', 'chat', '~claimed:o1')");
  EXPECT_FALSE(resolve(false).guest_chat);
  exec("DELETE FROM channel_chat_senders WHERE sender_id='~claimed:o1'");
  // A guest, a blocked sender, someone who is an owner only on connection 'd', and a sender
  // without a role. Each of them alone is enough to give the whole chat the guest set, even when
  // an owner is writing.
  for (const char* other : {"g", "b", "u", "stranger"}) {
    exec(std::string("INSERT INTO channel_chat_senders VALUES ('c', 'chat', '") + other + "')");
    auto r = resolve(false);
    EXPECT_TRUE(r.guest_chat) << other;
    EXPECT_EQ(r.abilities, guard.guest) << other;
    // Removes the row so that the next sender is judged alone. The check after the loop shows that
    // a chat returns to the owner set once the other sender's row is gone.
    exec(std::string("DELETE FROM channel_chat_senders WHERE sender_id='") + other + "'");
  }
  EXPECT_FALSE(resolve(false).guest_chat);

  // With shared chats as owner chats, only the sender's own flag counts.
  ASSERT_TRUE(channel_guard_set("settings", store, Json{{"sharedChatsAsGuest", false}}).ok());
  exec("INSERT INTO channel_chat_senders VALUES ('c', 'chat', 'stranger')");
  EXPECT_FALSE(resolve(false).guest_chat);
  EXPECT_TRUE(resolve(true).guest_chat);
}

TEST(ChannelRoles, FailClosedWhenTheStoreCannotTell) {
  test::TempAppDirs dirs;
  exec("INSERT INTO channel_chat_senders VALUES ('c', 'chat', 'o1'); INSERT INTO channel_allowed VALUES ('c', 'o1', 'owner', '')");
  // The control: with the table intact this chat is the owner's, so the guest results below come
  // from the damage alone.
  EXPECT_FALSE(resolve_chat_abilities(store, false, "c", "chat").guest_chat);
  // A damaged file whose approved senders lost their roles: the guest set.
  exec("DROP TABLE channel_allowed; CREATE TABLE channel_allowed (connection_id TEXT, sender_id TEXT)");
  // The new table has no role column, so the lookup fails. `sender_role` reports that as an error,
  // while resolving a chat turns it into the guest set.
  auto r = resolve_chat_abilities(store, false, "c", "chat");
  EXPECT_TRUE(r.guest_chat);
  EXPECT_EQ(r.abilities, guest_default_abilities());
  EXPECT_FALSE(sender_role(store, "c", "o1").ok());
  // A data folder that cannot be made: the guest set too.
  test::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // APPDATA now names a regular file, and no folder can be created beneath a file.
  test::ScopedEnv appdata("APPDATA", (dir / "file").string());
  EXPECT_TRUE(resolve_chat_abilities(store, false, "c", "chat").guest_chat);
  EXPECT_FALSE(sender_role(store, "c", "o1").ok());
}

TEST(ChannelRoles, CommandsListChangeAndRemoveSenders) {
  test::TempAppDirs dirs;
  // Inserted out of order on purpose. The expected list goes by connection, then name, then sender
  // id: s0 follows s1 and s2 because Bob comes after Ann.
  exec("INSERT INTO channel_allowed VALUES ('c2', 's9', 'owner', 'Zed'), ('c1', 's2', 'guest', 'Ann'),"
       "('c1', 's1', 'guest', 'Ann'), ('c1', 's0', 'blocked', 'Bob')");
  auto listed = channel_senders("settings", store);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->dump(),
            R"([{"connectionId":"c1","senderId":"s1","senderName":"Ann","role":"guest"},)"
            R"({"connectionId":"c1","senderId":"s2","senderName":"Ann","role":"guest"},)"
            R"({"connectionId":"c1","senderId":"s0","senderName":"Bob","role":"blocked"},)"
            R"({"connectionId":"c2","senderId":"s9","senderName":"Zed","role":"owner"}])");
  ASSERT_TRUE(channel_sender_role("workspace", store, "c1", "s0", "owner").ok());
  EXPECT_EQ(sender_role(store, "c1", "s0").value_or(std::nullopt), SenderRole::owner);
  for (const char* role : {"you", "Owner", "", "guests"})
    EXPECT_EQ(channel_sender_role("settings", store, "c1", "s0", role).error().message, "Choose you, guest or blocked.");
  ASSERT_TRUE(channel_sender_remove("settings", store, "c1", "s0").ok());
  // Removing a sender who is already gone succeeds, but changing the role of one is refused rather
  // than creating the row again.
  EXPECT_TRUE(channel_sender_remove("settings", store, "c1", "s0").ok());
  EXPECT_EQ(channel_sender_role("settings", store, "c1", "s0", "guest").error().message, "This sender is no longer approved.");
  EXPECT_EQ(channel_senders("island", store).error().message, "Only Settings can manage channels.");
  EXPECT_EQ(channel_sender_remove("island", store, "c1", "s1").error().message, "Only Settings can manage channels.");
  EXPECT_EQ(channel_sender_role("island", store, "c1", "s1", "owner").error().message, "Only Settings can manage channels.");
  // The refused island calls asked for s1 to be removed and to be made an owner; neither took
  // effect.
  EXPECT_EQ(sender_role(store, "c1", "s1").value_or(std::nullopt), SenderRole::guest);
}

TEST(ChannelPrimary, SetsReadsAndClearsThePrimaryCompanion) {
  test::TempAppDirs dirs;
  const companions::CompanionsStore companion_store;
  test::RecordingSink sink;
  const companions::CompanionSettings settings;
  EXPECT_TRUE(primary_companion_get(store).is_null());
  ASSERT_TRUE(primary_companion_set("settings", store, companion_store, settings, sink, "quon").ok());
  EXPECT_EQ(primary_companion_get(store), "quon");
  EXPECT_EQ(count(sink, "companions-changed"), 1u);

  // An unknown companion is refused without changing the choice and without an event.
  auto missing = primary_companion_set("workspace", store, companion_store, settings, sink, "nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Companion no longer exists.");
  EXPECT_EQ(primary_companion_get(store), "quon");
  EXPECT_EQ(count(sink, "companions-changed"), 1u);

  auto island = primary_companion_set("island", store, companion_store, settings, sink, "quon");
  EXPECT_EQ(island.error().message, "Only Settings and the Studio can choose the primary companion.");
  ASSERT_TRUE(primary_companion_set("workspace", store, companion_store, settings, sink, std::nullopt).ok());
  EXPECT_TRUE(primary_companion_get(store).is_null());
  ASSERT_TRUE(primary_companion_set("workspace", store, companion_store, settings, sink, std::nullopt).ok());
  // Three events: the choice, its clearing, and a second clearing with nothing left to clear. The
  // two refused calls sent none.
  EXPECT_EQ(count(sink, "companions-changed"), 3u);

  // An empty stored id reads as no choice, not as a companion whose id is empty.
  exec("INSERT INTO channel_prefs VALUES ('primary_companion', '')");
  EXPECT_TRUE(primary_companion_get(store).is_null());
}

TEST(ChannelPrimary, ADeletedCompanionsConnectionsMoveToThePrimaryOne) {
  test::TempAppDirs dirs;
  ChannelsState state;
  exec("INSERT INTO channel_connections (id, provider, name, companion_id, enabled) VALUES "
       "('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'telegram', 'A', 'gone', 1),"
       "('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'slack', 'B', 'gone', 0),"
       "('cccccccccccccccccccccccccccccccc', 'slack', 'C', 'stays', 1);"
       "INSERT INTO channel_prefs VALUES ('primary_companion', 'helper')");
  // The stored choice wins over list order: 'helper' is taken although 'quon' comes first. The
  // count includes the disabled connection, which moves too but is not started.
  EXPECT_EQ(move_connections_of_deleted_companion(state, "gone", {"quon", "helper", "stays"}), 2u);
  auto db = store.open();
  // The inner query fixes the order by id, so the joined text lists the connections as a, b, c.
  auto st = db->prepare("SELECT group_concat(companion_id, ',') FROM (SELECT companion_id FROM channel_connections ORDER BY id)");
  ASSERT_TRUE(st.ok() && *st->step());
  EXPECT_EQ(st->text(0), "helper,helper,stays");
  // The enabled moved connection was started again (no runner in this build: Not available).
  EXPECT_EQ(state.status.get("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "Not available");
  EXPECT_FALSE(state.status.get("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));

  // Deleting the primary companion clears the choice and moves its connections to the first one left.
  EXPECT_EQ(move_connections_of_deleted_companion(state, "helper", {"quon", "stays"}), 2u);
  EXPECT_FALSE(load_primary_companion(store));
  st = db->prepare("SELECT count(*) FROM channel_connections WHERE companion_id='quon'");
  ASSERT_TRUE(st.ok() && *st->step());
  EXPECT_EQ(st->int64(0), 2);
}

// A primary choice the store will not clear still lets the connections move, and the log
// says why the deleted companion stays named.
TEST(ChannelPrimary, AChoiceTheStoreWillNotClearIsLogged) {
  test::TempAppDirs dirs;
  ChannelsState state;
  // The trigger aborts every DELETE on `channel_prefs`, so clearing the choice fails while updates
  // to the connections still work.
  exec("INSERT INTO channel_connections (id, provider, name, companion_id, enabled) VALUES "
       "('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'slack', 'A', 'gone', 0);"
       "INSERT INTO channel_prefs VALUES ('primary_companion', 'gone');"
       "CREATE TRIGGER kept BEFORE DELETE ON channel_prefs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(move_connections_of_deleted_companion(state, "gone", {"quon"}), 1u);
  const std::string log = dirs.log_text();
  const auto at = log.find("the deleted companion could not be cleared as the primary companion: ");
  ASSERT_NE(at, std::string::npos) << log;
  // Searched from `at` onward, so the trigger's own reason has to follow the message and cannot be
  // matched earlier in the log.
  EXPECT_NE(log.find("refused", at), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::channels
