#pragma once
// The front-end commands of companion work that runs turns or reads other areas:
// `companion_converse` (an exchange), `companion_draft` (a persona drafted by a model),
// `chat_integration_mentions` (the accounts the mention picker offers) and
// `secure_login_current` (the sign-in request the sign-in window shows).
//
// Thread safety: the handlers share the chat services and the live settings, each with
// its own locks.

#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/companions/store.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"
#include "app/vault/secure_login.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class CommandRegistry;
}
namespace qv::settings {
class Shared;
}
namespace qv::chat {
struct ChatApp;
}

namespace qv::companion_runs {

inline constexpr std::string_view kPausedAll = "Quonvelli is paused. Resume it to let companions work again.";
inline constexpr std::string_view kMentionsChatOnly = "Only chat can browse mention metadata.";

// Refuses companion work while everything is paused.
Result<void> ensure_not_paused(settings::Shared& shared);

Task<Result<OrderedJson>> companion_draft(chat::ChatApp& app, std::string template_id, std::string description);
// companions.db is read on `runtime`'s blocking pool (null: in place).
Task<Result<OrderedJson>> chat_integration_mentions(std::string window, const companions::CompanionsStore& store,
                                                    settings::Shared& shared, const settings::Credentials& credentials,
                                                    std::string companion_id, AsyncRuntime* runtime = nullptr);
Result<OrderedJson> secure_login_current(const vault::SecureLoginPending& pending, std::string_view window);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::companion_runs
