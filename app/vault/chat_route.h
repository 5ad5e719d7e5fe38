#pragma once
// The chat a turn answers, found for a sign-in so it knows whether the person can be reached
// there (and asked to approve a saved login) rather than at the computer. The registries
// that know it belong to the channel core and the background work; they are read through
// the `ChatRoutes` port, so this area names none of them.
//
// Thread safety: the lookup keeps nothing; each read takes its registry's own lock. The task
// reads touch the store, so the lookup runs on the blocking pool.

#include <optional>
#include <string_view>

#include "app/vault/ports.h"

namespace qv::vault {

// The chat route of the turn with this conversation and run: the channel reply running in
// the conversation; else, for a run "background-{task id}", that live task's chat; else the
// live task that the run scheduled. None for a desktop turn or without `routes`.
std::optional<ChatRoute> secure_login_background_run(const ChatRoutes* routes, std::string_view conversation_id,
                                                     std::string_view run_id);

}  // namespace qv::vault
