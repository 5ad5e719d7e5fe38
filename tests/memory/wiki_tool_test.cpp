// The wiki tool and the review on real files: each answer as the model reads it, and the
// person's decisions reaching (or not reaching) the page files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/coding/line_diff.h"
#include "app/memory/wiki_review.h"
#include "app/memory/wiki_store.h"
#include "app/memory/wiki_tool.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::memory {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct WikiTool : ::testing::Test {
  test::TempAppDirs dirs;
  fs::path root = wiki_root();
  Json call(const Json& input, bool outside = false) {
    return Json::parse(wiki_tool("quon", OrderedJson::parse(input.dump()), outside));
  }
  Json write(const std::string& path, const std::string& text, bool outside = false) {
    return call({{"action", "write"}, {"path", path}, {"text", text}, {"summary", "  why  "}}, outside);
  }
  Json error(const std::string& message) { return {{"error", message}}; }
  std::int64_t pending() { return count_pending_wiki_changes(); }
  Json changes() {
    auto list = wiki_changes_list();
    EXPECT_TRUE(list) << list.error().message;
    return Json::parse(list->dump());
  }
};

TEST_F(WikiTool, ActionsAnswerAsTheModelReadsThem) {
  put(root / "Projects" / "Plan.md", "# Plan\nShip the garden app.");
  put(root / "Big.md", std::string(262145, 'x'));
  fs::create_directories(root / "Folder.md");
  const std::string action_error = "action must be search, read, write or list.";
  struct Case {
    std::string name;
    Json input;
    bool outside = false;
    Json want;
  };
  const std::vector<Case> cases = {
      {"capitalised action", {{"action", "Read"}, {"path", "Projects/Plan"}}, false, error(action_error)},
      {"no action", {{"path", "x"}}, false, error(action_error)},
      {"action not a text", {{"action", 3}}, false, error(action_error)},
      {"read", {{"action", "read"}, {"path", "Projects/Plan"}}, false,
       {{"path", "Projects/Plan.md"}, {"text", "# Plan\nShip the garden app."}}},
      {"read a missing page", {{"action", "read"}, {"path", "Nope"}}, false,
       error("No page Nope.md. Search first to find the right name.")},
      {"read a bad name", {{"action", "read"}, {"path", "a:b"}}, false, error("a:b.md is not a usable page name.")},
      {"empty text", {{"action", "write"}, {"path", "New"}, {"text", "   "}}, false,
       error("Write the page's Markdown in text.")},
      {"text over 256 KB", {{"action", "write"}, {"path", "New"}, {"text", std::string(262145, 'y')}}, false,
       error("Keep a page under 256 KB.")},
      {"a private block", {{"action", "write"}, {"path", "New"}, {"text", "<private>my pin</private>"}}, false,
       error("Secrets and credentials never go into the wiki.")},
      {"a credential", {{"action", "write"}, {"path", "New"}, {"text", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345"}},
       false, error("Secrets and credentials never go into the wiki.")},
      {"a page that is a folder", {{"action", "write"}, {"path", "Folder"}, {"text", "x"}}, false,
       error("That page cannot be read, so it cannot be changed.")},
      {"a page over 256 KB", {{"action", "write"}, {"path", "Big"}, {"text", "x"}}, false,
       error("That page cannot be read, so it cannot be changed.")},
      {"the same text", {{"action", "write"}, {"path", "Projects/Plan.md"}, {"text", "# Plan\nShip the garden app."}},
       false, {{"unchanged", "Projects/Plan.md"}}},
      {"search with no terms", {{"action", "search"}, {"query", "a b"}}, false, {{"results", Json::array()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.input, c.outside), c.want) << c.name;
  EXPECT_EQ(pending(), 0) << "no case records a change";
}

TEST_F(WikiTool, NewPagesAreSavedAtOnceUnlessTheTurnReadOutsideContent) {
  EXPECT_EQ(write("Clean", "# Clean\n"), Json({{"created", "Clean.md"}}));
  EXPECT_EQ(slurp(root / "Clean.md"), "# Clean\n");

  const Json proposed = write("Tainted", "# From the web\n", true);
  EXPECT_EQ(proposed["proposed"], "Tainted.md");
  EXPECT_EQ(proposed["note"],
            "This turn read outside content, so the new page waits for the person's review in Control. Tell them "
            "what it holds and why.");
  EXPECT_FALSE(fs::exists(root / "Tainted.md"));
  EXPECT_EQ(write("Tainted", "# Another\n", true), error("A version of this page already waits for the person's review."));
  EXPECT_EQ(pending(), 1);
  const Json list = changes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["summary"], "why");
  EXPECT_EQ(list[0]["companion"], "quon");
  EXPECT_EQ(list[0]["stale"], false);
}

TEST_F(WikiTool, ChangesToAnExistingPageAlwaysWaitForReview) {
  put(root / "Plan.md", "one\n");
  for (bool outside : {false, true}) {
    const Json a = write("Plan", outside ? "three\n" : "two\n", outside);
    EXPECT_EQ(a["proposed"], "Plan.md");
    EXPECT_EQ(a["note"],
              "The page already exists, so this change waits for the person's review in Control. Tell them what you "
              "changed and why.");
  }
  EXPECT_EQ(slurp(root / "Plan.md"), "one\n");
  EXPECT_EQ(pending(), 2) << "each differing write records a further change";
}

TEST_F(WikiTool, TheWikiHoldsAtMost2000Pages) {
  for (int i = 0; i < 1999; ++i) put(root / ("p" + std::to_string(i / 500)) / ("Page" + std::to_string(i) + ".md"), "x");
  EXPECT_EQ(write("One more", "x"), Json({{"created", "One more.md"}}));
  EXPECT_EQ(write("Too many", "x"), error("The wiki is full (2 000 pages)."));
}

TEST_F(WikiTool, AListingHoldsAtMost300PathsInByteOrder) {
  for (int i = 0; i < 350; ++i) put(root / ((i % 2 ? "a" : "B") + std::to_string(i) + ".md"), "common word");
  const Json listed = call({{"action", "list"}});
  ASSERT_EQ(listed["pages"].size(), 300u);
  EXPECT_EQ(listed["pages"][0], "B0.md") << "byte order puts upper case first";
  EXPECT_TRUE(std::is_sorted(listed["pages"].begin(), listed["pages"].end()));
}

TEST_F(WikiTool, SearchLimitsAreClamped) {
  for (int i = 0; i < 25; ++i) put(root / ("Page" + std::to_string(i) + ".md"), "common word");
  struct Limit {
    Json limit;
    std::size_t hits;
  };
  for (const auto& l : std::vector<Limit>{{0, 1}, {50, 20}, {-3, 8}, {2.5, 8}, {nullptr, 8}, {5, 5}}) {
    Json input = {{"action", "search"}, {"query", "common"}};
    if (!l.limit.is_null()) input["limit"] = l.limit;
    EXPECT_EQ(call(input)["results"].size(), l.hits) << l.limit.dump();
  }
}

TEST_F(WikiTool, TheReviewAcceptsOnlyAgainstTheTextTheChangeWasMadeFor) {
  test::RecordingSink events;
  put(root / "Plan.md", "one\n");
  write("Plan", "two\n");
  write("Plan", "three\n");
  Json list = changes();
  ASSERT_EQ(list.size(), 2u);
  const std::int64_t newest = list[0]["id"];
  const std::int64_t older = list[1]["id"];
  EXPECT_EQ(list[0]["diff"], "- one\n+ three\n");

  ASSERT_TRUE(wiki_decide_change(events, newest, true));
  EXPECT_EQ(slurp(root / "Plan.md"), "three\n");
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0], (std::pair<std::string, Json>{"wiki-changed", 1}));
  auto twice = wiki_decide_change(events, newest, false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "That change was already decided.");
  EXPECT_EQ(wiki_decide_change(events, 999, true).error().message, "That change was already decided.");

  list = changes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["stale"], true);
  auto stale = wiki_decide_change(events, older, true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "The page changed since this was proposed. Decline it and ask for a fresh change.");
  EXPECT_EQ(slurp(root / "Plan.md"), "three\n");
  ASSERT_TRUE(wiki_decide_change(events, older, false));
  EXPECT_EQ(events.events.back(), (std::pair<std::string, Json>{"wiki-changed", 0}));
  EXPECT_EQ(slurp(root / "Plan.md"), "three\n");
}

TEST_F(WikiTool, AHandEditOrANewFileMakesAChangeStale) {
  test::RecordingSink events;
  put(root / "Plan.md", "one\n");
  write("Plan", "two\n");
  write("Fresh", "from the web\n", true);
  put(root / "Plan.md", "edited by hand\n");
  put(root / "Fresh.md", "appeared\n");
  for (const auto& c : changes()) EXPECT_EQ(c["stale"], true) << c["path"];
  for (const auto& c : changes())
    EXPECT_FALSE(wiki_decide_change(events, c["id"].get<std::int64_t>(), true)) << c["path"];
  EXPECT_EQ(slurp(root / "Fresh.md"), "appeared\n");
}

TEST_F(WikiTool, LongChangesShowTheListingInsteadOfTheLineDiff) {
  auto lines = [](int n, const std::string& word) {
    std::string s;
    for (int i = 0; i < n; ++i) s += word + std::to_string(i) + (i + 1 < n ? "\n" : "");
    return s;
  };
  put(root / "A.md", lines(1000, "a"));
  put(root / "B.md", lines(2000, "b"));
  write("A", lines(3000, "c"));
  write("B", lines(999, "b") + "\nnew");  // 1,000 lines against 2,000: exactly the bound
  for (const auto& c : changes()) {
    const std::string diff = c["diff"];
    if (c["path"] == "A.md") {
      EXPECT_TRUE(diff.starts_with("+ c0\n+ c1\n")) << diff.substr(0, 40);
      EXPECT_TRUE(diff.ends_with("+ c2999")) << diff.substr(diff.size() - 20);
    } else {
      EXPECT_TRUE(diff.starts_with("  …\n  b996\n  b997\n  b998\n- b999\n")) << diff.substr(0, 60);
      EXPECT_TRUE(diff.ends_with("- b1999\n+ new\n")) << diff.substr(diff.size() - 30);
    }
  }
}

TEST(LineDiff, ShowsChangesWithThreeLinesAround) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "l" + std::to_string(i) + "\n";
  std::string middle = twenty;
  middle.replace(middle.find("l10\n"), 4, "ten\n");
  struct Case {
    std::string name, old_text, new_text, want;
  };
  const std::vector<Case> cases = {
      {"equal", "a\nb\n", "a\nb\n", "No change."},
      {"final line feed and carriage returns only", "a\r\nb", "a\nb\n", "No change."},
      {"middle of twenty", twenty, middle, "  …\n  l7\n  l8\n  l9\n- l10\n+ ten\n  l11\n  l12\n  l13\n  …\n"},
      {"first line", "a\nb\nc\nd\ne\nf\n", "z\nb\nc\nd\ne\nf\n", "- a\n+ z\n  b\n  c\n  d\n  …\n"},
      {"last line", "a\nb\nc\nd\ne\n", "a\nb\nc\nd\nz\n", "  …\n  b\n  c\n  d\n- e\n+ z\n"},
      {"from empty", "", "x\ny\n", "+ x\n+ y\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(coding::unified_diff(c.old_text, c.new_text), c.want) << c.name;
}

TEST_F(WikiTool, TheOverviewLintsLinks) {
  put(root / "Projects" / "Plan.md", "See [[ Notes |x]] and [[Other/Plan.md|the plan]] and [[Plan#Goals]].");
  put(root / "Notes.MD", "[[]] [[ | x]] [[Missing page]] back to [[plan]] [[unclosed");
  put(root / "Lonely.md", "nothing links here [[Notes");
  auto report = wiki_overview_report();
  ASSERT_TRUE(report) << report.error().message;
  Json o = Json::parse(report->dump());
  EXPECT_EQ(o["folder"], root.string());
  EXPECT_EQ(o["pending"], 0);
  EXPECT_EQ(o["lint"]["pages"], 3);
  std::set<std::vector<std::string>> broken;
  for (const auto& b : o["lint"]["broken"]) broken.insert(b.get<std::vector<std::string>>());
  // Notes.MD keeps ".md" in its name, so a link to Notes is broken.
  EXPECT_EQ(broken, (std::set<std::vector<std::string>>{{"Projects/Plan.md", "Notes"}, {"Notes.MD", "Missing page"}}));
  std::set<std::string> orphans;
  for (const auto& p : o["lint"]["orphans"]) orphans.insert(p.get<std::string>());
  EXPECT_EQ(orphans, (std::set<std::string>{"Notes.MD", "Lonely.md"}));
}

TEST_F(WikiTool, OnePageAloneIsNoOrphan) {
  put(root / "Only.md", "x");
  auto report = wiki_overview_report();
  ASSERT_TRUE(report);
  EXPECT_TRUE((*report)["lint"]["orphans"].empty());
}

}  // namespace
}  // namespace qv::memory
