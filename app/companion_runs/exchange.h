#pragma once
// Exchanges: a short discussion between two companions that the person starts. The origin
// gives its view and a question, the target answers, the origin concludes for the person,
// and on request the target may correct that conclusion. Every step is an ordinary
// companion turn in a working thread of its own; the turns are recorded in companions.db
// (`exchanges`, `exchange_turns`) and in the origin's conversation, and the target keeps a
// summary marker of the talk.
//
// Thread safety: one exchange holds the main chat slot while it runs; every store write
// opens its own connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/chat/append.h"
#include "app/companions/store.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::chat {
struct Chat;
struct ChatApp;
}  // namespace qv::chat

namespace qv::companion_runs {

inline constexpr std::string_view kExchangeTurnEvent = "companion-exchange-turn";
inline constexpr std::string_view kQuestionTooLong = "Ask a question of at most {} characters.";
inline constexpr std::string_view kSameCompanion = "Choose another companion to discuss with.";

struct ExchangeRequest {
  std::string origin_id;
  std::string target_id;
  std::string prompt;
  bool deep = false;
};

// The turns recorded, in step order, as a JSON array of `ExchangeTurn` objects; the closing
// notice of an exchange that ended early is never among them.
Task<Result<OrderedJson>> run_exchange(chat::ChatApp& app, ExchangeRequest request);

// exchangeId, originId, speakerId, speakerName, step, text, status, replyTo, kind,
// evidence, unblock.
OrderedJson exchange_turn_json(const chat::ExchangeTurn& turn, std::string_view origin_id);

// INSERT OR IGNORE of one row of `exchange_turns`.
Result<void> insert_exchange_turn(const companions::CompanionsStore& store, std::string_view exchange_id, std::uint64_t step, std::string_view speaker_id,
                                  std::string_view text, std::string_view meta);

}  // namespace qv::companion_runs
