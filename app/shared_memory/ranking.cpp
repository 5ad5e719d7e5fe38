/*
 * Scores stored memories against a prompt and cuts long texts down to the part that fits it best.
 * A prompt is broken into terms, names and a time reference; term_weights rates a term by how few
 * candidates contain it, and score_candidate adds up the parts of the score with those weights.
 * Weights and query must come from the same term list, because they are matched by index.
 * TermMatcher is a shortcut to the same result, with one bit per term for a word;
 * memory_terms_match decides in both paths. The calendar functions count days from 1970-01-01 in
 * UTC.
 */
#include "app/shared_memory/ranking.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/core/utf8.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// English and Portuguese in one list, in lower case because listed compares bytes exactly. A word
// added here also disappears from the query terms and from capitalized_names.
constexpr std::array<std::string_view, 123> kSearchStopWords = {
    "what", "where", "who", "how", "which", "why", "when", "do", "does", "did", "is", "was", "were", "are", "be",
    "been", "have", "has", "had", "the", "an", "me", "my", "mine", "you", "your", "our", "we", "of", "for", "to",
    "from", "with", "about", "on", "in", "at", "and", "or", "that", "this", "it", "its", "date", "day", "days",
    "year", "years", "month", "months", "week", "weeks", "ago", "many", "much", "long", "could", "would",
    "should", "can", "tell", "show", "mention", "mentioned", "remember", "know", "first", "last", "user", "users",
    "que", "qual", "quais", "como", "onde", "quem", "quando", "por", "uma", "um", "meu", "minha", "seu", "sua",
    "nosso", "nossa", "eu", "nós", "no", "na", "do", "da", "dos", "das", "de", "para", "com", "em", "foi", "era",
    "os", "as", "data", "dia", "dias", "ano", "anos", "mês", "mes", "meses", "semana", "semanas", "atrás",
    "atras", "quantos", "quantas", "muito", "muita", "longo", "poderia", "mostre", "mencionou", "lembra"};

constexpr std::array<std::string_view, 16> kFirstPersonWords = {"i",  "me",  "my",    "mine",  "we",     "our",
                                                                "ours", "eu", "meu",   "minha", "meus",   "minhas",
                                                                "nosso", "nossa", "nós", "nos"};
constexpr std::array<std::pair<std::string_view, int>, 25> kMonthNames = {{
    {"january", 1}, {"february", 2}, {"march", 3},    {"april", 4},     {"may", 5},      {"june", 6},
    {"july", 7},    {"august", 8},   {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
    {"janeiro", 1}, {"fevereiro", 2}, {"março", 3},   {"marco", 3},     {"abril", 4},    {"maio", 5},
    {"junho", 6},   {"julho", 7},    {"agosto", 8},   {"setembro", 9},  {"outubro", 10}, {"novembro", 11},
    {"dezembro", 12}}};
constexpr std::array<std::string_view, 5> kSuffixes = {"ing", "edly", "ed", "es", "s"};
constexpr std::array<std::string_view, 9> kAbbreviations = {"mr", "mrs", "ms", "dr", "prof", "sr", "jr", "etc", "vs"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A plain decimal number within [low, high].
std::optional<int> number_within(std::string_view w, int low, int high) {
  if (w.empty() || w.size() > 4) return std::nullopt;
  int n = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

std::optional<int> month_of(std::string_view w) {
  for (const auto& [name, month] : kMonthNames)
    if (w == name) return month;
  // A three-letter word may stand for a longer name, such as dez for dezembro (12). The first name
  // in the table with that prefix wins, so mar gives 3 from march.
  if (w.size() == 3)
    for (const auto& [name, month] : kMonthNames)
      if (name.size() > 3 && name.substr(0, 3) == w) return month;
  return std::nullopt;
}

std::optional<std::int64_t> exact_day(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[at + k];
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  for (std::size_t i = 0; i + 10 <= s.size(); ++i) {
    if (s[i + 4] != '-' || s[i + 7] != '-') continue;
    const int year = digits(i, 4), month = digits(i + 5, 2), day = digits(i + 8, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31) continue;
    return days_from_civil(year, month, day);
  }
  return std::nullopt;
}

// Takes the most precise reference it finds: a full date anywhere wins over a month name, and a
// month name over a lone year.
TimeReference time_reference(std::string_view prompt) {
  const std::string lower = to_lower(prompt);
  TimeReference ref;
  if (auto day = exact_day(lower)) {
    ref.kind = TimeReference::Kind::day;
    ref.day_number = *day;
    return ref;
  }
  const auto words = normalized_words(lower, kTextWords);
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto month = month_of(words[i]);
    if (!month) continue;
    std::optional<int> day, year;
    // Looks up to three words to either side, nearest first, and at equal distance the later word
    // first. In "march 5 2023" the day 5 is found at distance 1 and the year at distance 2; 2023
    // cannot be the day because it is above 31.
    for (std::size_t d = 1; d <= 3; ++d) {
      for (int side : {1, -1}) {
        // Keeps i - d from wrapping below zero, as both are unsigned.
        if (side < 0 && d > i) continue;
        const std::size_t at = side > 0 ? i + d : i - d;
        if (at >= words.size()) continue;
        if (!day) day = number_within(words[at], 1, 31);
        if (!year) year = number_within(words[at], 1900, 2100);
      }
    }
    ref.kind = day ? TimeReference::Kind::month_day : TimeReference::Kind::month;
    ref.month = *month;
    ref.day = day.value_or(0);
    ref.year = year;
    return ref;
  }
  for (const auto& w : words) {
    if (auto year = number_within(w, 1900, 2100)) {
      ref.kind = TimeReference::Kind::year;
      ref.year = year;
      return ref;
    }
  }
  return ref;
}

struct Decoded {
  UChar32 c;
  std::size_t at;
  std::size_t width;
};

std::vector<Decoded> decode(std::string_view text) {
  std::vector<Decoded> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t at = i;
    UChar32 c;
    // Moves i past the character it read. Ill-formed bytes give a negative c, which
    // letter_or_number refuses, so they split words instead of joining them.
    U8_NEXT(s, i, length, c);
    out.push_back({c, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)});
  }
  return out;
}

bool letter_or_number(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c < 0xAA) return false;
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool upper_initial(UChar32 c) { return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && u_isupper(c)); }

}  // namespace

bool is_search_stop_word(std::string_view word) { return listed(kSearchStopWords, word); }

std::span<const std::string_view> search_stop_words() { return kSearchStopWords; }

std::set<std::string> capitalized_names(std::string_view text) {
  std::set<std::string> names;
  const auto chars = decode(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    if (!letter_or_number(chars[i].c)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && letter_or_number(chars[j].c)) ++j;
    // A lone capital such as "I" is no name. The first word of a sentence counts like other
    // capitalised words unless it is a stop word: "Did Ana call Bob?" gives ana and bob.
    if (j - i >= 2 && upper_initial(chars[i].c)) {
      const std::size_t end = chars[j - 1].at + chars[j - 1].width;
      std::string word = to_lower(text.substr(chars[i].at, end - chars[i].at));
      if (!is_search_stop_word(word)) names.insert(std::move(word));
    }
    i = j;
  }
  return names;
}

MemoryQuery analyze_memory_query(std::string_view prompt) {
  MemoryQuery q;
  const auto words = normalized_words(prompt, kTextWords);
  for (const auto& w : words) {
    // Tested before the filters below, which drop "i" for its length and "me" as a stop word. The
    // loop also runs on past the term limit, so a late first-person word still counts.
    if (listed(kFirstPersonWords, w)) q.first_person = true;
    if (w.size() < 2 || is_search_stop_word(w) || q.terms.size() >= kQueryTermLimit) continue;
    q.terms.push_back(w);
  }
  q.names = capitalized_names(prompt);
  q.time = time_reference(prompt);
  return q;
}

std::string_view strip_english_suffix(std::string_view word) {
  for (auto suffix : kSuffixes) {
    if (word.ends_with(suffix)) {
      // At least four bytes must remain: matches gives match, while dates (five bytes, ending in
      // es) is returned whole and not tried again with s.
      if (word.size() >= suffix.size() + 4) return word.substr(0, word.size() - suffix.size());
      return word;
    }
  }
  return word;
}

// Tries equality, then ies against y, then the stems. Stems of at least four bytes may differ by
// one trailing byte: dates is not stripped, yet still matches date. cats and cat do not match,
// since cat is too short for that rule.
bool memory_terms_match(std::string_view term, std::string_view word) {
  if (term == word) return true;
  // Words with digits match only when identical; otherwise the prefix rule below would take 80801
  // for 8080.
  if (has_ascii_digit(term) || has_ascii_digit(word)) return false;
  auto ies = [](std::string_view a, std::string_view b) {
    return a.size() >= 4 && a.ends_with("ies") && b.size() >= 4 && b.ends_with("y") && b.size() + 2 == a.size() &&
           a.substr(0, a.size() - 3) == b.substr(0, a.size() - 3);
  };
  if (ies(term, word) || ies(word, term)) return true;
  const std::string_view a = strip_english_suffix(term), b = strip_english_suffix(word);
  if (a == b) return true;
  if (a.size() < 4 || b.size() < 4) return false;
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > 1) return false;
  return a.size() < b.size() ? b.starts_with(a) : a.starts_with(b);
}

// A rare term weighs more: ln((N + 1) / (n + 1)) + 1 when n of N candidates contain it. With 9
// candidates, a term found in none gets 3.30, in 4 gets 1.69 and in all 9 gets 1. The returned
// total is at least 1, so score_candidate can divide by it even when there are no terms.
std::pair<std::vector<double>, double> term_weights(const std::vector<std::string>& terms,
                                                    const std::vector<const std::vector<std::string>*>& candidates) {
  const double n_all = candidates.empty() ? 1.0 : static_cast<double>(candidates.size());
  std::vector<double> weights;
  double total = 0;
  for (const auto& term : terms) {
    std::size_t n = 0;
    for (const auto* words : candidates)
      if (std::any_of(words->begin(), words->end(), [&](const std::string& w) { return memory_terms_match(term, w); })) ++n;
    weights.push_back(std::log((n_all + 1.0) / (static_cast<double>(n) + 1.0)) + 1.0);
    total += weights.back();
  }
  return {std::move(weights), std::max(total, 1.0)};
}

// Bit k is set when term k matches the word; terms from the 65th on get no bit. Results are cached
// by word, so an entry holds only as long as terms_ stays the same.
std::uint64_t TermMatcher::mask(const std::string& word) {
  if (auto found = cache_.find(word); found != cache_.end()) return found->second;
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < terms_.size() && k < 64; ++k)
    if (memory_terms_match(terms_[k], word)) bits |= std::uint64_t{1} << k;
  cache_.emplace(word, bits);
  return bits;
}

std::uint64_t TermMatcher::mask_of(const std::vector<std::string>& words) {
  std::uint64_t bits = 0;
  for (const auto& w : words) bits |= mask(w);
  return bits;
}

// Same weights as the overload that compares words directly, but a word seen before comes from the
// cache. The shifts need k below 64, so the matcher may hold at most 64 terms.
std::pair<std::vector<double>, double> term_weights(TermMatcher& matcher,
                                                    const std::vector<const std::vector<std::string>*>& candidates) {
  const auto& terms = matcher.terms();
  const double n_all = candidates.empty() ? 1.0 : static_cast<double>(candidates.size());
  std::vector<std::size_t> counts(terms.size(), 0);
  for (const auto* words : candidates) {
    const std::uint64_t bits = matcher.mask_of(*words);
    for (std::size_t k = 0; k < terms.size(); ++k)
      if (bits >> k & 1) ++counts[k];
  }
  std::vector<double> weights;
  double total = 0;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    weights.push_back(std::log((n_all + 1.0) / (static_cast<double>(counts[k]) + 1.0)) + 1.0);
    total += weights.back();
  }
  return {std::move(weights), std::max(total, 1.0)};
}

// For masks worked out beforehand: bit k has to mean the same term in each mask, and term_count
// must not exceed 64.
std::pair<std::vector<double>, double> term_weights(std::size_t term_count, const std::vector<std::uint64_t>& candidates) {
  const double n_all = candidates.empty() ? 1.0 : static_cast<double>(candidates.size());
  std::vector<std::size_t> counts(term_count, 0);
  for (const std::uint64_t bits : candidates)
    for (std::size_t k = 0; k < term_count; ++k)
      if (bits >> k & 1) ++counts[k];
  std::vector<double> weights;
  double total = 0;
  for (std::size_t k = 0; k < term_count; ++k) {
    weights.push_back(std::log((n_all + 1.0) / (static_cast<double>(counts[k]) + 1.0)) + 1.0);
    total += weights.back();
  }
  return {std::move(weights), std::max(total, 1.0)};
}

double matched_term_weight(const std::vector<std::string>& terms, const std::vector<double>& weights,
                           const std::vector<std::string>& words) {
  double sum = 0;
  for (std::size_t k = 0; k < terms.size() && k < weights.size(); ++k)
    if (std::any_of(words.begin(), words.end(), [&](const std::string& w) { return memory_terms_match(terms[k], w); }))
      sum += weights[k];
  return sum;
}

// Finds the longest run of neighbouring words that follows the terms from the first one on. For
// the terms deploy, staging, server and the words "we deploy staging nightly" the run is 2 of 3,
// so 0.67; "staging server" gives 0 because the first term is missing. A single term gives 0, as
// it makes no phrase.
double leading_phrase_ratio(const std::vector<std::string>& terms, const std::vector<std::string>& words) {
  if (terms.size() < 2) return 0;
  std::size_t best = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::size_t n = 0;
    while (n < terms.size() && i + n < words.size() && memory_terms_match(terms[n], words[i + n])) ++n;
    best = std::max(best, n);
  }
  return std::min(1.0, static_cast<double>(best) / static_cast<double>(terms.size()));
}

double date_match_score(const TimeReference& ref, std::int64_t source_ms) {
  using K = TimeReference::Kind;
  if (ref.kind == K::none || source_ms <= 0) return 0;
  const std::int64_t days = source_ms / kDayMs;
  const CivilDate date = civil_from_days(days);
  switch (ref.kind) {
    case K::day: {
      const std::int64_t gap = std::llabs(days - ref.day_number);
      return gap < 2 ? 1.0 : gap < 8 ? 0.8 : gap < 32 ? 0.5 : gap < 367 ? 0.25 : 0.0;
    }
    case K::month_day: {
      if (date.month != ref.month) return 0;
      const int gap = std::abs(date.day - ref.day);
      double score = gap == 0 ? 0.9 : gap <= 2 ? 0.6 : 0.2;
      // A year can only lower a month and day match: 5 March 2023 against a source of 7 March 2022
      // is 0.6 for two days off, halved to 0.3; two years off gives 0. Without a year in the
      // prompt the score stands.
      if (ref.year && *ref.year != date.year) score = std::llabs(*ref.year - date.year) == 1 ? score / 2 : 0.0;
      return score;
    }
    case K::month: {
      if (date.month != ref.month) return 0;
      if (!ref.year) return 0.6;
      const std::int64_t gap = std::llabs(*ref.year - date.year);
      return gap == 0 ? 0.85 : gap == 1 ? 0.4 : 0.0;
    }
    case K::year: {
      const std::int64_t gap = std::llabs(*ref.year - date.year);
      return gap == 0 ? 0.8 : gap == 1 ? 0.3 : 0.0;
    }
    case K::none:
      break;
  }
  return 0;
}

// With at most 64 terms both branches give the same coverage and phrase. total_weight must not be
// zero; term_weights returns at least 1.
double score_candidate(const MemoryQuery& query, const std::vector<double>& weights, double total_weight,
                       const ScoredCandidate& c, std::int64_t now_ms, std::uint32_t retention_days,
                       TermMatcher* matcher) {
  double coverage = 0, phrase = 0;
  if (matcher) {
    const auto& terms = query.terms;
    const auto& words = *c.words;
    // word_masks, when given, must run parallel to words and be built from the same terms in the
    // same order.
    auto mask = [&](std::size_t i) { return c.word_masks ? (*c.word_masks)[i] : matcher->mask(words[i]); };
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < words.size(); ++i) bits |= mask(i);
    double sum = 0;
    for (std::size_t k = 0; k < terms.size() && k < weights.size(); ++k)
      if (bits >> k & 1) sum += weights[k];
    coverage = sum / total_weight;
    if (terms.size() >= 2) {
      std::size_t best = 0;
      for (std::size_t i = 0; i < words.size(); ++i) {
        std::size_t n = 0;
        while (n < terms.size() && i + n < words.size() && (mask(i + n) >> n & 1)) ++n;
        best = std::max(best, n);
      }
      phrase = std::min(1.0, static_cast<double>(best) / static_cast<double>(terms.size()));
    }
  } else {
    coverage = matched_term_weight(query.terms, weights, *c.words) / total_weight;
    phrase = leading_phrase_ratio(query.terms, *c.words);
  }
  double names = 0;
  if (!query.names.empty()) {
    std::size_t shared = 0;
    for (const auto& n : query.names) shared += c.names->count(n);
    // Finding one of two names in the query adds 0.05. The candidate's names are read only when
    // the query has some.
    names = 0.1 * static_cast<double>(shared) / static_cast<double>(query.names.size());
  }
  const double date = date_match_score(query.time, c.source_at);
  const double age = static_cast<double>(std::max<std::int64_t>(now_ms - c.source_at, 0));
  // Falls from 1 to 0 over the retention period: a memory 15 days old with 30 days kept gets 0.5,
  // which adds 0.02 to the score.
  double recency = 1.0 - age / (static_cast<double>(retention_days) * static_cast<double>(kDayMs));
  // Written as a negation so that a NaN, from 0 / 0 with no retention days, also becomes 0.
  if (!(recency >= 0)) recency = 0;
  const double category = c.category == "context" ? 0.02 : 0.04;
  double score = 0.40 * coverage + 0.22 * c.lexical;
  score += 0.16 * phrase;
  score += names;
  score += 0.06 * date;
  score += 0.04 * recency;
  score += category;
  score += 0.10 * std::max(c.similarity, 0.0);
  return score;
}

bool is_sentence_end(std::string_view text, std::size_t at, char c) {
  if (c != '.' && c != '!' && c != '?') return false;
  if (at + 1 < text.size()) {
    // Four bytes are enough for the next character in UTF-8. Without white space after it the mark
    // sits inside something, as in 3.5 or main.cpp.
    const auto rest = decode(text.substr(at + 1, std::min<std::size_t>(4, text.size() - at - 1)));
    if (rest.empty() || !u_isUWhiteSpace(rest.front().c)) return false;
  }
  if (c != '.') return true;
  const auto before = decode(text.substr(0, at));
  std::size_t end = before.size();
  std::size_t start = end;
  while (start > 0 && !u_isUWhiteSpace(before[start - 1].c)) --start;
  if (start == end) return true;
  const std::size_t from = before[start].at;
  const std::string_view word = text.substr(from, at - from);
  // A one-byte word before the dot is taken as an initial, as in "J. Smith"; a single digit before
  // the dot does not end a sentence either.
  if (word.size() == 1) return false;
  bool dot = false, letters = true;
  for (std::size_t k = start; k < end; ++k) {
    if (before[k].c == '.') dot = true;
    else if (!u_isalpha(before[k].c)) letters = false;
  }
  // Letters with an inner dot are taken as an abbreviation: "e.g." is no end, while the digits in
  // "v1.2." make its last dot one.
  if (dot && letters) return false;
  return !listed(kAbbreviations, to_lower(word));
}

std::string excerpt_around_best_sentence(std::string_view text, const std::vector<std::string>& terms,
                                         const std::vector<double>& weights, std::size_t max_chars) {
  if (utf8_length(text) <= max_chars) return std::string(text);
  std::vector<std::string> sentences;
  std::size_t start = 0;
  for (const auto& d : decode(text)) {
    if (d.width != 1 || !is_sentence_end(text, d.at, static_cast<char>(d.c))) continue;
    std::string piece = trim(text.substr(start, d.at + 1 - start));
    if (!piece.empty()) sentences.push_back(std::move(piece));
    start = d.at + 1;
  }
  if (std::string last = trim(text.substr(start)); !last.empty()) sentences.push_back(std::move(last));
  if (sentences.size() < 2) return trim(cut_chars(text, max_chars)) + "…";

  std::size_t best = 0;
  double best_score = 0;
  for (std::size_t s = 0; s < sentences.size(); ++s) {
    const auto words = normalized_words(sentences[s], kTextWords);
    double score = 0;
    for (std::size_t k = 0; k < terms.size(); ++k)
      if (std::any_of(words.begin(), words.end(), [&](const std::string& w) { return memory_terms_match(terms[k], w); }))
        score += k < weights.size() ? weights[k] : 1.0;
    // Strictly greater, so the earliest of equal sentences wins, and the first sentence is used
    // when no term matches.
    if (score > best_score) best = s, best_score = score;
  }
  std::vector<std::size_t> lengths;
  for (const auto& s : sentences) lengths.push_back(utf8_length(s));
  std::size_t first = best, last = best, length = lengths[best];
  auto fits = [&](std::size_t i) { return length + 1 + lengths[i] <= max_chars; };
  // Grows the excerpt by whole neighbours, the next sentence before the previous one, counting one
  // space per join. With lengths 20, 30, 25 and 40, the second as best and a limit of 80, the
  // length goes 30, 56, 77; the fourth would make 118, so it stops.
  while (length < max_chars) {
    if (last + 1 < sentences.size() && fits(last + 1)) {
      length += 1 + lengths[++last];
      if (length < max_chars && first > 0 && fits(first - 1)) length += 1 + lengths[--first];
    } else if (first > 0 && fits(first - 1)) {
      length += 1 + lengths[--first];
    } else {
      break;
    }
  }
  std::string joined;
  for (std::size_t s = first; s <= last; ++s) {
    if (s != first) joined += ' ';
    joined += sentences[s];
  }
  // Needed when the best sentence alone is over the limit, as the loop above then never ran.
  if (utf8_length(joined) > max_chars) joined = trim(cut_chars(joined, max_chars));
  if (joined.size() < text.size()) joined += "…";
  return joined;
}

// Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
// days; 719468 moves the origin from 1970-01-01 to 0000-03-01. For z = 0 the era is 4, yoe 369 and
// doy 306, so mp is 10, which becomes January, and the year is 369 + 1600 + 1 = 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The inverse of civil_from_days. January and February belong to the year before, so 1970-01-01
// uses y = 1969: era 4, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Zero or less gives an empty text, matching date_match_score, which gives such a time no score.
// 86400000 gives 1970-01-02.
std::string utc_date_text(std::int64_t unix_ms) {
  if (unix_ms <= 0) return {};
  const CivilDate date = civil_from_days(unix_ms / kDayMs);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

}  // namespace qv::shared_memory
