#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/core/paths.h"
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
  const std::filesystem::path file = app_data_dir() / "companions.db";
  std::error_code ec;
  // No companions store yet means no exchange was ever stored.
  if (!std::filesystem::exists(file, ec)) return ok();
  auto db = Db::open(file, DbOptions{.read_only = true});
  if (!db) return std::move(db).error();
  auto st = db->prepare(
      "SELECT COUNT(*) FROM exchange_turns t JOIN exchanges e ON e.id=t.exchange_id "
      "JOIN companions origin ON origin.id=e.origin_id");
  if (!st) return std::move(st).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  const std::int64_t turns = *row ? st->int64(0) : 0;
  if (turns == 0) return ok();
  return fail(fmt::format("Restoring companion exchanges is not available in this version; {} stored exchange {} not "
                          "checked.",
                          turns, turns == 1 ? "turn was" : "turns were"));
}

}  // namespace qv::chat
