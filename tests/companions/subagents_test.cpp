/*
 * Checks that subagent kinds are found by exact name, and that a run table keeps a run from add
 * until end. A failed lookup gives null, while asking for instructions by an unknown name falls
 * back to the general kind. A run carries the companion id given to add and is found by its run id
 * until end removes it.
 */
#include "app/companions/subagents.h"

#include <gtest/gtest.h>

namespace qv::companions {
namespace {

TEST(SubagentKinds, ExactNamesAndTheGeneralFallback) {
  ASSERT_NE(subagent_kind_lookup("explore"), nullptr);
  EXPECT_TRUE(subagent_kind_lookup("explore")->read_only);
  EXPECT_FALSE(subagent_kind_lookup("general")->read_only);
  EXPECT_EQ(subagent_kind_lookup("Explore"), nullptr);
  EXPECT_EQ(subagent_instructions("Explore"), subagent_kind_lookup("general")->instructions);
  EXPECT_TRUE(subagent_instructions("explore").starts_with("You are a file and web search specialist."));
}

TEST(SubagentRuns, OnlyACompanionsRunIsRegistered) {
  const auto at = std::chrono::steady_clock::now();
  SubagentRuns runs;
  // Without a companion id nothing is stored: add returns no id, and the find below comes back
  // empty.
  EXPECT_EQ(runs.add(std::nullopt, "t:conversation#subagent:1", at), std::nullopt);
  EXPECT_FALSE(runs.find("t:conversation#subagent:1"));
  EXPECT_EQ(runs.add("t", "t:conversation#subagent:2", at), "t:conversation#subagent:2");
  auto run = runs.find("t:conversation#subagent:2");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->companion_id, "t");
  runs.end("t:conversation#subagent:2");
  EXPECT_FALSE(runs.find("t:conversation#subagent:2"));
  EXPECT_EQ(background_stop_result("k", "gone"),
            R"({"session_id":"k","status":"error","error":"This task stopped and could not continue in the background: gone"})");
}

// Each program's table is its own: a run one registers is not seen, replaced or ended by another.
TEST(SubagentRuns, TwoTablesShareNothing) {
  const auto at = std::chrono::steady_clock::now();
  SubagentRuns first;
  SubagentRuns second;
  ASSERT_TRUE(first.add("a", "a:conversation#subagent:1", at));
  EXPECT_FALSE(second.find("a:conversation#subagent:1"));
  // The second table takes the same run id with another companion and a start five seconds later,
  // so shared storage would show in either field checked on the first.
  ASSERT_TRUE(second.add("b", "a:conversation#subagent:1", at + std::chrono::seconds(5)));
  EXPECT_EQ(first.find("a:conversation#subagent:1")->companion_id, "a");
  EXPECT_EQ(first.find("a:conversation#subagent:1")->started, at);
  second.end("a:conversation#subagent:1");
  EXPECT_FALSE(second.find("a:conversation#subagent:1"));
  ASSERT_TRUE(first.find("a:conversation#subagent:1"));
}

}  // namespace
}  // namespace qv::companions
