#include "app/shared_memory/search.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <set>

#include "app/core/utf8.h"
#include "app/shared_memory/ranking.h"
#include "app/shared_memory/runtime.h"

namespace qv::shared_memory {
namespace {

constexpr std::size_t kQueryWords = 128;
constexpr std::size_t kQueryTerms = 32;
constexpr int kSearchLimit = 4000;

bool word_char(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Maximal runs of letters and digits, lower-cased, the first `limit` of them.
std::vector<std::string> query_words(std::string_view text, std::size_t limit) {
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  auto close = [&](std::size_t end) {
    if (in_word) words.push_back(to_lower(text.substr(start, end - start)));
    in_word = false;
  };
  while (i < length && words.size() < limit) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (word_char(c)) {
      if (!in_word) start = static_cast<std::size_t>(at), in_word = true;
    } else {
      close(static_cast<std::size_t>(at));
    }
  }
  if (words.size() < limit) close(text.size());
  return words;
}

bool column_is(const Statement& st, int col, std::initializer_list<ColumnType> types) {
  const ColumnType type = st.type(col);
  return std::find(types.begin(), types.end(), type) != types.end();
}

std::string term_of(const std::string& word) {
  if (utf8_length(word) > 3) return word + "*";
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The memory ids of a scope: one bit each over the range they span, or sorted where that range
// is too sparse for a bitmap of a few words per id. Ids need no sort to build the bitmap.
class ScopeIds {
 public:
  explicit ScopeIds(std::vector<std::int64_t> ids) {
    if (ids.empty()) return;
    const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
    const std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    if (span / 64 < 2 * ids.size() + 64) {
      low_ = *low;
      bits_.assign(span / 64 + 1, 0);
      for (const std::int64_t id : ids) {
        const std::uint64_t at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(low_);
        bits_[at / 64] |= std::uint64_t{1} << (at % 64);
      }
      return;
    }
    std::sort(ids.begin(), ids.end());
    sorted_ = std::move(ids);
  }
  bool contains(std::int64_t id) const {
    if (bits_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), id);
    if (id < low_) return false;
    const std::uint64_t at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(low_);
    return at / 64 < bits_.size() && (bits_[at / 64] >> (at % 64) & 1) != 0;
  }

 private:
  std::int64_t low_ = 0;
  std::vector<std::uint64_t> bits_;
  std::vector<std::int64_t> sorted_;
};

// The scope's memory ids while this thread runs a scoped search. The full-text search tests
// every match against the scope; a lookup in the list a subquery makes of them cost more than
// ranking the matches that pass.
thread_local const ScopeIds* search_scope = nullptr;

bool in_search_scope(std::int64_t id) { return search_scope != nullptr && search_scope->contains(id); }

class ScopeInUse {
 public:
  explicit ScopeInUse(const ScopeIds& ids) { search_scope = &ids; }
  ~ScopeInUse() { search_scope = nullptr; }
  ScopeInUse(const ScopeInUse&) = delete;
  ScopeInUse& operator=(const ScopeInUse&) = delete;
};

// The statement, with the function it asks made known to the connection on first need.
Result<Statement> prepare_scoped(Db& db, const std::string& sql) {
  if (auto st = db.prepare(sql)) return st;
  if (!db.add_id_test("qv_in_search_scope", in_search_scope)) return store_error();
  return db.prepare(sql);
}

}  // namespace

std::optional<std::string> shared_match_expression(std::string_view query) {
  std::set<std::string> kept;
  std::size_t taken = 0;
  for (auto& word : query_words(query, kQueryWords)) {
    if (word.size() < 2 || is_search_stop_word(word)) continue;
    kept.insert(std::move(word));
    if (++taken == kQueryTerms) break;
  }
  if (kept.empty()) return std::nullopt;
  std::string expression;
  for (const auto& word : kept) {
    if (!expression.empty()) expression += " OR ";
    expression += term_of(word);
  }
  return expression;
}

Result<SearchHits> search_shared_fts(Db& db, std::string_view query, const std::optional<SharedSearchScope>& scope) {
  SearchHits hits;
  auto expression = shared_match_expression(query);
  if (!expression) return hits;
  // The memories of the scope: "rowid IN(SELECT id FROM shared_memories WHERE organization=?2
  // AND project_id IN (?3,…))", read once and asked per match.
  std::vector<std::int64_t> scope_ids;
  if (scope) {
    if (scope->project_ids.empty()) return hits;
    std::string marks;
    for (std::size_t i = 0; i < scope->project_ids.size(); ++i)
      marks += fmt::format("{}?{}", i == 0 ? "" : ",", i + 2);
    auto ids = db.prepare(
        fmt::format("SELECT id FROM shared_memories WHERE organization=?1 AND project_id IN ({})", marks));
    if (!ids) return store_error();
    if (ids->parameter_count() != static_cast<int>(scope->project_ids.size()) + 1)
      return store_error();
    ids->bind(1, scope->organization);
    for (std::size_t i = 0; i < scope->project_ids.size(); ++i) ids->bind(static_cast<int>(i) + 2, scope->project_ids[i]);
    for (;;) {
      auto row = ids->step();
      if (!row) return store_error();
      if (!*row) break;
      scope_ids.push_back(ids->int64(0));
    }
  }
  const ScopeIds in_scope(std::move(scope_ids));
  const ScopeInUse in_use(in_scope);
  const std::string sql = fmt::format(
      "SELECT rowid,bm25(shared_fts) FROM shared_fts WHERE shared_fts MATCH ?1{} ORDER BY bm25(shared_fts) LIMIT 4000",
      scope ? " AND qv_in_search_scope(rowid)" : "");
  auto st = scope ? prepare_scoped(db, sql) : db.prepare(sql);
  if (!st) return store_error();
  if (st->parameter_count() != 1) return store_error();
  st->bind(1, *expression);
  for (int position = 0; position < kSearchLimit; ++position) {
    auto row = st->step();
    if (!row) return store_error();
    if (!*row) break;
    if (!column_is(*st, 0, {ColumnType::integer}) || !column_is(*st, 1, {ColumnType::real, ColumnType::integer})) return store_error();
    hits[st->int64(0)] = 1.0 / (1.0 + static_cast<double>(position) / 20.0);
  }
  return hits;
}

}  // namespace qv::shared_memory
