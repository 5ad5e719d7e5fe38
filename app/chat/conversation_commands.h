#pragma once
// The front end's conversation, folder and reaction commands over a companion's thread
// "{companionId}:conversation": each first checks that the companion still uses `provider`
// ("The companion's provider changed. Refresh the chat."). New, select, archive and delete
// change which conversation is live, so they hold the chat run guard and refuse while a
// companion answers; rename, move and the folder commands only edit rows.
//
// Thread safety: as the conversation store's functions; callable from any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/companions/store.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class CommandRegistry;
class EventSink;
}  // namespace qv::ipc
namespace qv::settings {
class Shared;
}

namespace qv::chat {

struct Chat;
struct ChatAbort;

inline constexpr std::size_t kTitleChars = 60;
inline constexpr std::size_t kFolderNameChars = 40;

// White space runs become one space, the ends are trimmed, and the first `max_chars`
// characters are kept; empty fails with `refusal`.
Result<std::string> normalize_conversation_name(std::string_view text, std::size_t max_chars,
                                                std::string_view refusal);

enum class ConversationCommand;

// What other areas do once the person selected or deleted a conversation (the check-ins
// of a selected one expire; the check-backs of a deleted one are cancelled). Managed by the
// program; without it the commands do only their own work.
struct ConversationHooks {
  using Hook = std::function<void(ipc::EventSink&, std::string_view companion_id, std::string_view conversation_id)>;
  Hook selected;
  Hook deleted;
};

// A deleted conversation's clean-up past the chat store: its goals, then `hooks` (may be
// null); then the removal's record ends.
void finish_conversation_removal(Chat& chat, ipc::EventSink& events, const ConversationHooks* hooks,
                                 std::string_view companion_id, std::string_view conversation_id);
// At start, before the check-backs and tasks an earlier run left are picked up: each
// conversation removal the last exit cut off is finished and logged.
void finish_cut_off_conversation_removals(Chat& chat, ipc::EventSink& events, const ConversationHooks* hooks);

// New, select, archive and delete (`command`): the run guard is taken before anything else
// and released on every path; then the provider check and the store work. Deleting also
// removes the goals whose conversation is gone. `hooks` (may be null) follow a select or a
// delete that succeeded.
Result<OrderedJson> change_live_conversation(ipc::EventSink& events, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat,
                                             ChatAbort& abort, ConversationCommand command,
                                             std::string_view companion_id, std::string_view provider,
                                             const std::optional<std::string>& conversation_id,
                                             const ConversationHooks* hooks = nullptr);

// The edits of titles and folders; each answers the thread's listing.
Result<OrderedJson> rename_conversation(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                        std::string_view provider, std::string_view conversation_id,
                                        std::string_view title);
Result<OrderedJson> move_conversation(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                      std::string_view provider, std::string_view conversation_id,
                                      const std::optional<std::string>& folder);
Result<OrderedJson> create_folder(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                  std::string_view provider, std::string_view name);
Result<OrderedJson> rename_folder(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                  std::string_view provider, std::string_view folder_id, std::string_view name);
Result<OrderedJson> delete_folder(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                  std::string_view provider, std::string_view folder_id);

// The person's reaction (an emoji, or none to clear it) on a message of the live conversation.
Result<void> react_to_message(std::string_view window, ipc::EventSink& events, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat,
                              std::string_view companion_id, std::string_view provider,
                              std::string_view conversation_id, std::string_view message_id,
                              std::optional<std::string> reaction);

// Registers the commands above and the four live-changing ones. In qv_chat_commands.
void register_conversation_commands(ipc::CommandRegistry& registry);

}  // namespace qv::chat
