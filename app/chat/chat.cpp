#include <utility>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/companions/companions.h"

namespace qv::chat {

void load_stored_histories(Chat& chat) {
  auto threads = chat.store.all_live_threads();
  std::lock_guard lock(chat.histories_mutex);
  for (auto& [provider, messages] : threads) chat.histories[provider] = std::move(messages);
}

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
