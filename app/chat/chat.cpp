/*
 * Counts the stored companion exchange turns at start: none is success, a failed read is passed
 * on, and one gives "1 stored exchange turn was not checked" in the failure.
 */
#include <utility>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/companions/companions.h"

namespace qv::chat {

Result<void> restore_exchanges_at_start(Chat&) {
  auto stored = companions::stored_exchange_turns();
  if (!stored) return std::move(stored).error();
  const std::int64_t turns = *stored;
  if (turns == 0) return ok();
  return fail(fmt::format("Restoring companion exchanges is not available in this version; {} stored exchange {} not "
                          "checked.",
                          turns, turns == 1 ? "turn was" : "turns were"));
}

}  // namespace qv::chat
