#pragma once
// Row helpers shared by the chat store's files; the caller holds the store's lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/memory/chat_store.h"

namespace qv::memory {

// The first column of the first row of a one-parameter query; none without a row.
Result<std::optional<std::string>> single_text(Db& db, std::string_view sql, std::string_view arg);
// The messages as one compact JSON array.
std::string compact_array(const std::vector<StoredMessage>& messages);
// The steps of a conversation action inside its transaction; `active_changed` tells whether
// the live rows now belong to another conversation.
Result<ConversationActionResult> conversation_action_steps(Db& db, std::string_view key,
                                                           const std::optional<std::string>& active,
                                                           const std::optional<std::string>& select,
                                                           const std::optional<std::string>& archive,
                                                           const std::optional<std::string>& remove,
                                                           bool& active_changed);

}  // namespace qv::memory
