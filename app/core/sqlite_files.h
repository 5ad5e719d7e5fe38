#pragma once
// Whole-file copies of a store, on connections of their own: a consistent copy of a live
// store (VACUUM INTO) and a page-by-page restore into one (SQLite's backup steps). The
// errors carry SQLite's own sentence; a restore's names the step's result.

#include <filesystem>

#include "app/core/result.h"

namespace qv {

// Writes a compacted copy of `live` to `copy` (made 0600 first); a half-written copy is
// removed.
Result<void> vacuum_store_into(const std::filesystem::path& live, const std::filesystem::path& copy,
                               int busy_timeout_ms);

// Replaces the content of `live` with that of `copy`, `pages_per_step` pages at a time; a
// busy store is waited for 100 ms, twice at most.
Result<void> restore_store_from(const std::filesystem::path& copy, const std::filesystem::path& live,
                                int busy_timeout_ms, int pages_per_step);

}  // namespace qv
