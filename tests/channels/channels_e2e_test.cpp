// The channel commands through the real quonvelli binary over the IPC: the catalogue, the
// listing of connections started at launch, removal, the guard, sender roles, the primary
// companion and a deleted companion's connections moving to it, with the store on disk
// across a restart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "app/channels/connections.h"
#include "app/channels/secrets.h"
#include "app/channels/store.h"
#include "app/companions/companion_json.h"
#include "app/companions/companions.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/random.h"
#include "app/core/sqlite.h"
#include "app/platform/credentials.h"
#include "app/settings/credentials.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// These ids are also spelled out in the SQL text of the tests below, so a change here has to be
// made there too. In the first test the kOn row is enabled and the kOff row is not.
constexpr std::string_view kOn = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kOff = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The program's own channels.db, opened from the test (WAL lets both write).
void in_store(const test::ProgramHome& home, std::string_view sql) {
  // The store is opened without a path, so APPDATA has to point at the program home before
  // `open()`. Tests call this before the program first runs too, so the opening itself must leave
  // the tables ready for the INSERTs.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  auto db = channels::ChannelsStore().open();
  // A fatal assertion leaves this helper but not the test that called it: the test goes on with
  // the failure recorded.
  ASSERT_TRUE(db.ok()) << db.error().message;
  // `sql` may hold several statements separated by semicolons, as the first test's two INSERTs do.
  ASSERT_TRUE(db->exec(sql).ok()) << sql;
}

// The first column of every row of `sql` in the program's channels.db.
std::vector<std::string> store_column(const test::ProgramHome& home, std::string_view sql) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  std::vector<std::string> out;
  auto db = channels::ChannelsStore().open();
  // A function that returns a value cannot use ASSERT, so a failure comes back as a row of its
  // own. A caller that expects an empty list then fails and prints the reason, where an empty
  // result would have passed.
  if (!db) return {"(open failed: " + db.error().message + ")"};
  auto st = db->prepare(sql);
  if (!st) return {"(prepare failed: " + st.error().message + ")"};
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

// The guard as the stored JSON text, or an empty string when the store cannot be read or has no
// such row. Empty text is not valid JSON, so a caller that parses it cannot mistake a missing row
// for a match.
std::string guard_row(const test::ProgramHome& home) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  auto db = channels::ChannelsStore().open();
  if (!db) return "";
  auto st = db->prepare("SELECT value FROM channel_prefs WHERE key='guard'");
  if (!st || !*st->step()) return "";
  return st->text(0);
}

// The result points into `list`: it is valid while that listing lives unchanged, so a caller must
// look again after assigning a new listing. Null means that no entry has the id.
const Json* find_by_id(const Json& list, std::string_view id) {
  for (const auto& c : list)
    if (c["id"] == id) return &c;
  return nullptr;
}

// One long story whose steps build on each other: the seeded sender is given another role before
// the listing is compared, the primary is chosen before the helper is deleted, and the second run
// reads what the first one left on disk.
TEST(ChannelsEndToEnd, ConnectionsGuardRolesAndThePrimaryCompanion) {
  test::ProgramHome home;
  // Seeded before the program starts, because connections are started at launch. One is enabled
  // and one is not, so both kinds of status can be seen.
  in_store(home,
           "INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) VALUES "
           "('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'discord', 'Family bot', 'quon', 1, '{}'),"
           "('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'slack', 'Work', 'quon', 0, '{\"team\":\"x\"}');"
           "INSERT INTO channel_allowed VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', '42', 'owner', 'Ana');");
  std::string helper_id;
  {
    // The inner block ends this run before `again` starts on the same home.
    test::RunningProgram program(home);
    ASSERT_TRUE(program.started());
    // What a command allows depends on the name a client connects under. Island reads the
    // catalogue and the primary companion but is refused the connections and the guard; workspace
    // reads the guard and sets the primary.
    auto island = program.connect("island");
    auto settings = program.connect("settings");
    auto workspace = program.connect("workspace");
    ASSERT_TRUE(island && settings && workspace);

    auto catalog = island->call_ordered("channel_catalog");
    ASSERT_TRUE(catalog.contains("ok")) << catalog.dump();
    // The catalogue's order is checked at both ends: with 47 entries the last index is 46, so a
    // new provider changes the count and the index together.
    ASSERT_EQ(catalog["ok"].size(), 47u);
    EXPECT_EQ(catalog["ok"][0]["id"], "telegram");
    EXPECT_EQ(catalog["ok"][46]["id"], "voice-call");

    // Started at launch: the enabled Discord connection's runner finds no bot token. The
    // program has no Secret Service here, and every status says the secrets go with this run.
    const std::string in_memory(channels::kSecretsInMemoryNote);
    // Declared outside the lambda so that the last answer survives the wait, both for the failure
    // message and for the checks on the disabled connection below.
    Json listing;
    ASSERT_TRUE(test::eventually([&] {
      listing = settings->call("channel_list");
      // An error answer counts as "not yet" and is asked again, as does a listing without the
      // connection.
      const Json* on = listing.contains("ok") ? find_by_id(listing["ok"], kOn) : nullptr;
      return on && (*on)["status"] == "Needs setup" + in_memory;
    })) << listing.dump();
    // Points into `listing`, so it must not be used once `listing` is assigned again further down.
    const Json* off = find_by_id(listing["ok"], kOff);
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["status"], "Off" + in_memory);
    // The row holds its config as text; the listing gives it back as an object.
    EXPECT_EQ((*off)["config"], (Json{{"team", "x"}}));
    EXPECT_EQ((*off)["secretsPresent"], Json::array());
    EXPECT_TRUE((*off)["qrSvg"].is_null());
    // Asked for again in ordered form, since a plain `Json` object sorts its keys and could not
    // show the order in which they were sent.
    auto ordered = settings->call_ordered("channel_list");
    std::vector<std::string> keys;
    for (auto it = ordered["ok"][0].begin(); it != ordered["ok"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "name", "companionId", "enabled", "config",
                                              "secretsPresent", "status", "priority", "endpoint", "qrSvg", "note"}));
    EXPECT_EQ(island->call("channel_list")["error"], "Only Settings can manage channels.");

    // The guard.
    auto guard = settings->call("channel_guard_set",
                                {{"guard", {{"owner", {{"web", true}}}, {"sharedChatsAsGuest", false}}}});
    ASSERT_TRUE(guard.contains("ok")) << guard.dump();
    EXPECT_EQ(guard["ok"]["owner"]["web"], true);
    // The request named neither this field nor the guest's. A partial guard comes back filled in:
    // `owner.memory` is false and `guest.alwaysAsk` is true, beside the `owner.web` that was sent.
    EXPECT_EQ(guard["ok"]["owner"]["memory"], false);
    EXPECT_EQ(guard["ok"]["guest"]["alwaysAsk"], true);
    EXPECT_EQ(workspace->call("channel_guard_get")["ok"], guard["ok"]);
    // The stored text is parsed before it is compared, so key order and spacing do not matter, but
    // the row must hold the completed guard, not the partial one that was sent.
    EXPECT_EQ(Json::parse(guard_row(home)), guard["ok"]);
    EXPECT_EQ(island->call("channel_guard_get")["error"], "Only Settings can manage channels.");

    // Sender roles.
    EXPECT_TRUE(settings->call("channel_sender_role", {{"connectionId", kOn}, {"senderId", "42"}, {"role", "guest"}})
                    .contains("ok"));
    auto senders = settings->call("channel_senders");
    // The seeded row was ('42', 'owner', 'Ana'). The role has changed and the name, which the
    // request did not carry, has stayed.
    EXPECT_EQ(senders["ok"], (Json::array({{{"connectionId", kOn}, {"senderId", "42"}, {"senderName", "Ana"},
                                            {"role", "guest"}}})));
    // "you" is the word the sentence shows to a person; the value stored for that role is "owner",
    // so "you" itself is refused.
    EXPECT_EQ(settings->call("channel_sender_role", {{"connectionId", kOn}, {"senderId", "42"}, {"role", "you"}})["error"],
              "Choose you, guest or blocked.");

    // The primary companion, and a deleted companion's connections moving to it.
    companions::Companion helper;
    helper.name = "Helper";
  helper.color = "#A0B0C0";
  helper.provider = "openai";
  helper.theme = "ember";
    auto saved = settings->call("companion_save",
                                {{"companion", Json::parse(companions::companion_to_json_text(helper))}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    // From here on the helper is known by the id in the answer, which the update of the row and
    // the deletion below both need.
    helper_id = saved["ok"]["id"];
    // Chosen before the deletion, because the primary is where the deleted companion's connections
    // go.
    auto primary = workspace->call("primary_companion_set", {{"companionId", "quon"}});
    ASSERT_TRUE(primary.contains("ok")) << primary.dump();
    EXPECT_EQ(island->call("primary_companion_get")["ok"], "quon");
    EXPECT_EQ(island->call("primary_companion_set", {{"companionId", "quon"}})["error"],
              "Only Settings and the Studio can choose the primary companion.");
    EXPECT_EQ(workspace->call("primary_companion_set", {{"companionId", "nobody"}})["error"],
              "Companion no longer exists.");
    // The row is changed behind the running program. The deletion has to find it by what the store
    // says at that moment: kOff goes from "quon" to the helper, and the deletion brings it back to
    // "quon".
    in_store(home, "UPDATE channel_connections SET companion_id='" + helper_id + "' WHERE id='" + std::string(kOff) + "'");
    auto deleted = settings->call("companion_delete", {{"companionId", helper_id}});
    ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
    listing = settings->call("channel_list");
    // Looked up anew, since the listing it was found in before has been replaced.
    ASSERT_TRUE(find_by_id(listing["ok"], kOff));
    EXPECT_EQ((*find_by_id(listing["ok"], kOff))["companionId"], "quon");

    // Removal.
    EXPECT_EQ(island->call("channel_remove", {{"id", kOn}})["error"], "Only Settings can manage channels.");
    auto removed = settings->call("channel_remove", {{"id", kOn}});
    // This check is what tells success from failure: a removal answers with a null "ok", and
    // reading a key that is absent would give null as well.
    ASSERT_TRUE(removed.contains("ok")) << removed.dump();
    EXPECT_TRUE(removed["ok"].is_null());
    EXPECT_EQ(settings->call("channel_remove", {{"id", "not-an-id"}})["error"], "Invalid channel connection ID.");
    // Done, the removal leaves nothing for the next start to finish.
    EXPECT_TRUE(store_column(home, "SELECT connection_id FROM channel_removals").empty());
    listing = settings->call("channel_list");
    // The entry left is kOff. The sender list is empty because its one row belonged to kOn and
    // went with that connection.
    EXPECT_EQ(listing["ok"].size(), 1u);
    EXPECT_TRUE(settings->call("channel_senders")["ok"].empty());
    EXPECT_EQ(program.stop(), 0);
  }
  // A second run on the same home: what it answers can come only from what the first run stored.
  // `sharedChatsAsGuest` false is the value sent to the guard earlier, and kOff is still with
  // "quon".
  test::RunningProgram again(home);
  auto settings = again.connect("settings");
  ASSERT_TRUE(settings);
  auto listing = settings->call("channel_list");
  ASSERT_EQ(listing["ok"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["ok"][0]["id"], kOff);
  EXPECT_EQ(settings->call("channel_guard_get")["ok"]["sharedChatsAsGuest"], false);
  EXPECT_EQ(settings->call("primary_companion_get")["ok"], "quon");
}

// The exit came once the connection's rows were gone and before its secrets were: the next
// start deletes them from the keyring, so none outlives its connection.
TEST(ChannelsEndToEnd, ARemovalCutOffByAnExitLosesItsSecretsAtTheNextStart) {
  // The test and the program must reach the same keyring, so the session bus found here is also
  // handed to the child below.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus != nullptr && *bus) << "run inside scripts/with-keyring";
  settings::Credentials credentials(platform::open_credential_store());
  // The keyring lies outside the temporary home and may outlast this test, so fresh random ids
  // keep one run's entries apart from another's.
  const std::string id = random_hex(16);
  const std::vector<std::string> keys = {"token", "_session", "_ingress"};
  for (const auto& key : keys) ASSERT_TRUE(channels::store_channel_secret(credentials, id, key, "s-" + key).ok()) << key;
  // And a record beside a connection that is still there: no removal that committed.
  const std::string staying = random_hex(16);
  // The same keys are stored for both ids, so the connection's row is the one difference that
  // decides which secrets go.
  for (const auto& key : keys)
    ASSERT_TRUE(channels::store_channel_secret(credentials, staying, key, "s-" + key).ok()) << key;
  test::ProgramHome home;
  // A removal record with no connection row is the state such an exit leaves behind: the rows are
  // gone and the secrets are still there.
  in_store(home, "INSERT INTO channel_removals (connection_id, provider, started_at) VALUES ('" + id + "', 'telegram', 1)");
  // Here the record stands beside a live connection, so the program must drop the record and keep
  // the secrets.
  in_store(home, "INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) VALUES ('" +
                     staying + "', 'telegram', 'Staying', 'quon', 0, '{}');"
                     "INSERT INTO channel_removals (connection_id, provider, started_at) VALUES ('" + staying +
                     "', 'telegram', 1)");

  test::RunningProgram program(home, {std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});
  ASSERT_TRUE(program.started());
  // Must match the program's log sentence word for word, since the wait below searches the log for
  // it.
  const std::string finished = "the removal of channel connection " + id + " that the last exit cut off was finished";
  // The secrets are read once this line is in the log; reading them straight after the start could
  // come before the cleanup.
  EXPECT_TRUE(test::eventually([&] { return read_file(home.log()).value_or("").find(finished) != std::string::npos; }))
      << read_file(home.log()).value_or("");
  for (const auto& key : keys) EXPECT_FALSE(channels::read_channel_secret(credentials, id, key)) << key;
  // Both records are gone, the one that was finished and the one whose connection stayed.
  EXPECT_TRUE(store_column(home, "SELECT connection_id FROM channel_removals").empty());
  for (const auto& key : keys) EXPECT_TRUE(channels::read_channel_secret(credentials, staying, key)) << key;
  EXPECT_EQ(program.stop(), 0);
  // The temporary home does not cover the keyring, so the surviving secrets are deleted by hand,
  // after the program has ended. Those of `id` were already deleted by the program.
  for (const auto& key : keys) (void)channels::delete_channel_secret(credentials, staying, key);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Pending pairings through the real program: listed oldest expiry first in their key order,
// refused to other windows, approved once with a role, and gone afterwards.
TEST(ChannelsEndToEnd, PendingPairingsAreListedAndDecidedFromSettings) {
  test::ProgramHome home;
  // Half an hour ahead in Unix seconds, so the two live pairings cannot expire while the test
  // runs.
  const auto soon = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count() + 1800;
  // Inserted in the opposite order to the one expected: ABCDEFGH expires at `soon + 10` and
  // JKLMNPQR at `soon`, so the listing must turn them round. STUVWXYZ expired at second 1 and must
  // not be listed. The doubled braces are fmt's way to write the config `{}`.
  in_store(home, fmt::format("INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) VALUES "
                             "('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'googlechat', 'Team', 'quon', 0, '{{}}');"
                             "INSERT INTO channel_pairings VALUES ('ABCDEFGH', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 's1', "
                             "'Bea', {});"
                             "INSERT INTO channel_pairings VALUES ('JKLMNPQR', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 's2', "
                             "'Cid', {});"
                             "INSERT INTO channel_pairings VALUES ('STUVWXYZ', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 's3', "
                             "'Old', 1);",
                             soon + 10, soon));
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);

  EXPECT_EQ(island->call("channel_pairings")["error"], "Only Settings can manage channels.");
  auto listed = settings->call_ordered("channel_pairings");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // Compared as text, so the order of the keys counts as well as the order of the pairings.
  EXPECT_EQ(listed["ok"].dump(),
            OrderedJson::array({OrderedJson({{"code", "JKLMNPQR"}, {"connectionId", kOn}, {"senderId", "s2"},
                                             {"senderName", "Cid"}, {"expiresAt", soon}}),
                                OrderedJson({{"code", "ABCDEFGH"}, {"connectionId", kOn}, {"senderId", "s1"},
                                             {"senderName", "Bea"}, {"expiresAt", soon + 10}})})
                .dump());

  auto decided = settings->call("channel_pairing_decide", {{"code", "JKLMNPQR"}, {"approve", true}, {"role", "owner"}});
  EXPECT_TRUE(decided.contains("ok")) << decided.dump();
  // The code was used up by the approval, so a second decision meets the same sentence as an
  // expired one.
  EXPECT_EQ(settings->call("channel_pairing_decide", {{"code", "JKLMNPQR"}, {"approve", true}})["error"],
            "Pairing request expired or was already handled.");
  EXPECT_TRUE(settings->call("channel_pairing_decide", {{"code", "ABCDEFGH"}, {"approve", false}}).contains("ok"));
  auto senders = settings->call("channel_senders");
  // Approving made Cid a sender with the role that was sent. Bea was turned down and leaves no
  // row, and neither request is pending any more.
  EXPECT_EQ(senders["ok"], (Json::array({{{"connectionId", kOn}, {"senderId", "s2"}, {"senderName", "Cid"},
                                          {"role", "owner"}}})));
  EXPECT_EQ(settings->call("channel_pairings")["ok"], Json::array());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Saving connections from Settings through the real program: the refusals, a new
// connection with its secret, an edit that keeps the stored secret, and the listing; then
// the outreach modes and contact profiles.
TEST(ChannelsEndToEnd, ConnectionsAreSavedFromSettings) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);

  const std::string secret = "a-signing-secret-of-some-length";
  // The base that each case below copies and changes. It has no id, so saving it makes a new
  // connection; the spaces around the name are there to be trimmed, and `enabled` is false, so the
  // status read later is "Off".
  Json draft{{"provider", "webhook"}, {"name", " Hooks "}, {"companionId", "quon"}, {"enabled", false},
             {"config", {{"callback_url", ""}}}, {"secrets", {{"secret", secret}}}};
  EXPECT_EQ(island->call("channel_save", {{"draft", draft}})["error"], "Only Settings can manage channels.");
  Json short_secret = draft;
  // Five characters against a minimum of 16; the base secret has 31.
  short_secret["secrets"]["secret"] = "short";
  EXPECT_EQ(settings->call("channel_save", {{"draft", short_secret}})["error"],
            "Use a Signing secret of at least 16 characters.");
  Json malformed = draft;
  malformed.erase("provider");
  // Only the presence of an error is checked here, not its wording.
  EXPECT_TRUE(settings->call("channel_save", {{"draft", malformed}}).contains("error"));

  auto saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(saved["ok"]["name"], "Hooks");
  EXPECT_EQ(saved["ok"]["status"], "Off" + std::string(channels::kSecretsInMemoryNote));
  // The listing names the secrets that are stored; their values are not part of this field.
  EXPECT_EQ(saved["ok"]["secretsPresent"], Json::array({"secret"}));

  // Another name but the same secret: what makes two webhook connections clash is the credential,
  // not the name.
  Json reused = draft;
  reused["name"] = "Second";
  EXPECT_EQ(settings->call("channel_save", {{"draft", reused}})["error"],
            "This credential is already used by another Quonvelli Webhook connection.");

  Json edit = draft;
  // The id turns the draft into an edit of that connection. Its secrets are left empty, which
  // means "keep what is stored", so the answer still lists "secret".
  edit["id"] = id;
  edit["name"] = "Renamed";
  edit["secrets"] = Json::object();
  auto edited = settings->call("channel_save", {{"draft", edit}});
  ASSERT_TRUE(edited.contains("ok")) << edited.dump();
  EXPECT_EQ(edited["ok"]["secretsPresent"], Json::array({"secret"}));

  auto listing = settings->call("channel_list");
  // One row after five refused or accepted saves from Settings: the refused drafts stored nothing
  // and the edit changed the row in place.
  ASSERT_EQ(listing["ok"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["ok"][0]["name"], "Renamed");

  // The owner's outreach view of the same program.
  EXPECT_EQ(island->call("channel_outreach_state")["error"], "Only Settings can manage channels.");
  ASSERT_TRUE(settings->call("channel_outreach_set", {{"companionId", "quon"}, {"mode", "ask"}}).contains("ok"));
  EXPECT_EQ(settings->call("channel_outreach_set", {{"companionId", "quon"}, {"mode", "always"}})["error"],
            "Unknown outreach mode.");
  ASSERT_TRUE(settings
                  ->call("channel_profile_set",
                         {{"connectionId", id}, {"chatKey", "c1"}, {"tags", {"Close  Friend"}}, {"notes", " hi "}})
                  .contains("ok"));
  auto outreach = settings->call_ordered("channel_outreach_state");
  ASSERT_TRUE(outreach.contains("ok")) << outreach.dump();
  // Still "ask": the refused "always" did not replace the mode set before it.
  EXPECT_EQ(outreach["ok"]["modes"].dump(), R"({"quon":"ask"})");
  // Tags are normalised when stored: "Close  Friend", with two spaces, becomes "close friend". The
  // notes lose their outer spaces in the same way, " hi " becoming "hi".
  EXPECT_EQ(outreach["ok"]["profiles"][0]["tags"].dump(), R"(["close friend"])");
  EXPECT_EQ(outreach["ok"]["profiles"][0]["notes"], "hi");
  EXPECT_EQ(settings->call("channel_outreach_log")["ok"], Json::array());
  EXPECT_EQ(settings->call("channel_people")["ok"], Json::array());
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The keys in the order the object holds them. It takes an `OrderedJson` because a plain `Json`
// would give them back sorted.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// A saved connection's settings keep the order the settings window gave their keys: in the
// answer, in the listing and in the stored row, across a restart.
TEST(ChannelsEndToEnd, ASavedConnectionKeepsTheOrderOfItsSettings) {
  test::ProgramHome home;
  // Chosen so that sorting shows: sorted, the keys would be alpha, middle, public_url, zeta.
  const std::vector<std::string> order = {"zeta", "public_url", "alpha", "middle"};
  {
    test::RunningProgram program(home);
    ASSERT_TRUE(program.started());
    auto settings = program.connect("settings");
    ASSERT_TRUE(settings);
    // Sent as text so the keys go over the wire in this order, not sorted.
    OrderedJson config = OrderedJson::object();
    // The order of these assignments is the order of the keys, so it must stay in step with
    // `order` above.
    config["zeta"] = "z";
    config["public_url"] = "http://127.0.0.1:47390";
    config["alpha"] = "a";
    config["middle"] = "m";
    OrderedJson draft = OrderedJson::object();
    draft["provider"] = "webchat";
    draft["name"] = "Page";
    draft["companionId"] = "quon";
    draft["enabled"] = false;
    draft["config"] = config;
    const OrderedJson saved = settings->call_ordered_args("channel_save", OrderedJson{{"draft", draft}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(keys_of(saved["ok"]["config"]), order);
    const OrderedJson listing = settings->call_ordered("channel_list");
    ASSERT_TRUE(listing.contains("ok")) << listing.dump();
    ASSERT_EQ(listing["ok"].size(), 1u);
    EXPECT_EQ(keys_of(listing["ok"][0]["config"]), order);
    EXPECT_EQ(program.stop(), 0);
  }
  {
    // Read once the program has stopped, from the row itself, so the check does not rest on how a
    // command puts its answer together.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    auto db = channels::ChannelsStore().open();
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("SELECT config FROM channel_connections");
    ASSERT_TRUE(st.ok() && *st->step());
    // The whole text is compared, so this fixes the order, the values and the compact form without
    // spaces.
    EXPECT_EQ(st->text(0), R"({"zeta":"z","public_url":"http://127.0.0.1:47390","alpha":"a","middle":"m"})");
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A required field left empty, saved from Settings through the real program, is asked for by
// its label in the catalogue before any check of the provider runs, and a stored connection
// saved without a change meets the same refusal.
TEST(ChannelsEndToEnd, AnEmptyRequiredFieldIsAskedForByItsLabel) {
  test::ProgramHome home;
  constexpr std::string_view kStored = "cccccccccccccccccccccccccccccccc";
  // Written straight into the store, because saving this connection without its URL is the very
  // thing the program refuses. The id is `kStored` spelled out.
  in_store(home,
           "INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) VALUES "
           "('cccccccccccccccccccccccccccccccc', 'home-assistant', 'Home', 'quon', 0, '{\"entities\":\"light.hall\"}')");
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // Each case fills in enough for the field in `sentence` to be the first one missing. The email
  // cases show it step by step: with no address the address is asked for; with the address and
  // both hosts, the IMAP port; with 993 added for that, the SMTP port. The first and last
  // home-assistant cases do the same: the URL comes first, then the access token.
  const struct {
    std::string provider;
    Json config;
    Json secrets;
    std::string sentence;
  } cases[] = {
      {"home-assistant", {{"entities", "light.kitchen"}}, Json::object(), "Enter the URL."},
      {"signal", {{"account", "+15551234567"}}, Json::object(), "Enter the Daemon address."},
      {"email", Json::object(), {{"password", "pw"}}, "Enter the Email address."},
      {"email", {{"address", "a@example.com"}, {"imap_host", "imap.example.com"}, {"smtp_host", "smtp.example.com"}},
       {{"password", "pw"}}, "Enter the IMAP port."},
      {"email",
       {{"address", "a@example.com"}, {"imap_host", "imap.example.com"}, {"imap_port", 993},
        {"smtp_host", "smtp.example.com"}},
       {{"password", "pw"}}, "Enter the SMTP port."},
      {"wecom-callback", {{"public_url", "https://tunnel.example"}, {"corp_id", "ww1"}},
       {{"secret", "s"}, {"token", "t"}, {"aes_key", "k"}}, "Enter the Agent ID."},
      {"bluebubbles", Json::object(), {{"password", "pw"}}, "Enter the Server address."},
      {"imessage", Json::object(), Json::object(), "Enter the Command."},
      {"twitch", {{"channel", "mychannel"}}, {{"access_token", "t"}}, "Enter the Account login."},
      {"msgraph-webhook",
       {{"tenant_id", "contoso.onmicrosoft.com"}, {"client_id", "c"}, {"public_url", "https://tunnel.example"}},
       {{"client_secret", "s"}}, "Enter the Resource."},
      {"ntfy", Json::object(), Json::object(), "Enter the Topic."},
      {"photon", Json::object(), {{"token", "t"}}, "Enter the Sidecar address."},
      {"simplex", Json::object(), Json::object(), "Enter the WebSocket URL."},
      {"twitch", {{"username", "mybot"}}, {{"access_token", "t"}}, "Enter the Channel."},
      {"signal", {{"url", "http://127.0.0.1:8080"}}, Json::object(), "Enter the Phone number."},
      {"home-assistant", {{"url", "http://127.0.0.1:8123"}}, Json::object(), "Enter the Access token."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.provider + " " + tc.config.dump());
    const Json draft{{"provider", tc.provider}, {"name", "Missing"}, {"companionId", "quon"}, {"enabled", false},
                     {"config", tc.config},     {"secrets", tc.secrets}};
    const Json refused = settings->call("channel_save", {{"draft", draft}});
    // A save that was wrongly accepted has no "error", so the null default fails the comparison
    // and the answer is printed.
    EXPECT_EQ(refused.value("error", Json()), tc.sentence) << refused.dump();
  }
  // Repeats the stored row with its id and leaves "secrets" out, as a save without a change would.
  // Being stored already does not excuse the missing URL.
  const Json unchanged{{"id", kStored}, {"provider", "home-assistant"}, {"name", "Home"}, {"companionId", "quon"},
                       {"enabled", false}, {"config", {{"entities", "light.hall"}}}};
  EXPECT_EQ(settings->call("channel_save", {{"draft", unchanged}}).value("error", Json()), "Enter the URL.");
  const Json listing = settings->call("channel_list");
  // The one row is the seeded connection: none of the refused drafts was stored.
  ASSERT_EQ(listing.value("ok", Json::array()).size(), 1u) << listing.dump();
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
