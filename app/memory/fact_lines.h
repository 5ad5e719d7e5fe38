#pragma once
// The full-text terms of a message, which the memory facts and the excerpts of earlier
// conversations are both searched with, and the companions' memory facts as the front end's
// read-only queries search them.
//
// Thread safety: the caller holds the chat store's lock for the connection it passes.

#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::memory {

// At most 12 full-text terms of a message, in the order their words first appear: the text
// is split at every character that is not a letter or digit and lower-cased; stop words and
// words under 3 characters are skipped, 3-letter words are exact terms ("gym") and longer
// ones prefix terms of their stem ("garden"* for "gardening"). Every term is quoted, so
// nothing the person wrote acts as search syntax.
std::vector<std::string> fts_query_terms(std::string_view text);
// The terms joined with " OR "; empty for none.
std::string fts_match_text(const std::vector<std::string>& terms);

// The companion's active entries (facts and preferences) matching the terms of `query`,
// best match first and then newest, at most 4, each as "- [{id}] {text} (conversation {id})";
// none when the query has no term.
Result<std::vector<std::string>> memory_fact_lines(Db& db, std::string_view companion_id, std::string_view query);

}  // namespace qv::memory
