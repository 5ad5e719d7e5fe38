// The status snapshot the settings page shows.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/shared_memory/harnesses.h"
#include "app/shared_memory/policy.h"
#include "app/shared_memory/status.h"
#include "tests/shared_memory/fixture.h"

namespace qv::shared_memory::testing {
namespace {

// Looks an entry up by id, so most checks do not depend on list positions. The reference points
// into the snapshot passed in, which has to outlive it, and the id must be one that the snapshot
// lists.
const HarnessInfo& harness(const SharedMemorySnapshot& s, std::string_view id) {
  auto it = std::find_if(s.harnesses.begin(), s.harnesses.end(), [&](const HarnessInfo& h) { return h.id == id; });
  EXPECT_NE(it, s.harnesses.end()) << id;
  return *it;
}

// Walks the object in its stored order, so comparing the result pins the order of the JSON fields
// as well as their names.
std::vector<std::string> keys_of(const OrderedJson& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(SharedMemoryStatus, AFreshStoreListsTheCatalogueWithNothingConnected) {
  StoreHome h;
  Runtime runtime = h.open();
  auto s = shared_memory_status_report(runtime);
  ASSERT_TRUE(s.ok()) << s.error().message;
  std::vector<std::string> ids;
  for (const auto& info : s->harnesses) {
    ids.push_back(info.id);
    // Before any discovery has run, quonvelli is the one entry already reported as detected.
    EXPECT_EQ(info.detected, info.id == "quonvelli") << info.id;
    EXPECT_FALSE(info.enabled || info.connected || info.sync_active) << info.id;
    EXPECT_EQ(info.sessions + info.memories, 0u);
    EXPECT_EQ(info.last_sync, std::nullopt);
    EXPECT_EQ(info.error, std::nullopt);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "cursor", "opencode", "vavedava", "gemini", "copilot",
                                           "aider", "continue", "pi", "quonvelli"}));
  EXPECT_FALSE(harness(*s, "cursor").supported);
  EXPECT_EQ(harness(*s, "quonvelli").note,
            "Own companion turns use the separately authorized in-process contribution path; existing private "
            "companion memory is unchanged. Format reference: local:companion");
  // The claude folder is listed as a source although nothing is enabled or connected: a listed
  // source is a place to read from, not a sign of consent.
  EXPECT_EQ(harness(*s, "claude").sources, std::vector<std::string>{(h.home.path() / ".claude" / "projects").string()});
  EXPECT_TRUE(harness(*s, "quonvelli").sources.empty());
  EXPECT_TRUE(s->memories.empty());
  EXPECT_EQ(s->revision, 0u);

  const OrderedJson json = snapshot_to_json(*s);
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"revision", "preferences", "harnesses", "memories", "audit"}));
  EXPECT_EQ(keys_of(json["harnesses"][0]),
            (std::vector<std::string>{"id", "name", "detected", "compatible", "supported", "enabled", "connected",
                                      "syncActive", "version", "locations", "sources", "lastSync", "sessions",
                                      "memories", "error", "note"}));
  // The preferences part has to serialise to the same bytes as the settings writer gives for the
  // defaults, so a change to one form must be made in the other.
  EXPECT_EQ(json["preferences"].dump(), *write_shared_memory_settings(Preferences{}));
}

TEST(SharedMemoryStatus, DiscoveredAndConfiguredHarnessesJoinTheCatalogue) {
  StoreHome h;
  // This record claims "supported":true for a harness the catalogue marks unsupported, which sets
  // up the conflict checked below. Its version has no such conflict and comes through.
  const std::string cursor =
      R"({"id":"cursor","name":"Cursor","detected":true,"compatible":true,"supported":true,"enabled":false,)"
      R"("connected":false,"syncActive":false,"version":"1.2","locations":["/usr/bin/cursor"],"sources":[],)"
      R"("lastSync":null,"sessions":0,"memories":0,"error":null,"note":"found"})";
  const std::string extra =
      R"({"id":"zed","name":"Zed","detected":true,"compatible":false,"supported":false,"enabled":false,)"
      R"("connected":false,"syncActive":false,"locations":[],"sources":[],"sessions":0,"memories":0,"note":"z"})";
  // The row goes in before the runtime opens because the stored discovery list is loaded at
  // opening; a later insert would not reach the first snapshot.
  h.exec("INSERT INTO shared_meta(key,value) VALUES('discovery','[" + cursor + "," + extra + "]')");
  Runtime runtime = h.open();
  // Indexing the map creates the entry, so consent can exist for an id that neither the catalogue
  // nor discovery knows.
  edit_preferences(runtime, [](Preferences& p) { p.harnesses["my-agent"].enabled = true; });
  auto s = shared_memory_status_report(runtime);
  ASSERT_TRUE(s.ok());
  // 11 catalogue entries, plus zed from discovery, plus my-agent from the preferences. The cursor
  // record merges into its catalogue entry and adds no row. Newcomers follow the catalogue:
  // discovered at index 11, configured at index 12.
  ASSERT_EQ(s->harnesses.size(), 13u);
  EXPECT_EQ(harness(*s, "cursor").version, std::optional<std::string>("1.2"));
  EXPECT_FALSE(harness(*s, "cursor").supported);  // the catalogue's flag wins
  EXPECT_EQ(s->harnesses[11].id, "zed");
  const auto& configured = s->harnesses[12];
  EXPECT_EQ(configured.id, "my-agent");
  EXPECT_EQ(configured.name, "my-agent");
  EXPECT_EQ(configured.note, "Not discovered yet.");
  EXPECT_TRUE(configured.enabled);
  EXPECT_FALSE(configured.supported || configured.connected);
}

TEST(SharedMemoryStatus, ConnectedNeedsConsentAndSomethingToRead) {
  StoreHome h;
  Runtime runtime = h.open();
  // Takes a new snapshot on each call, so a preference edit made between two calls shows in the
  // second. The flag is returned by value because the snapshot ends with the lambda.
  auto connected = [&](std::string_view id) {
    auto s = shared_memory_status_report(runtime);
    EXPECT_TRUE(s.ok());
    return harness(*s, id).connected;
  };
  edit_preferences(runtime, [](Preferences& p) {
    p.enabled = true;
    p.harnesses["quonvelli"] = HarnessPermission{.enabled = true, .read_sessions = true, .roots = {}};
    p.harnesses["claude"] = HarnessPermission{.enabled = true, .read_sessions = true, .roots = {}};
    // cursor gets consent and a root, so the compatibility flag is what keeps it unconnected.
    p.harnesses["cursor"] = HarnessPermission{.enabled = true, .read_sessions = true, .roots = {"/x"}};
  });
  EXPECT_FALSE(connected("quonvelli"));  // no project grants it yet
  EXPECT_FALSE(connected("claude"));     // no roots
  EXPECT_FALSE(connected("cursor"));     // not compatible
  edit_preferences(runtime, [](Preferences& p) {
    // quonvelli has no roots even now; being named in a project's harness_ids is what connects it,
    // while claude needs a root instead.
    p.projects.push_back({.id = "a", .root = "/w", .organization = "local", .harness_ids = {"quonvelli"}, .share_with = {}});
    p.harnesses["claude"].roots = {"/t"};
  });
  EXPECT_TRUE(connected("quonvelli"));
  EXPECT_TRUE(connected("claude"));
  // The global switch overrides the harness's own consent and roots, which are still in place
  // here.
  edit_preferences(runtime, [](Preferences& p) { p.enabled = false; });
  EXPECT_FALSE(connected("claude"));
}

TEST(SharedMemoryStatus, CountsTheNewestFailureAndUnexpiredMemories) {
  StoreHome h;
  // Two memories share one session, and the second expired at time 5. The later checkpoint, synced
  // at 300, is marked deleted. The audit holds an old claude error followed by a success, and a
  // codex error with nothing after it.
  h.exec(
      "INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
      "created_at,updated_at,expires_at,version,active,indexed_at) VALUES"
      "(1,'claude','p','local','s','/a','semantic','live one','semantic:a',1,10,NULL,1,1,1),"
      "(2,'claude','p','local','s','/a','working','expired one','working:b',1,20,5,1,1,1);"
      "INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision) VALUES"
      "(1,'claude','/a','s','t1','f','r'),(2,'claude','/a','s','t2','f','r');"
      "INSERT INTO shared_checkpoints(harness_id,source,revision,deleted,synced_at) VALUES"
      "('claude','/a','r',0,100),('claude','/gone','r',1,300);"
      "INSERT INTO shared_audit(at,harness_id,operation,status,detail) VALUES"
      "(1,'claude','sync','error','The transcript folder could not be read.'),"
      "(2,'codex','sync','error','No transcript folder is authorized.'),(3,'claude','sync','saved','ok')");
  Runtime runtime = h.open();  // shared memory is off: nothing is purged
  auto s = shared_memory_status_report(runtime);
  ASSERT_TRUE(s.ok());
  const auto& claude = harness(*s, "claude");
  // The expired memory is left out of the count, though the list further down still shows it.
  EXPECT_EQ(claude.memories, 1u);
  EXPECT_EQ(claude.sessions, 1u);
  // 300 comes from the deleted checkpoint, so noticing that a source has gone counts as a sync
  // too.
  EXPECT_EQ(claude.last_sync, std::optional<std::int64_t>(300));
  EXPECT_EQ(claude.error, std::nullopt);  // its newest entry succeeded
  EXPECT_EQ(harness(*s, "codex").error, std::optional<std::string>("No transcript folder is authorized."));
  ASSERT_EQ(s->memories.size(), 2u);
  EXPECT_EQ(s->memories[0].id, 2);  // newest update first, expired still listed
  EXPECT_EQ(s->memories[0].expires_at, std::optional<std::int64_t>(5));
  ASSERT_EQ(s->audit.size(), 3u);
  // The audit is listed newest first: this is the row with time 3.
  EXPECT_EQ(s->audit[0].detail, "ok");
}

TEST(SharedMemoryStatus, TheStoreFailureIsTheWholeAnswer) {
  StoreHome h;
  Runtime runtime = h.open();
  // Dropped after the opening, so the runtime itself is healthy and the error arises while the
  // snapshot is read. One unreadable table fails the whole report instead of leaving the audit
  // empty.
  h.exec("DROP TABLE shared_audit");
  auto s = shared_memory_status_report(runtime);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kStoreError);
}

TEST(SharedMemoryStatus, TheAuditKeepsItsNewestTwoHundredRows) {
  StoreHome h;
  Runtime runtime = h.open();
  ASSERT_TRUE(runtime.with_store([](SharedStore& store) -> Result<void> {
    // Writes details 0 to 200, one row more than the audit keeps, so exactly the row with detail 0
    // has to go.
    for (int i = 0; i < 201; ++i)
      RETURN_IF_ERROR(shared_audit_log(store.connection, "", "policy", "saved", std::to_string(i), 1));
    return ok();
  }).ok());
  // Adding 0 makes SQLite compare the details as numbers; as text the maximum would be "99", not
  // "200".
  EXPECT_EQ(h.one_text("SELECT count(*)||','||min(detail+0)||','||max(detail+0) FROM shared_audit"), "200,1,200");
}

TEST(SharedMemoryStatus, OnlyEnabledConnectedOutsideHarnessesAreSynced) {
  HarnessInfo h;
  h.id = "claude";
  h.enabled = h.connected = h.supported = true;
  EXPECT_TRUE(is_syncable_harness(h));
  // Each change spoils one condition of an otherwise syncable harness, so every condition is shown
  // to matter by itself. The unary plus turns each lambda into a plain function pointer, which
  // gives the list a single element type.
  for (auto change : {+[](HarnessInfo& x) { x.enabled = false; }, +[](HarnessInfo& x) { x.connected = false; },
                      +[](HarnessInfo& x) { x.supported = false; }, +[](HarnessInfo& x) { x.id = "quonvelli"; }}) {
    HarnessInfo other = h;
    change(other);
    EXPECT_FALSE(is_syncable_harness(other));
  }
}

TEST(SharedMemoryStatus, AStoredHarnessListNamesWhatIsWrong) {
  // This record has no version, lastSync or error and still reads, so those three are optional.
  // The cases below each break one thing in it.
  const std::string whole =
      R"({"id":"a","name":"A","detected":true,"compatible":true,"supported":true,"enabled":false,"connected":false,)"
      R"("syncActive":false,"locations":[],"sources":[],"sessions":0,"memories":0,"note":"n"})";
  EXPECT_EQ(read_harness_info_list("[" + whole + "]")->size(), 1u);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"([{"id":"a"}])", "missing field `name`"},
      {"[" + whole.substr(0, whole.size() - 1) + R"(,"id":"b"})" + "]", "duplicate field `id`"},
      {"[" + std::string(whole).replace(whole.find(R"("note":"n")"), 10, R"("other":1)") + "]", "missing field `note`"},
  };
  for (const auto& c : cases) {
    auto r = read_harness_info_list(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace qv::shared_memory::testing

#include <sys/stat.h>

#include <fstream>

#include "app/shared_memory/discovery.h"

namespace qv::shared_memory::testing {
namespace {

TEST(SharedMemoryDiscovery, AgentsOnThePathAreDetectedAndTheListIsKept) {
  StoreHome h;
  const auto bin = h.home.path() / "bin";
  std::filesystem::create_directories(bin);
  // cn is the program that makes the continue entry count as detected. A file made through
  // ofstream has no execute permission, so chmod adds it to make these look like installed
  // programs.
  for (const char* program : {"claude", "cn"}) {
    std::ofstream(bin / program) << "#!/bin/sh\n";
    ::chmod((bin / program).c_str(), 0755);
  }
  // PATH holds just this folder, so agents installed on the machine running the test cannot turn
  // up in the result.
  test::ScopedEnv path("PATH", bin.string());
  {
    Runtime runtime = h.open();
    edit_preferences(runtime, [](Preferences& p) { p.discovery = true; });
    auto s = discover_harness_installations(runtime);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_TRUE(harness(*s, "claude").detected);
    EXPECT_EQ(harness(*s, "claude").locations, std::vector<std::string>{(bin / "claude").string()});
    EXPECT_TRUE(harness(*s, "continue").detected);
    EXPECT_FALSE(harness(*s, "codex").detected);
    EXPECT_TRUE(harness(*s, "quonvelli").detected);
    EXPECT_EQ(s->audit[0].detail, "Installation metadata discovery completed.");
  }
  // The first runtime closed with its block, so what this one knows about installations was read
  // from the file.
  Runtime reopened = h.open();
  ASSERT_TRUE(reopened.with_store([](SharedStore& store) {
    // 11 is the size of the catalogue: entries that were not detected are kept as well.
    EXPECT_EQ(store.discovered.size(), 11u);
    return ok();
  }).ok());
  auto s = shared_memory_status_report(reopened);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(harness(*s, "claude").detected);
}

}  // namespace
}  // namespace qv::shared_memory::testing
