#pragma once
// The companion's saved entries about the person (`memory_facts`): adding, rewording and
// forgetting one on the chat store's connection. A "preference" is always in the
// companion's prompt and so is capped; a "fact" is recalled when relevant.
//
// Thread safety: the functions take an open connection whose lock the caller holds for the
// statements of one operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::memory {

inline constexpr std::size_t kPreferenceMaxChars = 300;
inline constexpr std::size_t kPreferenceMaxCount = 30;
inline constexpr std::size_t kPreferencesMaxChars = 2000;

// Refusal text when `text` may not join the companion's active preferences (leaving the
// entry `except` out of the count); none when it fits.
Result<std::optional<std::string>> check_preference_limits(Db& db, std::string_view companion_id,
                                                           std::string_view text, std::optional<std::int64_t> except);

// True when a statement failed on a UNIQUE key (a wording saved twice), not for other failures.
bool is_unique_violation(const Error& e);

struct FactAdd {
  std::string companion_id;
  std::string conversation_id;
  std::string kind;   // "preference" or "fact"
  std::string text;
  std::string state;  // "active" or "pending"
  // The turn read outside content: an entry already saved keeps its kind.
  bool outside = false;
  std::int64_t now_ms = 0;
};

// The entry's id, or the refusal text (the limits of a preference, a wording forgotten before).
Result<std::variant<std::int64_t, std::string>> add_memory_fact(Db& db, const FactAdd& add);
// Changed (true), no such entry (false), or the refusal text.
Result<std::variant<bool, std::string>> replace_memory_fact(Db& db, std::string_view companion_id, std::int64_t id,
                                                            std::string_view text, std::int64_t now_ms);
// The text the entry had, or none when no entry that is not forgotten has that id.
Result<std::optional<std::string>> forget_memory_fact(Db& db, std::string_view companion_id, std::int64_t id,
                                                      std::int64_t now_ms);

}  // namespace qv::memory
