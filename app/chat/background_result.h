#pragma once
// Bringing the outcome of a background task back into the conversation that scheduled it,
// as a companion message marked with the task, even when the person has moved to another
// conversation since.
//
// Thread safety: safe from any thread; the store's lock is taken only inside each store
// operation, never across two of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/store.h"
#include "app/chat/chat.h"
#include "app/core/json.h"

namespace qv::chat {

// What delivery reads of a background task.
struct BackgroundResultTask {
  std::string id;
  std::string title;
  std::string companion_id;
  std::string parent_key;       // the thread that scheduled the task
  std::string conversation_id;  // its conversation there
  std::string child_key;        // the thread the task ran under
  std::optional<std::string> ack_run_id;
  // When the run that ended began: a continued or restarted task runs again under the same id
  // and session, and its new result is not the earlier run's.
  std::optional<std::int64_t> run_started_at;
};

// The result trimmed, or when that is empty the sentence of the final status.
std::string background_result_text(std::string_view result, std::string_view status);

// Posts the result into the task's conversation (its live rows when it is on screen, else
// its saved messages), once per run of the task: a second result of the same run is not
// stored, a later run's is. A
// conversation that is gone gets a log line; then a companion that still exists hears of a
// result that was not an interruption in the thread's current conversation.
void deliver_background_result(const companions::CompanionsStore& store, Chat& chat, const BackgroundResultTask& task, std::string_view status,
                               std::string_view result, const std::vector<OrderedJson>& worker_steps);

}  // namespace qv::chat
