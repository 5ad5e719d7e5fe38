// Connection records with their live texts, and starting, restarting and removing
// connections through the registries, with a runner of the test's own on the real runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/async/runtime.h"
#include "app/channels/commands.h"
#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/secrets.h"
#include "app/channels/store.h"
#include "app/core/log.h"
#include "app/settings/stored_keys.h"
#include "tests/support/flaky_store.h"
#include "tests/support/fresh_statements.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
namespace {

using namespace std::chrono_literals;

// Well-formed ids of 32 characters, unlike the "abc" that a removal refuses below. Tests that list
// several connections expect kA before kB.
constexpr std::string_view kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Replaces a row with the same id, so one test can give kA another provider or configuration. A
// failed ASSERT in here ends this helper, not the calling test.
void insert_connection(std::string_view id, std::string_view provider, std::string_view name, bool enabled,
                       std::string_view config = "{}") {
  auto db = ChannelsStore().open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE(db->run("INSERT OR REPLACE INTO channel_connections (id, provider, name, companion_id, enabled, config) "
                      "VALUES (?1, ?2, ?3, 'quon', ?4, ?5)",
                      id, provider, name, enabled ? 1 : 0, config)
                  .ok());
}

// Changes the stored row and nothing else. The runner and its status react when start_channel next
// reads the row.
void set_enabled(std::string_view id, bool enabled) {
  auto db = ChannelsStore().open();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=?2 WHERE id=?1", id, enabled ? 1 : 0).ok());
}

class ChannelLifecycle : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor does not
  // allow that.
  ChannelLifecycle() {
    // A runner that stays connected until it is stopped.
    EXPECT_TRUE(state.runner_catalogue
                    .add("telegram",
                         [this](RunnerContext context) -> Task<void> {
                           // Counted before the status is written, so a test that has seen
                           // "Connected" can rely on the count.
                           ++started;
                           set_channel_status(*context.channels, context.connection_id, "Connected");
                           // An hour outlasts the tests, so this runner ends by being stopped and
                           // not by itself.
                           co_await sleep_for(1h);
                         })
                    .ok());
  }
  // The runners use this fixture's state and counter from the runtime's threads. The destructor
  // body runs before the members are destroyed, so the runtime is shut down while they still
  // exist.
  ~ChannelLifecycle() override { runtime.shutdown(5s); }

  // Looks the connection up anew on each call. A missing one fails the expectation and gives an
  // empty value instead of dereferencing nothing.
  OrderedJson listed(std::string_view id) {
    auto found = find_channel_connection(state, id);
    EXPECT_TRUE(found.ok() && *found) << id;
    return found.ok() && *found ? connection_to_json(**found) : OrderedJson();
  }

  // The declaration order counts: the folders are set up before the store, the runtime and the
  // state, and are destroyed after them.
  test::TempAppDirs dirs;
  // Shared with the credentials inside state, so a test can switch its faults on and off, or reach
  // the store beneath it, while the state is in use.
  std::shared_ptr<test::FlakyStore> store = std::make_shared<test::FlakyStore>();
  AsyncRuntime runtime{2, 2};
  ChannelsState state{&runtime, settings::Credentials(store)};
  // Atomic because runners add to it on runtime threads while the test reads it.
  std::atomic<int> started{0};
};

TEST_F(ChannelLifecycle, ListsConnectionsWithTheirLiveTexts) {
  // Inserted in the reverse of the expected order, so the listing has to sort. The key z before a
  // shows that the configuration keeps its order.
  insert_connection(kB, "telegram", "B bot", false, R"({"z":1,"a":2})");
  // Valid JSON but an array, not an object; the listing below shows it as {}.
  insert_connection(kA, "slack", "A team", true, "[1,2]");
  // Display texts on a disabled connection: its endpoint, QR and note are expected to be null all
  // the same.
  state.display.set(kB, "https://t.me/x", "a note");
  ASSERT_TRUE(store_channel_secret(state.credentials(), kA, "app_token", "xapp").ok());

  auto list = list_channel_connections(state);
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  // Comparing the dumped text pins the order of the keys as well. The secret shows up by its name
  // app_token, without its value, and an enabled connection with no status yet reads "Starting".
  EXPECT_EQ(connection_to_json((*list)[0]).dump(),
            R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","provider":"slack","name":"A team","companionId":"quon",)"
            R"("enabled":true,"config":{},"secretsPresent":["app_token"],"status":"Starting","priority":null,)"
            R"("endpoint":null,"qrSvg":null,"note":null})");
  EXPECT_EQ(connection_to_json((*list)[1]).dump(),
            R"({"id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","provider":"telegram","name":"B bot","companionId":"quon",)"
            R"("enabled":false,"config":{"z":1,"a":2},"secretsPresent":[],"status":"Off","priority":null,)"
            R"("endpoint":null,"qrSvg":null,"note":null})");

  // An enabled connection shows its status, priority and display texts, the QR as an image.
  state.status.set(kA, "Connected as @bot");
  state.priority.set(kA, "urgent");
  state.display.set(kA, "https://t.me/x", "Scan it");
  // Sets the endpoint beside the texts from the line above; the note is expected to survive it.
  state.display.set_endpoint(kA, "http://127.0.0.1:47390/hooks/a/b");
  auto a = listed(kA);
  EXPECT_EQ(a["status"], "Connected as @bot");
  EXPECT_EQ(a["priority"], "urgent");
  EXPECT_EQ(a["endpoint"], "http://127.0.0.1:47390/hooks/a/b");
  EXPECT_EQ(a["note"], "Scan it");
  // The numbers follow from 8 units per QR module: 21 modules plus a margin of 4 on both sides
  // make 29, and 29 * 8 = 232. The first dark module therefore starts at 4 * 8 = 32.
  const std::string svg = a["qrSvg"];
  EXPECT_TRUE(svg.starts_with(
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="232" )"
      R"(height="232" viewBox="0 0 232 232" shape-rendering="crispEdges"><rect x="0" y="0" width="232" )"
      R"(height="232" fill="#ffffff"/><path fill="#000000" d="M32 32h8v8H32V32M40 32h8v8H40V32)"))
      << svg.substr(0, 400);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  // A status set for a disabled connection is shown as it is.
  state.status.set(kB, "Stopped");
  EXPECT_EQ(listed(kB)["status"], "Stopped");
}

// Without a Secret Service the secrets live only as long as this run, and every listed
// status says so: at the next start the connections need their secrets again.
// The stored-keys overview names each connection's provider and the fields of its secrets.
TEST_F(ChannelLifecycle, KeyFactsNameTheProviderAndTheFieldOfEachPresentSecret) {
  // Belongs to a provider the catalogue does not know, as a row left behind by a dropped provider
  // would.
  constexpr std::string_view kC = "cccccccccccccccccccccccccccccccc";
  insert_connection(kA, "slack", "A team", true);
  insert_connection(kB, "telegram", "B bot", false);
  insert_connection(kC, "gone-provider", "C old", false);
  ASSERT_TRUE(store_channel_secret(state.credentials(), kA, "app_token", "xapp").ok());
  ASSERT_TRUE(store_channel_secret(state.credentials(), kC, "token", "t").ok());

  auto facts = channel_key_facts(state);
  ASSERT_TRUE(facts.ok()) << facts.error().message;
  struct Case {
    std::string_view id, name;
    std::optional<std::string> provider;
    std::vector<std::optional<std::string>> labels;
  };
  // The labels are display texts, "App token" for the key app_token. kB has no secret and so no
  // label; kC has a stored token, but without a known provider neither a provider name nor a field
  // label is expected.
  const std::vector<Case> cases = {
      {kA, "A team", "Slack", {"App token"}},
      {kB, "B bot", "Telegram", {}},
      {kC, "C old", std::nullopt, {}},
  };
  // ASSERT, since the loop below indexes both lists up to this size.
  ASSERT_EQ(facts->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ((*facts)[i].id, cases[i].id);
    EXPECT_EQ((*facts)[i].name, cases[i].name);
    EXPECT_EQ((*facts)[i].provider_label, cases[i].provider);
    EXPECT_EQ((*facts)[i].secret_labels, cases[i].labels);
  }
}

TEST_F(ChannelLifecycle, EveryStatusSaysWhenTheSecretsLiveOnlyInMemory) {
  insert_connection(kA, "webhook", "Hooks", true);
  insert_connection(kB, "telegram", "Bot", false);
  state.status.set(kA, "Listening");
  const std::string note =
      " (secrets are kept in memory for this run only: no Secret Service answered, so they are gone at the next "
      "start)";
  const struct {
    bool in_memory;
    std::string a, b;
  } cases[] = {{false, "Listening", "Off"}, {true, "Listening" + note, "Off" + note}};
  // The status is not set again between the two rows, so the note has to be added when the
  // connection is listed. It goes on a status that was set and on the default "Off" alike.
  for (const auto& tc : cases) {
    store->in_memory = tc.in_memory;
    EXPECT_EQ(listed(kA)["status"], tc.a);
    EXPECT_EQ(listed(kB)["status"], tc.b);
  }
}

TEST_F(ChannelLifecycle, APayloadTooLongForAQrCodeLeavesNoImage) {
  insert_connection(kA, "whatsapp", "Phone", true);
  // A QR code holds at most 2953 bytes, so 8000 cannot be drawn. The listing must still succeed,
  // with a null image and the usual status.
  state.display.set(kA, std::string(8000, 'x'), std::nullopt);
  auto a = listed(kA);
  EXPECT_TRUE(a["qrSvg"].is_null());
  EXPECT_EQ(a["status"], "Starting");
}

TEST_F(ChannelLifecycle, ATokenOnlyInTheOlderEntryListsAsPresentAndMovesOver) {
  insert_connection(kA, "telegram", "Bot", false);
  // Written straight to the inner store under the older name, which has no field at its end, to
  // set up what the listing must find.
  ASSERT_TRUE(store->inner->write("channel-" + std::string(kA), "123:abc").ok());
  // This listing does the move, so it has to come before the two reads that look for the result:
  // the value under the new name and nothing under the old.
  EXPECT_EQ(listed(kA)["secretsPresent"], OrderedJson::array({"token"}));
  EXPECT_EQ(store->inner->read("channel-" + std::string(kA) + "-token").value_or(std::nullopt), "123:abc");
  EXPECT_FALSE(store->inner->read("channel-" + std::string(kA)).value_or(std::nullopt));
}

TEST_F(ChannelLifecycle, StartSetsTheStatusThatSaysWhyNothingRuns) {
  struct Case {
    std::string provider;
    bool enabled;
    std::string config;
    std::vector<std::pair<std::string, std::string>> secrets;
    std::string status;
  };
  // A disabled unknown provider reads "Off", so the enabled flag decides before the provider is
  // looked up. The slack row has both its secrets, which leaves the missing runner as the one
  // reason for its status.
  const std::vector<Case> cases = {
      {"telegram", false, "{}", {{"token", "1:a"}}, "Off"},
      {"nope", false, "{}", {}, "Off"},
      {"nope", true, "{}", {}, "Not available"},
      // A catalogue provider whose runner this build does not have cannot run.
      {"slack", true, "{}", {{"bot_token", "b"}, {"app_token", "a"}}, "Not available"},
      {"telegram", true, "{}", {}, "Needs setup"},
  };
  for (const auto& c : cases) {
    insert_connection(kA, c.provider, "Conn", c.enabled, c.config);
    for (const auto& [k, v] : c.secrets) ASSERT_TRUE(store_channel_secret(state.credentials(), kA, k, v).ok());
    // The whole table reuses kA, so the secrets are deleted at the end of each round. Otherwise
    // the token from the first row would satisfy the last one, which expects "Needs setup".
    start_channel(state, kA);
    EXPECT_EQ(state.status.get(kA), c.status) << c.provider << " " << c.enabled;
    // No generation means that no runner was registered, not just that one ended quickly.
    EXPECT_FALSE(state.runners.generation_of(kA)) << c.provider;
    ASSERT_TRUE(delete_channel_secrets(state.credentials(), kA, {"token", "bot_token", "app_token"}).ok());
  }
  EXPECT_EQ(started.load(), 0);
  // Only the catalogue provider without a runner is a fault of the build worth a log line.
  std::stringstream log;
  log << std::ifstream(app_log_path()).rdbuf();
  EXPECT_NE(log.str().find("Channel provider slack has no transport runner in this build."), std::string::npos)
      << log.str();
  // A provider outside the catalogue gets its status but no log line.
  EXPECT_EQ(log.str().find("Channel provider nope"), std::string::npos) << log.str();
}

TEST_F(ChannelLifecycle, RequiredNumbersMayBeTexts) {
  // With a runner registered for email, the status depends on the configuration alone and not on a
  // missing runner.
  ASSERT_TRUE(state.runner_catalogue.add("email", [](RunnerContext) -> Task<void> { co_await sleep_for(1h); }).ok());
  ASSERT_TRUE(store_channel_secret(state.credentials(), kA, "password", "pw").ok());
  // Leaves out imap_port, so the first start must ask for setup. The second configuration gives it
  // as the text "993" beside a plain number for smtp_port, and both forms count as present.
  insert_connection(kA, "email", "Mail", true,
                    R"({"address":"a@b.c","imap_host":"imap","smtp_host":"smtp","smtp_port":587})");
  start_channel(state, kA);
  EXPECT_EQ(state.status.get(kA), "Needs setup");
  insert_connection(kA, "email", "Mail", true,
                    R"({"address":"a@b.c","imap_host":"imap","imap_port":"993","smtp_host":"smtp","smtp_port":587})");
  start_channel(state, kA);
  // This runner sets no status of its own, so the one from the start remains.
  EXPECT_EQ(state.status.get(kA), "Starting");
  // Still the first generation: the start that stopped at "Needs setup" did not use up a number.
  EXPECT_EQ(state.runners.generation_of(kA), 1u);
}

TEST_F(ChannelLifecycle, ARestartReplacesTheRunnerWithANewerGeneration) {
  ASSERT_TRUE(store_channel_secret(state.credentials(), kA, "token", "1:a").ok());
  insert_connection(kA, "telegram", "Bot", true);
  // Texts from before the start, which the start must clear so that an old QR code is not shown
  // for a new run.
  state.display.set(kA, "qr", "note");
  start_channel(state, kA);
  EXPECT_EQ(state.runners.generation_of(kA), 1u);
  EXPECT_FALSE(state.display.get(kA));
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kA) == "Connected"; }));
  start_channel(state, kA);
  EXPECT_EQ(state.runners.generation_of(kA), 2u);
  // Two starts but one running task shows that the first runner was ended and not left beside the
  // second. The end happens on the runtime's threads, so the test polls for it.
  ASSERT_TRUE(test::eventually([&] { return started.load() == 2 && runtime.running_tasks() == 1; }));
  // The replaced runner ending does not remove its successor's entry.
  unregister_channel_runner(state, kA, 1);
  EXPECT_EQ(state.runners.generation_of(kA), 2u);
}

// A stopped runner may still be finishing a step on another thread: what it writes then
// must not replace the status the stop set, and a later start with a runner listens again.
TEST_F(ChannelLifecycle, AStoppedRunnersLateStatusLeavesTheStopsStatus) {
  ASSERT_TRUE(store_channel_secret(state.credentials(), kA, "token", "1:a").ok());
  insert_connection(kA, "telegram", "Bot", true);
  start_channel(state, kA);
  // Waits for the runner's own status write first, so that the late write further down is the one
  // made on purpose.
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kA) == "Connected"; }));

  set_enabled(kA, false);
  // On a disabled row start_channel acts as the stop: it ends the runner and sets "Off".
  start_channel(state, kA);
  ASSERT_EQ(state.status.get(kA), "Off");
  // Stands in for the stopped runner's last step. Joining before the check makes sure the write
  // has been tried.
  std::thread late([&] { set_channel_status(state, kA, "Connected as @bot"); });
  late.join();
  EXPECT_EQ(state.status.get(kA), "Off");

  set_enabled(kA, true);
  start_channel(state, kA);
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kA) == "Connected"; }));
  // The same call is accepted now that a runner is registered again, so the refusal above was not
  // permanent.
  set_channel_status(state, kA, "Reconnecting");
  EXPECT_EQ(state.status.get(kA), "Reconnecting");

  ASSERT_TRUE(channel_remove("settings", state, kA).ok());
  set_channel_status(state, kA, "Connected");
  // After a removal a late write must not bring the status back; there is none at all, not even
  // "Off".
  EXPECT_FALSE(state.status.get(kA));
}

TEST_F(ChannelLifecycle, ConcurrentStartsLeaveOneRunnerAndNoneOnADisabledConnection) {
  ASSERT_TRUE(store_channel_secret(state.credentials(), kA, "token", "1:a").ok());
  // Even rounds keep the connection enabled and odd ones disable it, 10 of each. An even round
  // leaves its runner behind, so the next round also starts against a running one.
  for (int round = 0; round < 20; ++round) {
    insert_connection(kA, "telegram", "Bot", true);
    const bool disable = round % 2 == 1;
    std::thread first([&] { start_channel(state, kA); });
    std::thread second([&] {
      // Disabling comes before this thread's own start, so at least one start reads the disabled
      // row. If the other thread has already started a runner from the enabled row, this start has
      // to stop it; the result is "Off" in either order.
      if (disable) set_enabled(kA, false);
      start_channel(state, kA);
    });
    first.join();
    second.join();
    if (disable) {
      EXPECT_FALSE(state.runners.generation_of(kA)) << "round " << round;
      EXPECT_EQ(state.status.get(kA), "Off") << "round " << round;
      ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; })) << "round " << round;
    } else {
      // Checks for any generation, not a given number, because the numbers grow from round to
      // round and both threads may have used one.
      EXPECT_TRUE(state.runners.generation_of(kA)) << "round " << round;
      // Both starts may have launched a runner; the task count must still settle at one.
      ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == 1; })) << "round " << round;
    }
  }
}

TEST_F(ChannelLifecycle, RemovingAConnectionTakesItsRowsSecretsAndRunner) {
  ASSERT_TRUE(store_channel_secret(state.credentials(), kA, "token", "1:a").ok());
  // Entries besides the token, so the removal has to find more than the provider's visible secret.
  ASSERT_TRUE(store_channel_secret(state.credentials(), kA, "_session", "s").ok());
  ASSERT_TRUE(store_channel_secret(state.credentials(), kA, "_ingress", "i").ok());
  insert_connection(kA, "telegram", "Bot", true);
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    // One row in each of four tables for this connection. The counts at the end expect the first
    // and last to be emptied and the contact profile and the outreach row to stay.
    ASSERT_TRUE(db->exec("INSERT INTO channel_allowed (connection_id, sender_id) VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 's');"
                         "INSERT INTO channel_contact_profiles VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'c', 't', 'n', 1);"
                         "INSERT INTO channel_outreach (companion_id, connection_id, chat_key, contact_name, text, status, at) "
                         "VALUES ('quon', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'c', 'n', 't', 'sent', 1);"
                         "INSERT INTO channel_takeover VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'c', 1, 5);")
                    .ok());
  }
  start_channel(state, kA);
  state.ingress.set_port_override(0);
  // A route for the connection, so the removal has something to take down. It is the one route
  // here, and the listener is expected to close with it.
  auto route = state.ingress.register_route(kA, false);
  ASSERT_TRUE(route.ok()) << route.error().message;
  // Makes sure a runner exists before the removal; without this the checks for its absence would
  // prove nothing.
  ASSERT_TRUE(state.runners.generation_of(kA));

  ASSERT_TRUE(channel_remove("settings", state, kA).ok());
  auto list = list_channel_connections(state);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  for (const char* key : {"token", "_session", "_ingress"})
    EXPECT_FALSE(read_channel_secret(state.credentials(), kA, key)) << key;
  EXPECT_FALSE(state.runners.generation_of(kA));
  EXPECT_FALSE(state.status.get(kA));
  EXPECT_FALSE(state.ingress.has_route(kA));
  EXPECT_FALSE(state.ingress.listening());
  // The registry entry is gone as soon as the command returns, while the task itself may need a
  // moment to unwind.
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }));
  auto db = state.store.open();
  ASSERT_TRUE(db.ok());
  // What was said to a contact outlives the connection, so these two counts stay at 1.
  for (const char* sql : {"SELECT count(*) FROM channel_contact_profiles", "SELECT count(*) FROM channel_outreach"}) {
    auto st = db->prepare(sql);
    ASSERT_TRUE(st.ok() && *st->step());
    EXPECT_EQ(st->int64(0), 1) << sql;
  }
  // Permissions and takeovers go with the connection, so these counts drop to 0.
  for (const char* sql : {"SELECT count(*) FROM channel_allowed", "SELECT count(*) FROM channel_takeover"}) {
    auto st = db->prepare(sql);
    ASSERT_TRUE(st.ok() && *st->step());
    EXPECT_EQ(st->int64(0), 0) << sql;
  }
}

// Turns and the channel commands list the connections often: the pooled connection keeps
// the listing's statement.
TEST_F(ChannelLifecycle, ListingAgainRunsTheKeptStatement) {
  insert_connection(kA, "telegram", "Bot", false);
  // The first listing prepares the statement and gives its connection back to the pool.
  ASSERT_EQ(list_channel_connections(state)->size(), 1u);
  // Optional because it needs a handle that exists inside the block below, yet has to watch on
  // after the block has returned that handle.
  std::optional<test::FreshStatements> fresh;
  {
    auto lent = state.store.open();  // the idle connection the listing used
    ASSERT_TRUE(lent.ok()) << lent.error().message;
    fresh.emplace(lent->handle());
  }
  auto again = list_channel_connections(state);
  ASSERT_TRUE(again.ok()) << again.error().message;
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].name, "Bot");
  // An empty list means that the second listing prepared nothing new on the watched connection.
  EXPECT_EQ(fresh->texts(), std::vector<std::string>{});
}

TEST_F(ChannelLifecycle, ARemovalWhoseSecretsStayStillStopsTheRunner) {
  ASSERT_TRUE(store_channel_secret(state.credentials(), kA, "token", "1:a").ok());
  insert_connection(kA, "telegram", "Bot", true);
  start_channel(state, kA);
  ASSERT_TRUE(state.runners.generation_of(kA));
  store->fail_removes = true;
  // The workspace window may remove connections too, unlike the island window refused in a later
  // test.
  auto removed = channel_remove("workspace", state, kA);
  ASSERT_FALSE(removed.ok());
  // The keyring's error reaches the caller, but the runner has stopped and the row is gone: a
  // failed secret deletion does not hold back the rest.
  EXPECT_EQ(removed.error().message, "The keyring is locked.");
  EXPECT_FALSE(state.runners.generation_of(kA));
  ASSERT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }));
  store->fail_removes = false;
  EXPECT_TRUE(list_channel_connections(state)->empty());

  // The secrets left behind stay the next start's to delete, until one deletes them.
  auto removals = [] {
    std::vector<std::string> ids;
    auto db = ChannelsStore().open();
    EXPECT_TRUE(db.ok());
    auto st = db->prepare("SELECT connection_id FROM channel_removals");
    EXPECT_TRUE(st.ok());
    while (*st->step()) ids.push_back(st->text(0));
    return ids;
  };
  EXPECT_EQ(removals(), std::vector<std::string>{std::string(kA)});
  // Repeats the failure for the clean-up itself. The id must stay recorded after a failed attempt,
  // or the secrets would be forgotten.
  store->fail_removes = true;
  finish_cut_off_channel_removals(state);
  EXPECT_EQ(removals(), std::vector<std::string>{std::string(kA)});
  store->fail_removes = false;
  // With the keyring answering again, one run deletes both the leftover token and its record.
  finish_cut_off_channel_removals(state);
  EXPECT_TRUE(removals().empty());
  EXPECT_FALSE(read_channel_secret(state.credentials(), kA, "token"));
}

TEST_F(ChannelLifecycle, RemoveAnswersAbsentAndMalformedIdsAndRefusesOtherWindows) {
  // A well-formed id with no row succeeds, so removing twice does no harm, while a malformed one
  // is an error.
  EXPECT_TRUE(channel_remove("settings", state, kB).ok());
  auto malformed = channel_remove("settings", state, "abc");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().message, "Invalid channel connection ID.");
  insert_connection(kA, "telegram", "Bot", false);
  auto island = channel_remove("island", state, kA);
  ASSERT_FALSE(island.ok());
  EXPECT_EQ(island.error().message, "Only Settings can manage channels.");
  // The refused call must leave the row in place.
  EXPECT_EQ(list_channel_connections(state)->size(), 1u);
  auto listing = channel_list("island", state);
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().message, "Only Settings can manage channels.");
}

TEST_F(ChannelLifecycle, AConnectionStateReadsAsAnObject) {
  insert_connection(kA, "telegram", "Bot", false);
  auto db = state.store.open();
  ASSERT_TRUE(db.ok());
  // Text that is not JSON must read as an empty object, so callers can look up keys without
  // checking the kind first.
  ASSERT_TRUE(db->run("UPDATE channel_connections SET state='not json' WHERE id=?1", kA).ok());
  // The fallback value dumps as "null", so a failed load cannot pass for the expected "{}".
  EXPECT_EQ(load_connection_state(state.store, kA).value_or(OrderedJson()).dump(), "{}");
  ASSERT_TRUE(db->run("UPDATE channel_connections SET state='{\"b\":1,\"a\":2}' WHERE id=?1", kA).ok());
  EXPECT_EQ(load_connection_state(state.store, kA).value_or(OrderedJson()).dump(), R"({"b":1,"a":2})");
  // A connection that does not exist is an error, which keeps it apart from one whose state is
  // empty.
  EXPECT_FALSE(load_connection_state(state.store, kB).ok());
}

}  // namespace
}  // namespace qv::channels
