/*
 * Checks how memory excerpts are weighted by age and then chosen, with a table of cases and one
 * loop in each of the two tests. The first test multiplies a score by a factor that falls from 1.1
 * for a new excerpt towards 0.9 for a very old one. The second checks the ids picked from the
 * weighted scores, in order. Both pass the clock in as an argument, so the results do not depend
 * on when they run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "app/memory/excerpt_selection.h"

namespace qv::memory {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'800'000'000'000;

// The expected factors fit 0.9 + 0.2 * 0.5^(age / 90 days): 180 days gives 0.9 + 0.05 = 0.95.
TEST(ExcerptDecayScore, WeighsByAgeAndLeavesUnknownTimesAlone) {
  const ExcerptFactsById facts = {{1, {kNow, "a"}},          {2, {kNow - 90 * kDay, "a"}},
                                  {3, {kNow - 180 * kDay, "a"}}, {4, {0, "a"}},
                                  {5, {kNow + kDay, "a"}}};
  struct Case {
    std::int64_t id;
    std::int64_t now;
    double factor;
  } cases[] = {
      {1, kNow, 1.1}, {2, kNow, 1.0}, {3, kNow, 0.95}, {4, kNow, 1.0},  // `at` 0 keeps its score
      {1, 0, 1.0},                                                      // no clock: unchanged
      {5, kNow, 1.1},                                                   // from the future: age 0
  };
  for (const auto& c : cases) {
    auto decayed = excerpt_decay_score(facts, c.now, c.id, 2.0);
    // An empty result ends the test here, because the next lines dereference it.
    ASSERT_TRUE(decayed) << c.id;
    EXPECT_EQ(decayed->id, c.id);
    EXPECT_NEAR(decayed->score, 2.0 * c.factor, 1e-9) << c.id;
  }
  EXPECT_FALSE(excerpt_decay_score(facts, kNow, 99, 1.0));
  // An age of 7.776e14 ms still fits in 64 bits, and the factor has settled at 0.9.
  EXPECT_NEAR(excerpt_decay_score({{7, {1, "x"}}}, 1 + 9'000'000 * kDay, 7, 1.0)->score, 0.9, 1e-9);
  // The factor alone, near the clock's start: new, 90 days and 90,000 days old.
  const auto factor = [](std::int64_t at, std::int64_t now) {
    return excerpt_decay_score({{0, {at, {}}}}, now, 0, 1.0)->score;
  };
  EXPECT_NEAR(factor(1'000, 1'000), 1.1, 1e-9);
  EXPECT_NEAR(factor(1, 1 + 90 * kDay), 1.0, 1e-9);
  EXPECT_NEAR(factor(1, 1 + 90'000 * kDay), 0.9, 1e-6);
}

// In the first case id 3 outscores id 4 but is passed over, since conversation "a" already has
// two. In the age case 1.0 * 0.9 = 0.9 loses to 0.95 * 1.1 = 1.045.
TEST(SelectMemoryExcerpts, TwoPerConversationFourInAllBestFirst) {
  struct Case {
    const char* name;
    std::vector<ExcerptCandidate> candidates;
    ExcerptFactsById facts;
    std::vector<std::int64_t> chosen;
  } cases[] = {
      {"two of the best conversation and two of the next",
       {{1, 0.9}, {2, 0.8}, {3, 0.7}, {4, 0.6}, {5, 0.5}, {6, 0.4}},
       {{1, {kNow, "a"}}, {2, {kNow, "a"}}, {3, {kNow, "a"}}, {4, {kNow, "b"}}, {5, {kNow, "b"}}, {6, {kNow, "b"}}},
       {1, 2, 4, 5}},
      {"equal scores put the higher id first",
       {{3, 0.5}, {8, 0.5}, {5, 0.5}},
       {{3, {kNow, "a"}}, {8, {kNow, "b"}}, {5, {kNow, "c"}}},
       {8, 5, 3}},
      {"age reorders close scores",
       {{1, 1.0}, {2, 0.95}},
       {{1, {kNow - 3'650 * kDay, "a"}}, {2, {kNow, "b"}}},
       {2, 1}},
      {"ids missing from the map are dropped",
       {{1, 0.9}, {2, 0.8}},
       {{2, {kNow, "a"}}},
       {2}},
      {"at most four",
       {{1, 0.1}, {2, 0.2}, {3, 0.3}, {4, 0.4}, {5, 0.5}},
       {{1, {kNow, "a"}}, {2, {kNow, "b"}}, {3, {kNow, "c"}}, {4, {kNow, "d"}}, {5, {kNow, "e"}}},
       {5, 4, 3, 2}},
      {"nothing to choose", {}, {}, {}},
      {"a NaN score sorts without breaking the order",
       {{1, std::numeric_limits<double>::quiet_NaN()}, {2, 0.5}, {3, 0.7}},
       {{1, {kNow, "a"}}, {2, {kNow, "b"}}, {3, {kNow, "c"}}},
       {1, 3, 2}},
  };
  // Comparing whole vectors checks the order as well as the ids.
  for (const auto& c : cases) EXPECT_EQ(select_memory_excerpts(c.candidates, c.facts, kNow), c.chosen) << c.name;
}

}  // namespace
}  // namespace qv::memory
