// The consent policy: its document, and the switch that saves it with the next revision.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "app/shared_memory/harnesses.h"
#include "app/shared_memory/policy.h"
#include "app/shared_memory/status.h"
#include "tests/shared_memory/fixture.h"

namespace qv::shared_memory::testing {
namespace {

namespace fs = std::filesystem;

// The exact bytes written for default preferences: consent is off throughout, retention is 90
// days, and the lists are empty. Adding, renaming or moving a key changes this text, so it must be
// updated together with the writer.
constexpr std::string_view kDefaultDocument =
    R"({"enabled":false,"discovery":false,"extraction":false,"conversationFacts":false,"transcriptContext":false,)"
    R"("sharing":false,"injection":false,"backgroundSync":false,"paused":false,"semanticModel":false,)"
    R"("retentionDays":90,"companionProject":"","autoProjects":false,"allHarnesses":false,"harnesses":{},"projects":[]})";

TEST(SharedMemoryPolicy, TheDocumentIsCompactInItsFixedOrderAndReadsBack) {
  EXPECT_EQ(*write_shared_memory_settings(Preferences{}), kDefaultDocument);

  Preferences p;
  p.enabled = p.semantic_model = true;
  p.retention_days = 30;
  p.companion_project = "app";
  // Inserted before claude on purpose, so that the order check below can only pass if the writer
  // sorts by id and does not keep insertion order.
  p.harnesses["quonvelli"] = HarnessPermission{.enabled = true, .query = true, .roots = {}};
  // The quotes inside the root check that strings are escaped on writing and restored on reading.
  p.harnesses["claude"] = HarnessPermission{.enabled = true, .roots = {"/w/\"q\""}};
  p.projects.push_back({.id = "app", .root = "/w", .organization = "local", .harness_ids = {"quonvelli"}, .share_with = {}});
  auto text = write_shared_memory_settings(p);
  ASSERT_TRUE(text.ok());
  // None of the values above contains a blank, so a blank anywhere in the text would have to come
  // from formatting.
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_LT(text->find(R"("claude")"), text->find(R"("quonvelli")"));  // harnesses by id
  EXPECT_NE(text->find(R"("roots":["/w/\"q\""])"), std::string::npos);
  auto read = preferences_visitor(*text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, p);

  Preferences bad;
  // The byte 0xFF cannot occur in UTF-8, so the value has no JSON form. The writer answers with an
  // error instead of a damaged document.
  bad.companion_project = "\xff";
  EXPECT_EQ(write_shared_memory_settings(bad).error().message, kEncodeError);
}

TEST(SharedMemoryPolicy, AKeyGivenTwiceAnywhereMakesTheDocumentUnreadable) {
  // Duplicates are tried at each level: the top object, a single grant, a project where another
  // key stands between the two, and the map of harness ids. The last matters because an ordinary
  // map would silently keep one of the two grants.
  const std::string cases[] = {
      R"({"enabled":true,"enabled":false})",
      R"({"harnesses":{"claude":{"query":true,"query":true}}})",
      R"({"projects":[{"id":"a","root":"/x","id":"b"}]})",
      R"({"harnesses":{"claude":{},"claude":{}}})",
  };
  for (const auto& document : cases) {
    EXPECT_FALSE(json_keys_unique(document)) << document;
    EXPECT_FALSE(preferences_visitor(document).ok()) << document;
  }
  // The same key in two objects, and unknown keys, are fine.
  const std::string fine = R"({"harnesses":{"a":{"query":true},"b":{"query":true}},"somethingNew":[{"x":1},{"x":2}]})";
  EXPECT_TRUE(json_keys_unique(fine));
  EXPECT_TRUE(preferences_visitor(fine).ok());
}

TEST(SharedMemoryPolicy, IdentifiersAreShortPlainAscii) {
  EXPECT_TRUE(valid_identifier("claude"));
  EXPECT_TRUE(valid_identifier("org.example:team-1_a"));
  // 128 characters is the longest accepted identifier; the list below starts its refusals at 129
  // and also covers the empty string, a blank, letters outside ASCII and a slash.
  EXPECT_TRUE(valid_identifier(std::string(128, 'a')));
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("ação"),
                                std::string("a/b")})
    EXPECT_FALSE(valid_identifier(bad)) << bad;
}

TEST(SharedMemoryPolicy, AuthorizedDirectoriesAreCanonicalExistingFolders) {
  StoreHome h;
  const fs::path dir = h.home.path() / "work";
  fs::create_directories(dir / "sub");
  std::ofstream(h.home.path() / "file.txt") << "x";
  fs::create_directory_symlink(dir, h.home.path() / "link");
  const std::string canonical = fs::canonical(dir).string();
  // A parent step or a link is resolved here, and the result is what gets stored. That is the
  // opposite of project_grant_for_folder, which refuses a folder spelled in either way.
  EXPECT_EQ(*canonical_authorized_dir((dir / "sub" / "..").string()), canonical);
  EXPECT_EQ(*canonical_authorized_dir((h.home.path() / "link").string()), canonical);
  // The home folder and the top of the file system are folders like any other.
  EXPECT_EQ(*canonical_authorized_dir((dir / "..").string()), fs::canonical(h.home.path()).string());
  EXPECT_EQ(*canonical_authorized_dir("/"), "/");
  // Three kinds of unusable folder, each with its own sentence: not absolute, not there, and there
  // but not a directory.
  struct Case {
    std::string folder;
    std::string_view refusal;
  } cases[] = {
      {"relative/dir", "Choose an absolute existing directory."},
      {(h.home.path() / "missing").string(), "An authorized directory is unavailable."},
      {(h.home.path() / "file.txt").string(), "Choose an existing directory, not a file."},
  };
  for (const auto& c : cases) {
    auto r = canonical_authorized_dir(c.folder);
    ASSERT_FALSE(r.ok()) << c.folder;
    EXPECT_EQ(r.error().message, c.refusal) << c.folder;
  }
}

// Widening means that the candidate allows something the stored policy did not. Retention, roots,
// and switches such as discovery do not count, and a candidate whose main switch is off widens
// nothing, even when it turns injection on.
TEST(SharedMemoryPolicy, ConsentWidensOnlyWhenSomethingNewIsGranted) {
  Preferences on;
  on.enabled = true;
  on.extraction = true;
  on.harnesses["claude"].query = true;
  struct Case {
    const char* what;
    std::function<void(Preferences&)> change;
    bool widened;
  } cases[] = {
      {"nothing", [](Preferences&) {}, false},
      {"a switch that does not count", [](Preferences& p) { p.discovery = p.semantic_model = p.all_harnesses = true; }, false},
      {"retention and roots", [](Preferences& p) { p.retention_days = 5, p.harnesses["claude"].roots = {"/x"}; }, false},
      {"injection", [](Preferences& p) { p.injection = true; }, true},
      {"no longer paused", [](Preferences& p) { p.paused = false; }, true},
      {"a grant switch", [](Preferences& p) { p.harnesses["claude"].share = true; }, true},
      {"a new harness with a switch", [](Preferences& p) { p.harnesses["pi"].enabled = true; }, true},
      {"a new harness without one", [](Preferences& p) { p.harnesses["pi"]; }, false},
      {"everything off", [](Preferences& p) { p.enabled = false, p.injection = true; }, false},
  };
  for (const auto& c : cases) {
    Preferences stored = on;
    // This row needs a paused starting point, since clearing a pause that was never set would
    // change nothing. The copy for the candidate is taken afterwards, so both sides start equal.
    if (std::string_view(c.what) == "no longer paused") stored.paused = true;
    Preferences candidate = stored;
    c.change(candidate);
    EXPECT_EQ(consent_widened(candidate, stored), c.widened) << c.what;
  }
  Preferences off;
  // With extraction cleared, the two policies differ only in the main switch and claude's query
  // grant, so turning shared memory on counts as widening by itself.
  on.extraction = false;
  EXPECT_TRUE(consent_widened(on, off));
}

TEST(SharedMemorySwitch, OnInANewStoreGrantsTheSwitchableHarnessesAndAdvancesTheRevision) {
  StoreHome h;
  fs::create_directories(h.home.path() / ".claude" / "projects");
  // Only one of codex's two transcript folders is created, and none for gemini. The roots checked
  // below must therefore list just the folders that exist: one for codex, none for gemini.
  fs::create_directories(h.home.path() / ".codex" / "archived_sessions");
  // Sets up two kinds of source: a transcript file, /t/a, and a live one, live:x. The save must
  // make the file be read again from the start while leaving the live source as it is, because the
  // two are reset differently.
  h.exec(
      "INSERT INTO shared_checkpoints(harness_id,source,revision,deleted,synced_at) VALUES('claude','/t/a','r1',0,1),"
      "('quonvelli','live:x','r2',0,1);"
      "INSERT INTO shared_turns(harness_id,source,turn_id,fingerprint,source_seq) VALUES('claude','/t/a','t','f',3),"
      "('quonvelli','live:x','l','f',4);"
      "INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
      "created_at,updated_at,version,active,indexed_at) VALUES(1,'claude','p','local','s','/t/a','semantic','x',"
      "'semantic:x',1,1,1,1,1800000000000);"
      "INSERT INTO shared_vectors(memory_id,vector) VALUES(1,x'00')");
  Runtime runtime = h.open();

  // The last argument is the revision the caller believes is current. It must equal the stored
  // one, and a successful save moves it on by one, here from 0 to 1.
  auto snapshot = switch_all_harnesses(runtime, true, 0);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  const Preferences& p = snapshot->preferences;
  EXPECT_EQ(snapshot->revision, 1u);
  EXPECT_TRUE(p.enabled && p.discovery && p.extraction && p.conversation_facts && p.transcript_context && p.sharing &&
              p.injection && p.background_sync && p.auto_projects && p.all_harnesses);
  // "All harnesses" does not mean every switch: the semantic model keeps its default of off.
  EXPECT_FALSE(p.semantic_model || p.paused);
  EXPECT_EQ(p.retention_days, 90u);
  std::vector<std::string> granted;
  for (const auto& [id, grant] : p.harnesses) {
    granted.push_back(id);
    EXPECT_TRUE(grant.enabled && grant.read_sessions && grant.import_history && grant.extract_memories &&
                grant.contribute && grant.query && grant.share)
        << id;
  }
  // The map is ordered by id, so the list can be compared directly. Cursor and aider are known to
  // the catalogue but are not switched on here.
  EXPECT_EQ(granted, (std::vector<std::string>{"claude", "codex", "continue", "copilot", "gemini", "opencode", "pi",
                                               "quonvelli", "vavedava"}));
  EXPECT_EQ(p.harnesses.at("claude").roots, std::vector<std::string>{(h.home.path() / ".claude" / "projects").string()});
  EXPECT_EQ(p.harnesses.at("codex").roots,
            std::vector<std::string>{(h.home.path() / ".codex" / "archived_sessions").string()});
  EXPECT_TRUE(p.harnesses.at("gemini").roots.empty());

  // Stored as it is held, and what it invalidates is reset.
  EXPECT_EQ(h.one_text("SELECT value FROM shared_meta WHERE key='policy_revision'"), "1");
  EXPECT_EQ(h.one_text("SELECT document FROM shared_policy WHERE id=1"), *write_shared_memory_settings(p));
  // The two slashes in a row enclose an empty harness id: a policy change is recorded for the
  // whole store, not for one harness.
  EXPECT_EQ(h.one_text("SELECT operation||'/'||status||'/'||detail||'/'||harness_id||'/'||at FROM shared_audit"),
            "policy/saved/Explicit local consent saved.//1800000000000");
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_vectors"), "0");
  // The text before the comma is claude's revision, emptied from r1; the live source keeps r2. The
  // line below shows the same split for turns: 3 becomes -1, while 4 stays.
  EXPECT_EQ(h.one_text("SELECT group_concat(revision) FROM shared_checkpoints ORDER BY harness_id"), ",r2");
  EXPECT_EQ(h.one_text("SELECT group_concat(source_seq) FROM shared_turns ORDER BY harness_id"), "-1,4");
  EXPECT_EQ(runtime.generation(), 1u);
  // The runtime must hold the same policy that was written, since later calls read consent from
  // memory.
  EXPECT_EQ(*runtime.preferences(), p);

  // A window still showing revision 0 is refused, and nothing moves.
  auto stale = switch_all_harnesses(runtime, false, 0);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, kStaleRevision);
  EXPECT_EQ(runtime.consent_revision(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(runtime.generation(), 1u);
}

TEST(SharedMemorySwitch, OffKeepsEveryGrantAndRootAndOnAgainRestoresTheGrants) {
  StoreHome h;
  fs::create_directories(h.home.path() / ".claude" / "projects");
  Runtime runtime = h.open();
  ASSERT_TRUE(switch_all_harnesses(runtime, true, 0).ok());
  // Changes the held policy without using up a revision, which is why the next switch still passes
  // 1.
  edit_preferences(runtime, [](Preferences& p) {
    p.paused = true;
    p.conversation_facts = false;
  });
  auto off = switch_all_harnesses(runtime, false, 1);
  ASSERT_TRUE(off.ok()) << off.error().message;
  const Preferences& p = off->preferences;
  // The pause is cleared along with the switches, although it was set just before.
  EXPECT_FALSE(p.enabled || p.discovery || p.extraction || p.sharing || p.injection || p.background_sync ||
               p.all_harnesses || p.paused);
  EXPECT_TRUE(p.transcript_context && p.auto_projects);  // kept as they were
  EXPECT_FALSE(p.conversation_facts);
  EXPECT_EQ(p.harnesses.size(), 9u);
  // Nine entries remain, but each has all seven permissions off. Keeping the entry is what
  // preserves its roots, so claude still has its one root below.
  for (const auto& [id, grant] : p.harnesses)
    EXPECT_FALSE(grant.enabled || grant.read_sessions || grant.import_history || grant.extract_memories ||
                 grant.contribute || grant.query || grant.share)
        << id;
  EXPECT_EQ(p.harnesses.at("claude").roots.size(), 1u);

  auto again = switch_all_harnesses(runtime, true, 2);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(again->preferences.harnesses.at("claude").query);
  EXPECT_TRUE(again->preferences.conversation_facts);  // shared memory was off before
  // One audit row for each of the three switches. The direct edit in between adds none.
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_audit WHERE operation='policy'"), "3");
}

TEST(SharedMemorySwitch, APolicyThatCannotBeSavedIsRefusedAndLeavesTheStoreAsItWas) {
  // Each row plants a broken policy in the runtime, and the switch must then refuse to save it.
  // The sentence is compared in full, so a row fails if another check answers first.
  struct Case {
    const char* what;
    std::function<void(Preferences&, const fs::path&)> stored;
    std::string_view refusal;
  } cases[] = {
      {"retention 0", [](Preferences& p, const fs::path&) { p.retention_days = 0; },
       "Choose a retention period of 1–3650 days and a bounded project/harness list."},
      {"33 harnesses",
       [](Preferences& p, const fs::path&) {
         for (int i = 0; i < 33; ++i) p.harnesses["h" + std::to_string(i)];
       },
       "Choose a retention period of 1–3650 days and a bounded project/harness list."},
      {"129 projects",
       [](Preferences& p, const fs::path&) { p.projects.resize(129); },
       "Choose a retention period of 1–3650 days and a bounded project/harness list."},
      {"a harness id with a blank", [](Preferences& p, const fs::path&) { p.harnesses["my agent"]; },
       "Invalid harness permission."},
      {"33 roots", [](Preferences& p, const fs::path&) { p.harnesses["x"].roots.resize(33); }, "Invalid harness permission."},
      {"two projects of one id",
       [](Preferences& p, const fs::path& w) {
         // The folders are equal too, yet the answer is about ids: uniqueness of ids is checked
         // before uniqueness of folders. An empty organization is not the cause, because a save
         // turns it into "local".
         p.projects = {{.id = "a", .root = w.string(), .organization = "", .harness_ids = {}, .share_with = {}},
                       {.id = "a", .root = w.string(), .organization = "", .harness_ids = {}, .share_with = {}}};
       },
       "Project IDs must be unique, nonempty identifiers."},
      {"one folder spelled twice",
       [](Preferences& p, const fs::path& w) {
         // The two roots differ as text and become equal only when made canonical, so the
         // comparison has to come after that step.
         p.projects = {{.id = "a", .root = w.string(), .organization = "", .harness_ids = {}, .share_with = {}},
                       {.id = "b", .root = (w / "." ).string(), .organization = "", .harness_ids = {}, .share_with = {}}};
       },
       "A workspace can have only one shared memory project identity."},
      {"a project granting an unconfigured harness",
       [](Preferences& p, const fs::path& w) {
         // Cursor serves here because switching on does not add a grant for it; claude would
         // become configured by the very save under test.
         p.projects = {{.id = "a", .root = w.string(), .organization = "", .harness_ids = {"cursor"}, .share_with = {}}};
       },
       "Project grants must name configured harnesses and an explicit organization."},
      {"a project sharing with itself",
       [](Preferences& p, const fs::path& w) {
         p.projects = {{.id = "a", .root = w.string(), .organization = "", .harness_ids = {}, .share_with = {"a"}}};
       },
       "Cross-project grants must name another configured project."},
      {"a companion project without the own harness",
       [](Preferences& p, const fs::path& w) {
         // The project exists and its id matches, but it names only claude. A companion project
         // must also list quonvelli among its harnesses.
         p.companion_project = "a";
         p.projects = {{.id = "a", .root = w.string(), .organization = "", .harness_ids = {"claude"}, .share_with = {}}};
       },
       "Choose an explicitly authorized companion project or no project."},
  };
  for (const auto& c : cases) {
    // A new store for each row, so that revision 0 and the empty tables checked at the end are not
    // affected by the row before.
    StoreHome h;
    const fs::path work = h.home.path() / "work";
    fs::create_directories(work);
    Runtime runtime = h.open();
    edit_preferences(runtime, [&](Preferences& p) { c.stored(p, work); });
    // A copy, not a pointer, so that the comparison after the refusal is against the values as
    // they stood before the call.
    const Preferences before = *runtime.preferences();
    auto r = switch_all_harnesses(runtime, true, 0);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.refusal) << c.what;
    EXPECT_EQ(*runtime.preferences(), before) << c.what;
    EXPECT_EQ(runtime.consent_revision(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(runtime.generation(), 0u);
    // Refusals leave no trace on disk either: no policy row and no audit row, with the revision
    // and generation still at 0.
    EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_policy"), "0") << c.what;
    EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_audit"), "0") << c.what;
  }
}

TEST(SharedMemorySwitch, ProjectsAreNormalisedAndAVanishedRootCountsOnlyWhenConsentWidens) {
  StoreHome h;
  const fs::path work = h.home.path() / "work";
  const fs::path other = h.home.path() / "other";
  fs::create_directories(work);
  fs::create_directories(other);
  Runtime runtime = h.open();
  edit_preferences(runtime, [&](Preferences& p) {
    p.companion_project = "app";
    // Everything a save tidies up is given untidy here: a root ending in ".", an empty
    // organization, an unsorted harness list with quonvelli twice, and a repeated share target.
    p.projects = {{.id = "app", .root = (work / "." ).string(), .organization = "",
                   .harness_ids = {"quonvelli", "claude", "quonvelli"}, .share_with = {"lib", "lib"}},
                  {.id = "lib", .root = other.string(), .organization = "acme", .harness_ids = {}, .share_with = {}}};
  });
  auto on = switch_all_harnesses(runtime, true, 0);
  ASSERT_TRUE(on.ok()) << on.error().message;
  const auto& app = on->preferences.projects[0];
  EXPECT_EQ(app.root, fs::canonical(work).string());
  EXPECT_EQ(app.organization, "local");
  EXPECT_EQ(app.harness_ids, (std::vector<std::string>{"claude", "quonvelli"}));
  EXPECT_EQ(app.share_with, std::vector<std::string>{"lib"});

  // Gone from disk: a save that grants nothing new keeps it, one that widens checks it.
  fs::remove(other);
  // Everything is already on, so nothing widens and the missing folder is tolerated. The save
  // still counts: the revision goes from 1 to 2, which the next call has to pass.
  auto same = switch_all_harnesses(runtime, true, 1);
  ASSERT_TRUE(same.ok()) << same.error().message;
  ASSERT_TRUE(switch_all_harnesses(runtime, false, 2).ok());
  // Going from off to on widens consent, so the roots are checked again and the folder removed
  // above now blocks the save.
  auto widened = switch_all_harnesses(runtime, true, 3);
  ASSERT_FALSE(widened.ok());
  EXPECT_EQ(widened.error().message, "An authorized directory is unavailable.");
}

TEST(SharedMemorySwitch, OnlyAChangedProjectGrantDropsTheCheckpoints) {
  StoreHome h;
  fs::create_directories(h.home.path() / "a");
  fs::create_directories(h.home.path() / "b");
  Runtime runtime = h.open();
  edit_preferences(runtime, [&](Preferences& p) {
    // Roots are stored in canonical form from the start, so that normalising them cannot count as
    // a change and hide what the two saves below are meant to show.
    for (const char* id : {"a", "b"})
      p.projects.push_back({.id = id, .root = fs::canonical(h.home.path() / id).string(), .organization = "local",
                            .harness_ids = {}, .share_with = {}});
  });
  // One checkpoint is live and one is marked deleted. Only the live one may be dropped when a
  // project grant changes.
  h.exec("INSERT INTO shared_checkpoints(harness_id,source,revision,deleted,synced_at) VALUES('pi','/s','r',0,1),"
         "('pi','/gone','r',1,1)");
  // The save normalises what it is given: only the order of `shareWith` moves here...
  edit_preferences(runtime, [](Preferences& p) { p.projects[0].share_with = {"b", "b"}; });
  ASSERT_TRUE(switch_all_harnesses(runtime, false, 0).ok());
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_checkpoints"), "2");
  // ...and here the organization.
  edit_preferences(runtime, [](Preferences& p) { p.projects[0].organization = ""; });
  ASSERT_TRUE(switch_all_harnesses(runtime, false, 1).ok());
  EXPECT_EQ(h.one_text("SELECT group_concat(source) FROM shared_checkpoints"), "/gone");
}

TEST(SharedMemorySwitch, AFailedCommitLeavesTheHeldPolicyAndRevision) {
  StoreHome h;
  Runtime runtime = h.open();
  // Without its audit table the save fails inside the store, after the policy itself has passed
  // every check.
  h.exec("DROP TABLE shared_audit");
  auto r = switch_all_harnesses(runtime, true, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kStoreError);
  // The held policy, revision and generation may move only after a successful commit; otherwise
  // memory would grant what the store never recorded.
  EXPECT_EQ(*runtime.preferences(), Preferences{});
  EXPECT_EQ(runtime.consent_revision(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_policy"), "0");  // rolled back
  EXPECT_EQ(runtime.generation(), 0u);
}

TEST(SharedMemorySwitch, TheLastRevisionCannotBeAdvanced) {
  StoreHome h;
  // Written before the runtime opens, so that it starts from this revision. The number is 2^53 -
  // 1; the save refuses to go past it although the 64-bit revision could hold more.
  h.exec("INSERT INTO shared_meta(key,value) VALUES('policy_revision','9007199254740991')");
  Runtime runtime = h.open();
  // The revision passed equals the stored one, so the refusal cannot be the one for a stale
  // window.
  auto r = switch_all_harnesses(runtime, true, 9007199254740991u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The shared memory consent revision cannot be advanced.");
}

TEST(SharedMemorySwitch, ASaveAnswersEveryWaitingEmbeddingAndForgetsThePendingTurns) {
  StoreHome h;
  Runtime runtime = h.open();
  // Registers a request that nobody will answer, so the save is the only thing that can complete
  // its future.
  auto waiting = runtime.add_request(runtime.next_request_id(), 1);
  ASSERT_TRUE(waiting.ok());
  runtime.remember_turn("claude", "s1", PendingHookTurn{.folder = "/w", .prompt = "p", .generation = 0, .consent_revision = 0});
  ASSERT_TRUE(switch_all_harnesses(runtime, true, 0).ok());
  // A wait of zero seconds shows the answer was already there when the switch returned. It is
  // asserted before get(), which would block forever on an unanswered request.
  ASSERT_EQ(waiting->wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto outcome = waiting->get();
  // The string alternative of the outcome carries a refusal sentence, so a waiting caller learns
  // why it got no embedding.
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), "Shared-memory permissions changed.");
  EXPECT_EQ(runtime.waiting_requests(), 0u);
  EXPECT_EQ(runtime.pending_turns(), 0u);
}

TEST(SharedMemorySwitch, AnUnopenedStoreAnswersItsOwnSentence) {
  // Builds the runtime from an error in place of an opened store. The switch must pass on that
  // sentence unchanged, not replace it with a general store error.
  Runtime failed(fail(std::string(kNewerVersionError)));
  auto r = switch_all_harnesses(failed, true, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNewerVersionError);
}

}  // namespace
}  // namespace qv::shared_memory::testing
