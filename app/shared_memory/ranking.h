#pragma once
// Query analysis and ranking for retrieval: reading a prompt into terms, a first-person
// flag, a date and names; matching terms to words with a light English stemming; the
// weights and the score of a candidate; cutting a long text around its best sentence.
// Pure and deterministic; safe from any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

namespace qv::shared_memory {

inline constexpr std::size_t kTextWords = 4'096;
inline constexpr std::size_t kQueryTermLimit = 48;

struct TimeReference {
  enum class Kind { none, day, month_day, month, year };
  Kind kind = Kind::none;
  std::int64_t day_number = 0;  // kind day: days since 1970-01-01
  int month = 0;                // month_day, month
  int day = 0;                  // month_day
  std::optional<int> year;      // month_day, month (optional), year
  bool operator==(const TimeReference&) const = default;
};

struct MemoryQuery {
  std::vector<std::string> terms;  // prompt order, repeats kept
  bool first_person = false;
  TimeReference time;
  std::set<std::string> names;
};

// What a candidate brings to its score.
struct ScoredCandidate {
  const std::vector<std::string>* words = nullptr;
  const std::set<std::string>* names = nullptr;
  std::string_view category;
  std::int64_t source_at = 0;
  double lexical = 0;
  double similarity = 0;
  // With a matcher: the matcher's mask of each word, when the caller has them already.
  const std::vector<std::uint64_t>* word_masks = nullptr;
};

bool is_search_stop_word(std::string_view word);
// The words a search never looks for, in their listed order ("do" twice).
std::span<const std::string_view> search_stop_words();
MemoryQuery analyze_memory_query(std::string_view prompt);
std::set<std::string> capitalized_names(std::string_view text);
std::string_view strip_english_suffix(std::string_view word);
bool memory_terms_match(std::string_view term, std::string_view word);
// One weight per term and their sum (at least 1), over the candidates' word lists.
std::pair<std::vector<double>, double> term_weights(const std::vector<std::string>& terms,
                                                    const std::vector<const std::vector<std::string>*>& candidates);
double matched_term_weight(const std::vector<std::string>& terms, const std::vector<double>& weights,
                           const std::vector<std::string>& words);
double leading_phrase_ratio(const std::vector<std::string>& terms, const std::vector<std::string>& words);
double date_match_score(const TimeReference& reference, std::int64_t source_ms);

// Which of a query's terms a word matches (`memory_terms_match`), bit k for terms[k], each
// distinct word worked out once: a recall compares every term with the words of thousands
// of candidates, and the same words come back again and again.
class TermMatcher {
 public:
  explicit TermMatcher(const std::vector<std::string>& terms) : terms_(terms) {}
  std::uint64_t mask(const std::string& word);
  std::uint64_t mask_of(const std::vector<std::string>& words);  // any word matching each term
  const std::vector<std::string>& terms() const { return terms_; }

 private:
  const std::vector<std::string>& terms_;
  std::unordered_map<std::string, std::uint64_t> cache_;
};
static_assert(kQueryTermLimit <= 64, "a term mask holds every query term");

// The same weights as `term_weights` over the matcher's terms.
std::pair<std::vector<double>, double> term_weights(TermMatcher& matcher,
                                                    const std::vector<const std::vector<std::string>*>& candidates);
// The same weights from each candidate's mask of the terms its words match.
std::pair<std::vector<double>, double> term_weights(std::size_t term_count, const std::vector<std::uint64_t>& candidates);
// With a matcher (built on `query.terms`) the word comparisons are looked up; the score is
// the same either way.
double score_candidate(const MemoryQuery& query, const std::vector<double>& weights, double total_weight,
                       const ScoredCandidate& candidate, std::int64_t now_ms, std::uint32_t retention_days,
                       TermMatcher* matcher = nullptr);
std::string excerpt_around_best_sentence(std::string_view text, const std::vector<std::string>& terms,
                                         const std::vector<double>& weights, std::size_t max_chars);

// True when the character `c` at byte `at` of `text` ends a sentence.
bool is_sentence_end(std::string_view text, std::size_t at, char c);

struct CivilDate {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
};
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, int month, int day);
// YYYY-MM-DD in UTC; "" for 0 or less.
std::string utc_date_text(std::int64_t unix_ms);

}  // namespace qv::shared_memory
