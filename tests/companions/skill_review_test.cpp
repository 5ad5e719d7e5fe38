/*
 * Tests the guard that lets a single skill review run per companion id, and the digest that turns
 * stored messages into role and text pairs. The guard is tried first in sequence and then by eight
 * threads at once, with each successful try_begin matched by a later end. The digest is driven by
 * a table of message lists and the pairs they must give.
 */
#include "app/companions/skill_review.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv::companions {
namespace {

TEST(SkillReviewGuard, OneReviewPerCompanionAtATime) {
  SkillReviewsRunning running;
  EXPECT_TRUE(running.try_begin("guard-a"));
  EXPECT_FALSE(running.try_begin("guard-a"));
  EXPECT_TRUE(running.try_begin("guard-b"));
  running.end("guard-a");
  EXPECT_TRUE(running.try_begin("guard-a"));
  running.end("guard-a");
  running.end("guard-b");
}

TEST(SkillReviewGuard, OfReviewsStartedTogetherExactlyOneRuns) {
  SkillReviewsRunning running;
  // Several threads may add to this at once, hence atomic. No thread calls end, so a second
  // success could only mean that two of them got past try_begin for the same id.
  std::atomic<int> begun{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (running.try_begin("guard-race")) ++begun;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(begun.load(), 1);
  running.end("guard-race");
}

TEST(SkillReviewDigest, PairsKeepOrderAndSkipPrivateAndSummaries) {
  struct Case {
    const char* name;
    std::vector<OrderedJson> messages;
    std::vector<DigestPair> pairs;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"plain",
       {OrderedJson{{"role", "user"}, {"content", "Book a table"}},
        OrderedJson{{"role", "assistant"}, {"content", "Booked for eight."}}},
       {{"user", "Book a table"}, {"assistant", "Booked for eight."}}},
      {"private skipped",
       {OrderedJson{{"role", "user"}, {"content", "secret"}, {"quonvelli_private", true}},
        OrderedJson{{"role", "user"}, {"content", "kept"}, {"quonvelli_private", false}}},
       {{"user", "kept"}}},
      {"summary skipped",
       {OrderedJson{{"role", "user"}, {"content", "Earlier: ..."}, {"quonvelli_compaction", OrderedJson::object()}},
        OrderedJson{{"role", "assistant"}, {"content", "Next."}}},
       {{"assistant", "Next."}}},
      {"parts joined",
       {OrderedJson{{"role", "user"},
                    {"content", OrderedJson::array({OrderedJson{{"type", "text"}, {"text", "one"}},
                                                    OrderedJson{{"type", "image_url"}},
                                                    OrderedJson{{"type", "text"}, {"text", "two"}}})}}},
       {{"user", "one\ntwo"}}},
  };
  // In the last case the image part adds neither text nor a blank line between the two text parts.
  for (const auto& c : cases) EXPECT_EQ(message_role_text_pairs(c.messages), c.pairs) << c.name;
}

}  // namespace
}  // namespace qv::companions
