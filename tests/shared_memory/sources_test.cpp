/*
 * Checks that sources recorded at the last sync but no longer found are reported as vanished with
 * their revisions, and pins two small helpers for comparing optional text and reporting
 * enumeration errors.
 */
#include <gtest/gtest.h>

#include "app/shared_memory/sources.h"

namespace qv::shared_memory {
namespace {

TEST(SharedMemorySources, SourcesGoneSinceTheLastSyncAreNeverLiveOnes) {
  FoundSources<int> found;
  found[std::filesystem::path("/t/a.jsonl")] = 1;
  found[std::filesystem::path("/t/b/")] = 2;
  found[std::filesystem::path("/t/b")] = 3;  // one path: the later entry stays
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("/t/b"), 3);
  const std::map<std::string, std::string> synced = {
      {"/t/a.jsonl", "r1"}, {"/t/b", "r2"}, {"/t/gone.jsonl", "r3"}, {"live:chat", "r4"}, {"/t/a.jsonl/", "r5"}};
  // The live: key is skipped though it was not found, and "/t/a.jsonl/" counts as the found
  // "/t/a.jsonl".
  EXPECT_EQ(vanished_sources(synced, found), (std::vector<std::pair<std::string, std::string>>{{"/t/gone.jsonl", "r3"}}));
  EXPECT_TRUE(optional_text_differs(std::nullopt, "x"));
  EXPECT_TRUE(optional_text_differs(std::string("x"), "y"));
  EXPECT_FALSE(optional_text_differs(std::string("x"), "x"));
  EXPECT_EQ(enumeration_error().message, kEnumerationError);
}

}  // namespace
}  // namespace qv::shared_memory
