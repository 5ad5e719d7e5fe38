#pragma once
// The person's review of companions' memory facts: `memory_review_list` and
// `memory_review_set`, for the settings and workspace windows, on the chat store of `Chat`.
// A change announces "memory-review-changed" with the count still pending.

#include "app/ipc/commands.h"

namespace qv::chat {

void register_memory_review_commands(ipc::CommandRegistry& registry);

}  // namespace qv::chat
