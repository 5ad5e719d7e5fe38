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
  EXPECT_EQ(register_subagent_run(std::nullopt, "t:conversation#subagent:1", at), std::nullopt);
  EXPECT_FALSE(find_subagent_run("t:conversation#subagent:1"));
  EXPECT_EQ(register_subagent_run("t", "t:conversation#subagent:2", at), "t:conversation#subagent:2");
  auto run = find_subagent_run("t:conversation#subagent:2");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->companion_id, "t");
  end_subagent_run("t:conversation#subagent:2");
  EXPECT_FALSE(find_subagent_run("t:conversation#subagent:2"));
  EXPECT_EQ(background_stop_result("k", "gone"),
            R"({"session_id":"k","status":"error","error":"This task stopped and could not continue in the background: gone"})");
}

}  // namespace
}  // namespace qv::companions
