#include <utility>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/companions/companions.h"
#include "app/core/utf8.h"

namespace qv::chat {

void load_stored_histories(Chat& chat) {
  std::vector<std::pair<std::string, std::vector<OrderedJson>>> threads;
  {
    std::lock_guard lock(chat.store_mutex);
    if (!chat.store) return;
    auto st = chat.store->prepare("SELECT provider, message FROM messages ORDER BY provider, seq");
    if (!st) return;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      if (st->is_null(0) || st->is_null(1)) continue;
      std::string provider = st->text(0);
      std::string text = st->text(1);
      if (!is_valid_utf8(provider) || !is_valid_utf8(text)) continue;
      auto message = parse_ordered_json(text);
      if (!message) continue;
      // Rows come sorted by provider, so a thread's rows are adjacent.
      if (threads.empty() || threads.back().first != provider) threads.emplace_back(std::move(provider), std::vector<OrderedJson>{});
      threads.back().second.push_back(std::move(*message));
    }
  }
  for (auto& [provider, messages] : threads) {
    std::lock_guard lock(chat.histories_mutex);
    chat.histories[provider] = std::move(messages);
  }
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
