#include <fmt/format.h>

#include "app/memory/fact_lines.h"

namespace qv::memory {

namespace {

constexpr int kMaxFacts = 4;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "a" OR "b" ...: every word a quoted string, its quotes doubled.
std::string match_expression(std::string_view query) {
  std::string out;
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && is_space(query[i])) ++i;
    std::size_t start = i;
    while (i < query.size() && !is_space(query[i])) ++i;
    if (i == start) break;
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char c : query.substr(start, i - start)) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> memory_fact_lines(Db& db, std::string_view companion_id, std::string_view query) {
  std::vector<std::string> lines;
  const std::string match = match_expression(query);
  if (match.empty()) return lines;
  auto st = db.prepare(
      "SELECT f.id, f.text, f.conversation_id FROM memory_facts_fts JOIN memory_facts f ON f.id = memory_facts_fts.rowid "
      "WHERE memory_facts_fts MATCH ?1 AND f.companion_id = ?2 AND f.state = 'active' "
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
