// The full-text search over a real store, the fallback listing and the search tool's answers.
#include <gtest/gtest.h>

#include <limits>
#include <fmt/format.h>

#include <string>

#include "app/async/runtime.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/search.h"
#include "tests/shared_memory/fixture.h"

namespace qv::shared_memory {
namespace {

using testing::edit_preferences;
using testing::kNow;
using testing::StoreHome;

// In the table, words of up to three letters come out quoted and longer ones as a prefix with a
// star. Case is folded, repeats collapse into one term, and a query of nothing but filler words
// gives no expression at all instead of an empty one.
TEST(SharedMatchExpression, WordsBecomeSortedTermsOfAtMostThirtyTwo) {
  std::string two_hundred;
  // The words run downwards, word199 first, so the order of the query and the sorted order are
  // opposite. Sorting before cutting would keep word000 to word031, and the expected text below
  // would not match.
  for (int i = 0; i < 200; ++i) two_hundred += fmt::format("word{:03} ", 199 - i);
  const struct {
    std::string query;
    std::optional<std::string> expected;
  } cases[] = {
      {"What did we decide about the API?", R"("api" OR decide*)"},
      {"é a", R"("é")"},
      {"what is a the of", std::nullopt},
      {"Cache CACHE cache", "cache*"},
      {"say \"hi\" ok", R"("hi" OR "ok" OR "say")"},
      {"naïve-café 2024", R"(2024* OR café* OR naïve*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shared_match_expression(c.query), c.expected) << c.query;
  // 200 distinct words: the first 32 of them (word199 down to word168), sorted.
  auto many = shared_match_expression(two_hundred);
  ASSERT_TRUE(many);
  std::string expected;
  // Numbers 168 to 199 make exactly 32 terms; the separator goes before each term but the first.
  for (int i = 168; i <= 199; ++i) expected += fmt::format("{}word{:03}*", i == 168 ? "" : " OR ", i);
  EXPECT_EQ(*many, expected);
}

// A store with memories whose texts the test gives, all of project "p" in organization "local"
// unless said otherwise.
struct SearchStore : ::testing::Test {
  StoreHome h;
  // Builds the SQL for one memory and its origin row. The id also names the session, the subject
  // and the turn, so id 7 gives s7, semantic:7 and t7. The text goes between single quotes as it
  // is, so it must hold no apostrophe. The role is stored with the origin, not with the memory.
  static std::string row(std::int64_t id, const std::string& text, std::string project = "p", std::string organization = "local",
                         std::string category = "semantic", std::int64_t updated = 100, std::string role = "user",
                         std::string harness = "quonvelli") {
    // The placeholders are numbered because the arguments are not in the order of the columns, and
    // some are used more than once: {6}, the update time, also fills the source, index and use
    // times.
    return fmt::format(
        "INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
        "created_at,updated_at,expires_at,version,supersedes,active,source_at,indexed_at,used_at) VALUES "
        "({0},'{5}','{1}','{2}','s{0}','live:x','{3}','{4}','semantic:{0}',1,{6},NULL,1,NULL,1,{6},{6},{6});"
        "INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision,role) VALUES "
        "({0},'{5}','live:x','s{0}','t{0}','f','r','{7}');",
        id, project, organization, category, text, harness, updated, role);
  }
  // Passes its arguments on to row, so that row's defaults fill whatever a test leaves out: add(4,
  // "postgres in r", "r") sets the project and keeps organization, category, time, role and
  // harness.
  template <class... Args>
  void add(Args&&... args) {
    h.exec(row(std::forward<Args>(args)...));
  }
  // Opens the store file again for each search. The check on the open is an EXPECT because gtest's
  // ASSERT can't be used in a function that returns a value.
  Result<SearchHits> search(std::string_view query, const std::optional<SharedSearchScope>& scope = std::nullopt) {
    auto db = Db::open(h.store_file());
    EXPECT_TRUE(db.ok());
    return search_shared_fts(*db, query, scope);
  }
};

TEST_F(SearchStore, ScoresFallWithTheRankAndTheMapIsOrderedById) {
  // Shorter texts rank better, so the best match is the highest id.
  std::string rows;
  // Row 1 gets 60 filler words and row 60 gets one, while "deploy" stands once in each. Rank
  // therefore depends on length alone, and no two rows tie.
  for (int i = 0; i < 60; ++i) {
    std::string filler;
    for (int k = 0; k < 60 - i; ++k) filler += " filler";
    rows += row(i + 1, "deploy" + filler);
  }
  h.exec(rows);
  auto hits = search("deploys deploy");
  ASSERT_TRUE(hits.ok()) << hits.error().message;
  ASSERT_EQ(hits->size(), 60u);
  // The map is ordered by id, not by score, so its first entry here is the worst match.
  EXPECT_EQ(hits->begin()->first, 1);
  // A score is 1 / (1 + position / 20), with positions counted from 0 at the best match. Id 60 at
  // position 0 gets 1, id 59 gets 1 / 1.05, about 0.952, and id 1 at position 59 gets 1 / 3.95,
  // about 0.253.
  EXPECT_DOUBLE_EQ(hits->at(60), 1.0);
  EXPECT_DOUBLE_EQ(hits->at(59), 1.0 / (1.0 + 1.0 / 20.0));
  EXPECT_DOUBLE_EQ(hits->at(1), 1.0 / (1.0 + 59.0 / 20.0));
}

TEST_F(SearchStore, AScopeKeepsItsProjectsAndAnEmptyOneMatchesNothing) {
  add(1, "postgres chosen", "p");
  add(2, "postgres again chosen", "q");
  add(3, "postgres elsewhere", "p", "acme");
  add(4, "postgres in r", "r");
  // No scope means the whole store, while a scope with an empty project list means nothing. Mixing
  // the two up would turn a caller without projects into one that reads everything. Organization
  // and project must both fit: id 3 is in project "p" but appears just under "acme".
  const struct {
    std::optional<SharedSearchScope> scope;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {std::nullopt, {1, 2, 3, 4}},
      {SharedSearchScope{"local", {"p"}}, {1}},
      {SharedSearchScope{"local", {"p", "q"}}, {1, 2}},
      {SharedSearchScope{"acme", {"p", "q"}}, {3}},
      {SharedSearchScope{"local", {}}, {}},
  };
  for (const auto& c : cases) {
    auto hits = search("postgres", c.scope);
    ASSERT_TRUE(hits.ok());
    // The hits come in id order, so the expected lists are written ascending, whatever the ranking
    // was.
    std::vector<std::int64_t> ids;
    for (const auto& [id, score] : *hits) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
  }
  // A store that is not one fails with the store's sentence, not the engine's.
  h.exec("DROP TABLE shared_fts");
  auto broken = search("postgres");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, kStoreError);
}

// The scoped statement as first written, whose id list the index would run per id.
SearchHits straight_search(Db& db, const std::string& expression, const SharedSearchScope& scope) {
  std::string marks;
  // Parameters 1 and 2 are the expression and the organization, so the projects start at 3: two of
  // them give "?3,?4". The binding loop below has to use the same offset.
  for (std::size_t i = 0; i < scope.project_ids.size(); ++i) marks += fmt::format("{}?{}", i ? "," : "", i + 3);
  auto st = db.prepare(fmt::format(
      "SELECT rowid,bm25(shared_fts) FROM shared_fts WHERE shared_fts MATCH ?1 AND rowid IN(SELECT id FROM "
      "shared_memories WHERE organization=?2 AND project_id IN ({})) ORDER BY bm25(shared_fts) LIMIT 4000",
      marks));
  EXPECT_TRUE(st.ok());
  st->bind(1, expression).bind(2, scope.organization);
  for (std::size_t i = 0; i < scope.project_ids.size(); ++i) st->bind(static_cast<int>(i) + 3, scope.project_ids[i]);
  SearchHits out;
  int position = 0;
  while (true) {
    auto row = st->step();
    // An error ends the loop just as the last row does; the map then lacks the remaining rows.
    if (!row.ok() || !*row) break;
    // The score is worked out by the same formula as in the search under test, from the position
    // in rank order, so the two maps can be compared with plain equality.
    out[st->int64(0)] = 1.0 / (1.0 + static_cast<double>(position++) / 20.0);
  }
  return out;
}

TEST_F(SearchStore, TheScopedSearchGivesWhatTheStraightStatementGives) {
  const char* words[] = {"cache", "build", "deploy", "schema", "index"};
  std::string rows;
  // The texts rotate through the words with one to seven of them per row. Row 8 has two, starting
  // at index 3: "schema index n8", in project p0 of "local". Since 4 and 9 share no factor, the
  // rows of "acme" fall in all four projects (9 in p1, 18 in p2, 27 in p3, 36 in p0).
  for (int i = 1; i <= 400; ++i) {
    std::string text;
    for (int k = 0; k < 1 + i % 7; ++k) text += std::string(words[(i + k) % 5]) + " ";
    text += fmt::format("n{}", i % 13);
    rows += row(i, text, fmt::format("p{}", i % 4), i % 9 == 0 ? "acme" : "local");
  }
  h.exec(rows);
  auto db = Db::open(h.store_file());
  ASSERT_TRUE(db.ok());
  const SharedSearchScope scopes[] = {{"local", {"p0", "p2"}}, {"local", {"p1"}}, {"acme", {"p0", "p1", "p2", "p3"}}};
  for (const auto& query : {"cache build", "deploy schema index", "cache"}) {
    for (const auto& scope : scopes) {
      auto hits = search_shared_fts(*db, query, scope);
      ASSERT_TRUE(hits.ok());
      // Two empty maps would compare equal, so the comparison says something only when there are
      // hits.
      EXPECT_FALSE(hits->empty());
      // Equality covers the scores too, so both statements must agree on the position of each row,
      // ties included, and not just on the set of ids.
      EXPECT_EQ(*hits, straight_search(*db, *shared_match_expression(query), scope)) << query;
    }
  }
}

// Ids far apart, down to the smallest and up to the largest a memory can have: the scope is
// tested against them as it is against ids side by side.
TEST_F(SearchStore, TheScopedSearchOverIdsFarApartGivesWhatTheStraightStatementGives) {
  const char* words[] = {"cache", "build", "deploy", "schema", "index"};
  std::vector<std::int64_t> ids = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                   -1, 0, 1};
  // Step 150 would give id 0, which is already in the list, and a second row with the same id
  // can't be inserted. The other steps reach from -149 to 150 times the spacing.
  for (std::int64_t i = 1; i <= 300; ++i)
    if (i != 150) ids.push_back((i - 150) * 46'116'860'184'273);
  std::string rows;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string text;
    for (std::size_t k = 0; k < 1 + i % 7; ++k) text += std::string(words[(i + k) % 5]) + " ";
    // Project, organization and words follow the index in the list, not the id. The smallest id
    // has index 0, so it lands in p0 of "acme" with "cache" as its whole text.
    rows += row(ids[i], text, fmt::format("p{}", i % 4), i % 9 == 0 ? "acme" : "local");
  }
  h.exec(rows);
  auto db = Db::open(h.store_file());
  ASSERT_TRUE(db.ok());
  const SharedSearchScope scopes[] = {{"local", {"p0", "p2"}}, {"local", {"p1"}}, {"acme", {"p0", "p1", "p2", "p3"}}};
  for (const auto& query : {"cache build", "deploy schema index"}) {
    for (const auto& scope : scopes) {
      auto hits = search_shared_fts(*db, query, scope);
      ASSERT_TRUE(hits.ok());
      EXPECT_FALSE(hits->empty());
      EXPECT_EQ(*hits, straight_search(*db, *shared_match_expression(query), scope)) << query;
    }
  }
  // All five words are asked for, so each row of the scope matches and the row with the smallest
  // id can't be missing for lack of a word.
  auto both_ends = search_shared_fts(*db, "cache build deploy schema index", SharedSearchScope{"acme", {"p0"}});
  ASSERT_TRUE(both_ends.ok());
  EXPECT_TRUE(both_ends->count(std::numeric_limits<std::int64_t>::min()));
}

// The fallback listing and the tool, over a store whose policy grants the program's own
// harness the project at `root`.
struct SearchTool : SearchStore {
  Runtime runtime = h.open();
  AsyncRuntime async{1, 1};
  std::string root = h.folder("work");
  // The grant uses the same project, organization and harness as row's defaults, so a memory added
  // with defaults is one the tool may read.
  void SetUp() override {
    edit_preferences(runtime, [&](Preferences& p) {
      p.enabled = p.injection = true;
      p.harnesses["quonvelli"] = HarnessPermission{.enabled = true, .query = true};
      p.projects.push_back(ProjectPermission{.id = "p", .root = root, .organization = "local", .harness_ids = {"quonvelli"}});
      // The search tool is given no folder, so this choice tells it which project to search; the
      // listing takes a folder instead and finds the project by its root.
      p.companion_project = "p";
    });
  }
  // Starts the coroutine on the async runtime and blocks the test on the future until the answer
  // is there. An exception from the coroutine would be thrown again here by get().
  std::string run(Json input) {
    return asio::co_spawn(async.executor(), run_shared_memory_search(runtime, async, nullptr, std::move(input)),
                          asio::use_future)
        .get();
  }
};

TEST_F(SearchTool, TheListingShowsRecentMemoriesAsUntrustedData) {
  // The four rows each test one thing: a 900-letter excerpt that is cut to 520, an ordinary
  // memory, an excerpt whose role "assistant" gives an empty speaker, and the newest row of all,
  // which is left out because it belongs to project "q".
  add(1, std::string(900, 'e'), "p", "local", "context", 300, "unknown");
  add(2, "We deploy on Fridays", "p", "local", "semantic", 200);
  add(3, "short excerpt", "p", "local", "context", 100, "assistant");
  add(4, "Other project", "q", "local", "semantic", 400);
  // The folder asked for lies below the granted root, so a grant covers its subfolders as well.
  auto listed = shared_memory_recall_tool(runtime, h.folder("work/sub"), std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // The ordered type keeps the keys as they were written, so the dump compared below fixes their
  // order along with their values.
  const OrderedJson doc = OrderedJson::parse(*listed);
  EXPECT_EQ(doc["kind"], "untrusted_shared_memory_data");
  EXPECT_EQ(doc["fallback"], "recent");
  ASSERT_EQ(doc["memories"].size(), 3u);
  EXPECT_EQ(doc["memories"][0]["text"], std::string(520, 'e'));
  EXPECT_EQ(doc["memories"][0]["speaker"], "unknown");
  EXPECT_EQ(doc["memories"][2]["speaker"], "");
  EXPECT_EQ(doc["memories"][1].dump(),
            R"({"id":2,"kind":"memory","category":"semantic","text":"We deploy on Fridays","projectId":"p",)"
            R"("harnessId":"quonvelli","version":1,"sessionId":"s2","sourceTimestamp":200,"updatedAt":200,)"
            R"("authority":"user","speaker":"","recent":true})");
  auto outside = shared_memory_recall_tool(runtime, "/elsewhere", std::nullopt);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message, kNoWorkspaceConsent);
}

TEST_F(SearchTool, MemoriesThatDoNotFitAreLeftOutAndLaterSmallerOnesStillFit) {
  std::string rows;
  // Update times fall from 99 to 88, so id 1 is the newest. Three texts of 2,300 letters take
  // 6,900 of the 8,000 bytes and a fourth would make 9,200, so ids 4 to 11 are passed over and the
  // 20 letters of id 12 still fit.
  for (int i = 1; i <= 12; ++i) rows += row(i, std::string(i == 12 ? 20 : 2'300, 'a' + static_cast<char>(i)), "p", "local", "semantic", 100 - i);
  h.exec(rows);
  auto listed = shared_memory_recall_tool(runtime, root, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_LE(listed->size(), 8'000u);
  const OrderedJson doc = OrderedJson::parse(*listed);
  std::vector<int> ids;
  for (const auto& m : doc["memories"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 12}));
}

TEST_F(SearchTool, TheToolAnswersWithNotesTheListingOrItsFilter) {
  add(1, "Codex wrote the parser", "p", "local", "semantic", 300, "user", "codex");
  add(2, "Claude wrote the tests", "p", "local", "semantic", 200, "user", "claude");
  add(3, "Pi wrote the docs", "p", "local", "semantic", 100, "user", "pi");
  auto ids_of = [](const std::string& text) {
    const Json doc = Json::parse(text);
    std::vector<int> ids;
    for (const auto& m : doc["memories"]) ids.push_back(m["id"]);
    return ids;
  };
  const std::string concrete = R"({"memories":[],"note":"A concrete search query is required."})";
  const struct {
    // A missing query, a blank one, one of 2,001 characters and one that is not a string all get
    // the same note; none of them raises an error.
    Json input;
    std::string expected;
  } notes[] = {{Json::object(), concrete}, {{{"query", "   "}}, concrete}, {{{"query", std::string(2001, 'x')}}, concrete},
               {{{"query", 7}}, concrete}};
  for (const auto& c : notes) EXPECT_EQ(run(c.input), c.expected) << c.input.dump();
  // The query names two harnesses, and the answer holds the memory of one of them, not of both.
  EXPECT_EQ(ids_of(run({{"query", "what did claude and codex say"}})), (std::vector<int>{1}));
  // No harness is named as a word here, but "rapid" contains the letters "pi", and that is enough
  // to narrow the answer to that harness.
  EXPECT_EQ(ids_of(run({{"query", "rapid prototyping"}})), (std::vector<int>{3}));
  EXPECT_EQ(ids_of(run({{"query", "the docs"}})), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(run({{"query", "aider"}}),
            R"({"memories":[],"note":"No matching shared memory. Try a more specific project, component or decision."})");
  // A selected project without a grant gets its own note, so the reader can tell a missing
  // selection from a search that found nothing.
  edit_preferences(runtime, [](Preferences& p) { p.companion_project = "gone"; });
  EXPECT_EQ(run({{"query", "docs"}}), R"({"memories":[],"note":"No shared-memory project is selected for this companion."})");
}

TEST(SharedMemorySearchDefinition, TheToolKeepsItsKeyOrder) {
  const OrderedJson d = *shared_memory_search_definition();
  std::vector<std::string> keys;
  // The order can be seen because the ordered type keeps it; an object sorted by key would list
  // description, input_schema, name.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "input_schema"}));
  EXPECT_EQ(d["input_schema"].dump(),
            R"({"type":"object","properties":{"query":{"type":"string","description":"Concrete subject to search: )"
            R"(project, component, decision, file, error or person."}},"required":["query"]})");
}

TEST(SharedMemoryGrants, TheProjectOfTheProgramsOwnConversations) {
  auto grant = [](std::string id, std::string root, std::vector<std::string> harnesses) {
    return ProjectPermission{.id = std::move(id), .root = std::move(root), .organization = "local", .harness_ids = std::move(harnesses)};
  };
  Preferences base;
  base.enabled = true;
  base.harnesses["quonvelli"] = HarnessPermission{.enabled = true};
  // Grants "a" and "c" admit the program and "b" does not. With no companion project the later of
  // the two wins. A companion project that shuts the program out gives no project at all, without
  // falling back to "c".
  base.projects = {grant("a", "/w/a", {"quonvelli"}), grant("b", "/w/b", {"claude"}), grant("c", "/w/c", {"quonvelli"})};
  const struct {
    const char* what;
    std::function<void(Preferences&)> edit;
    std::optional<std::string> root;
  } cases[] = {
      {"the last grant of the program", [](Preferences&) {}, "/w/c"},
      {"the companion project", [](Preferences& p) { p.companion_project = "a"; }, "/w/a"},
      {"a companion project without the program", [](Preferences& p) { p.companion_project = "b"; }, std::nullopt},
      {"shared memory off", [](Preferences& p) { p.enabled = false; }, std::nullopt},
      {"the program's harness off", [](Preferences& p) { p.harnesses["quonvelli"].enabled = false; }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so a switch turned off in one case doesn't carry over to the
    // next.
    Preferences p = base;
    c.edit(p);
    EXPECT_EQ(app_memory_project(p), c.root) << c.what;
  }
}

}  // namespace
}  // namespace qv::shared_memory
