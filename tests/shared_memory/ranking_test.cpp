// Reading a prompt, matching terms, weights, dates and the excerpt around the best sentence.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/shared_memory/ranking.h"

namespace qv::shared_memory {
namespace {

using Kind = TimeReference::Kind;
using Words = std::vector<std::string>;

TEST(MemoryQueryAnalysis, APromptGivesItsTermsFlagNamesAndDate) {
  const auto q = analyze_memory_query("What did I decide about the Build Cache in March 2024?");
  EXPECT_EQ(q.terms, (Words{"decide", "build", "cache", "march", "2024"}));
  EXPECT_TRUE(q.first_person);
  EXPECT_EQ(q.names, (std::set<std::string>{"build", "cache", "march"}));
  EXPECT_EQ(q.time, (TimeReference{.kind = Kind::month, .month = 3, .year = 2024}));
  EXPECT_TRUE(analyze_memory_query("a b what is the").terms.empty());
  EXPECT_FALSE(analyze_memory_query("Deploy the build").first_person);
}

TEST(MemoryQueryAnalysis, DatesAreReadFromDaysMonthsAndYears) {
  const struct {
    const char* prompt;
    TimeReference time;
  } cases[] = {
      {"meeting on 12 june", {.kind = Kind::month_day, .month = 6, .day = 12}},
      {"june 2023", {.kind = Kind::month, .month = 6, .year = 2023}},
      {"back in 2021", {.kind = Kind::year, .year = 2021}},
      {"in march, on 2024-03-05", {.kind = Kind::day, .day_number = days_from_civil(2024, 3, 5)}},
      {"2024-02-31", {.kind = Kind::day, .day_number = days_from_civil(2024, 3, 2)}},
      {"dez 2023", {.kind = Kind::month, .month = 12, .year = 2023}},
      {"dezembro", {.kind = Kind::month, .month = 12}},
      {"dec", {.kind = Kind::month, .month = 12}},
      {"figured it out 3 days ago", {.kind = Kind::month_day, .month = 10, .day = 3}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(analyze_memory_query(c.prompt).time, c.time) << c.prompt;
}

TEST(MemoryTermsMatch, StemsPluralsAndDigits) {
  const struct {
    const char* term;
    const char* word;
    bool match;
  } cases[] = {
      {"running", "run", false},       {"configured", "configuring", true}, {"policies", "policy", true},
      {"policy", "policies", true},    {"2024", "2024", true},               {"2024", "2025", false},
      {"deploys", "deploy", true},     {"cache", "caches", true},            {"build", "builder", false},
      {"parse", "parser", true},       {"cat", "cats", false},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_terms_match(c.term, c.word), c.match) << c.term << " / " << c.word;
  EXPECT_EQ(strip_english_suffix("edly"), "edly");
  EXPECT_EQ(strip_english_suffix("markedly"), "mark");
}

TEST(MemoryRanking, WeightsPhraseAndRecency) {
  const Words a{"the", "build", "cache"}, b{"cache", "build"}, c{"nothing"};
  auto [weights, total] = term_weights({"build", "cache"}, {&a, &b, &c});
  ASSERT_EQ(weights.size(), 2u);
  EXPECT_DOUBLE_EQ(weights[0], std::log(4.0 / 3.0) + 1.0);
  EXPECT_DOUBLE_EQ(total, 2 * (std::log(4.0 / 3.0) + 1.0));
  EXPECT_EQ(term_weights({}, {}).second, 1.0);
  EXPECT_DOUBLE_EQ(leading_phrase_ratio({"build", "cache"}, a), 1.0);
  EXPECT_DOUBLE_EQ(leading_phrase_ratio({"build", "cache"}, b), 0.5);
  EXPECT_DOUBLE_EQ(leading_phrase_ratio({"build"}, a), 0.0);
  EXPECT_DOUBLE_EQ(matched_term_weight({"build", "build"}, {1.5, 1.5}, a), 3.0);

  const std::int64_t day = 86'400'000, now = 1'800'000'000'000;
  const std::set<std::string> none;
  const MemoryQuery q{.terms = {"zzz"}};
  ScoredCandidate old{.words = &c, .names = &none, .category = "semantic", .source_at = now - 40 * day};
  // Nothing matches: only the category part is left, recency does not go below 0.
  EXPECT_DOUBLE_EQ(score_candidate(q, {1.0}, 1.0, old, now, 30), 0.04);
  ScoredCandidate fresh = old;
  fresh.source_at = now;
  fresh.category = "context";
  EXPECT_DOUBLE_EQ(score_candidate(q, {1.0}, 1.0, fresh, now, 30), 0.04 + 0.02);
}

// The matcher only remembers comparisons: weights and scores must come out bit for bit the
// same as comparing every term with every word.
TEST(MemoryRanking, TheTermMatcherScoresExactlyAsTheWordByWordForm) {
  const std::int64_t day = 86'400'000, now = 1'800'000'000'000;
  const std::vector<Words> lists{
      {"the", "builds", "cache", "was", "building"},
      {"cache", "build", "build", "v2", "queries"},
      {"query", "caches", "nothing", "builder"},
      {"v2", "build", "cache", "query", "the", "build", "cache"},
      {},
      {"unrelated", "words", "only"},
  };
  const std::set<std::string> names{"alice"};
  for (const Words& terms : {Words{"build", "cache"}, Words{"query", "v2", "caches", "build"},
                             Words{"build", "build", "the"}, Words{"zzz"}, Words{}}) {
    std::vector<const Words*> pointers;
    for (const auto& l : lists) pointers.push_back(&l);
    TermMatcher matcher(terms);
    const auto plain = term_weights(terms, pointers);
    const auto looked_up = term_weights(matcher, pointers);
    ASSERT_EQ(plain.first.size(), looked_up.first.size());
    for (std::size_t k = 0; k < plain.first.size(); ++k) EXPECT_EQ(plain.first[k], looked_up.first[k]);
    EXPECT_EQ(plain.second, looked_up.second);
    const MemoryQuery q{.terms = terms, .names = names};
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const ScoredCandidate c{.words = &lists[i], .names = &names, .category = i % 2 ? "context" : "semantic",
                              .source_at = now - static_cast<std::int64_t>(i) * day, .lexical = 0.1 * i,
                              .similarity = 0.05 * i};
      EXPECT_EQ(score_candidate(q, plain.first, plain.second, c, now, 30),
                score_candidate(q, plain.first, plain.second, c, now, 30, &matcher))
          << "terms " << terms.size() << " list " << i;
    }
  }
}

TEST(MemoryRanking, DateScoresByKindOfReference) {
  const std::int64_t day = 86'400'000;
  const std::int64_t june12 = days_from_civil(2024, 6, 12) * day + 5;
  const struct {
    TimeReference ref;
    double score;
  } cases[] = {
      {{.kind = Kind::day, .day_number = days_from_civil(2024, 6, 12)}, 1.0},
      {{.kind = Kind::day, .day_number = days_from_civil(2024, 6, 12) + 400}, 0.0},
      {{.kind = Kind::day, .day_number = days_from_civil(2024, 6, 12) - 5}, 0.8},
      {{.kind = Kind::month_day, .month = 6, .day = 12}, 0.9},
      {{.kind = Kind::month_day, .month = 6, .day = 14}, 0.6},
      {{.kind = Kind::month_day, .month = 6, .day = 1, .year = 2023}, 0.1},
      {{.kind = Kind::month_day, .month = 6, .day = 12, .year = 2021}, 0.0},
      {{.kind = Kind::month, .month = 6}, 0.6},
      {{.kind = Kind::month, .month = 6, .year = 2024}, 0.85},
      {{.kind = Kind::month, .month = 7}, 0.0},
      {{.kind = Kind::year, .year = 2023}, 0.3},
      {{}, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(date_match_score(c.ref, june12), c.score);
  EXPECT_EQ(date_match_score({.kind = Kind::year, .year = 1970}, 0), 0.0);
  EXPECT_EQ(utc_date_text(june12), "2024-06-12");
  EXPECT_EQ(utc_date_text(0), "");
  EXPECT_EQ(civil_from_days(0).year, 1970);
}

TEST(MemoryRanking, ExcerptsGrowAroundTheBestSentence) {
  const std::string plain(1000, 'x');
  std::string cut(520, 'x');
  cut.append("…");
  EXPECT_EQ(excerpt_around_best_sentence(plain, {}, {}, 520), cut);
  EXPECT_EQ(excerpt_around_best_sentence(std::string(520, 'y'), {}, {}, 520), std::string(520, 'y'));
  const std::string text =
      "Alpha one here. Beta two there. The cache key changed today. Delta four. Mr. Smith agreed e.g. today.";
  EXPECT_EQ(excerpt_around_best_sentence(text, {"cache"}, {1.0}, 45), "The cache key changed today. Delta four.…");
  EXPECT_EQ(excerpt_around_best_sentence(text, {"smith"}, {1.0}, 39), "Mr. Smith agreed e.g. today.…");
  EXPECT_EQ(excerpt_around_best_sentence(text, {"smith"}, {1.0}, 40), "Delta four. Mr. Smith agreed e.g. today.…");
  EXPECT_TRUE(is_sentence_end("Done. Next", 4, '.'));
  EXPECT_FALSE(is_sentence_end("Dr. Who", 2, '.'));
  EXPECT_FALSE(is_sentence_end("3.5 apples", 1, '.'));
  EXPECT_TRUE(is_sentence_end("Why?", 3, '?'));
}

}  // namespace
}  // namespace qv::shared_memory
