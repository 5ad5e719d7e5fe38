/*
 * Turns free text into full-text search terms and looks up a companion's entries with them. Text
 * is split into words, filtered, stemmed and quoted, then joined into one MATCH expression that
 * the query binds as a parameter. Stemming only cuts an ending, so it relies on the prefix star
 * added afterwards to still match the full word.
 */
#include "app/memory/fact_lines.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/memory/text.h"

namespace qv::memory {

namespace {

constexpr int kMaxFacts = 4;
constexpr std::size_t kMaxTerms = 12;

constexpr std::array<std::string_view, 72> kStopWords = {
    "que",    "qual",  "quais",  "como",    "sobre",   "para",    "com",    "meu",   "minha",  "meus",   "minhas",
    "você",   "voce",  "what",   "which",   "about",   "your",    "the",    "and",   "are",    "was",    "me",
    "eu",     "do",    "da",     "de",      "em",      "um",      "uma",    "onde",  "quando", "quem",   "quanto",
    "quantos", "quantas", "porque", "por",   "dos",     "das",     "nos",    "nas",   "isso",   "isto",   "algo",
    "sabe",   "sei",   "tenho",  "tem",     "temos",   "ter",     "where",  "when",  "who",    "how",    "many",
    "much",   "does",  "did",    "you",     "know",    "tell",    "have",   "has",   "had",    "fala",   "fale",
    "lembra", "lembre", "remember", "mim",  "for",     "with"};

// Tried in order, so a longer ending must stand before the shorter ones it ends with, such as
// "idos" before "os" and "s".
constexpr std::array<std::string_view, 31> kSuffixes = {
    "mente", "ções", "coes", "ção", "cao", "ando", "endo", "indo", "amos", "emos", "imos", "ados", "adas", "idos", "idas", "ado",
    "ada",   "ido",  "ida",  "ing", "ed",  "es",   "os",   "as",   "ar",   "er",   "ir",   "s",    "o",    "a",    "e"};

bool is_word_char(std::int32_t c) { return text::is_letter_or_digit(c); }

std::string stem_of(const std::string& word) {
  const std::size_t chars = utf8_length(word);
  for (auto suffix : kSuffixes) {
    if (!word.ends_with(suffix)) continue;
    // At least 3 characters must remain, otherwise shorter endings get their turn: "lidos" cannot
    // lose "idos" but loses "os" and gives "lid". The test counts characters while the cut counts
    // bytes, as "ções" is 4 characters but 6 bytes in UTF-8.
    if (chars - utf8_length(suffix) >= 3) return word.substr(0, word.size() - suffix.size());
  }
  return word;
}

}  // namespace

std::vector<std::string> fts_query_terms(std::string_view text) {
  std::vector<std::string> terms;
  for (auto piece : text::split_where_not(text, is_word_char)) {
    // Counts accepted terms, so skipped words and duplicates do not use up the limit.
    if (terms.size() >= kMaxTerms) break;
    const std::string word = to_lower(piece);
    const std::size_t chars = utf8_length(word);
    if (chars < 3 || std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
    std::string term = chars == 3 ? "\"" + word + "\"" : "\"" + stem_of(word) + "\"*";
    // Compared after stemming: "garden" and "gardening" become the same prefix term and are
    // searched once.
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  return terms;
}

std::string fts_match_text(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : " OR ") + t;
  return out;
}

Result<std::vector<std::string>> memory_fact_lines(Db& db, std::string_view companion_id, std::string_view query) {
  std::vector<std::string> lines;
  const std::string match = fts_match_text(fts_query_terms(query));
  // A query of only stop words or short words ends here without touching the database.
  if (match.empty()) return lines;
  auto st = db.prepare(
      "SELECT f.id, f.text, f.conversation_id FROM memory_facts_fts AS idx JOIN memory_facts AS f ON "
      "f.rowid=idx.rowid WHERE memory_facts_fts MATCH ?1 AND f.companion_id=?2 AND f.state='active' "
      "ORDER BY bm25(memory_facts_fts), f.updated_at DESC LIMIT ?3");
  if (!st) return std::move(st).error();
  st->bind_all(match, companion_id, kMaxFacts);
  while (true) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    lines.push_back(fmt::format("- [{}] {} (conversation {})", st->int64(0), st->text(1), st->text(2)));
  }
  return lines;
}

}  // namespace qv::memory
