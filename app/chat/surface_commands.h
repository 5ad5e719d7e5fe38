#pragma once
// The small read-only commands of the chat surfaces: the history of a companion's live
// conversation (`chat_history`), the thread between two companions
// (`companion_peer_thread`), the selectable chat providers (`chat_providers`) and the
// probes `gif_available` and `places_available`.
//
// Thread safety: callable from any thread; each reads state that keeps its own lock.

#include "app/core/json.h"

namespace qv::ipc {
class CommandRegistry;
}
namespace qv::settings {
struct Settings;
class Credentials;
}

namespace qv::chat {

// The built-in providers in table order, then "custom", "moa" and the four coding-agent
// programs, each {"id","label","dialect","baseUrl","defaultModel","envVar","accent","keyless",
// "unavailable","keyPresent","isCustom","oauth"}. Keys are looked up in the credential store.
OrderedJson chat_provider_list(const settings::Settings& settings, const settings::Credentials& credentials);

void register_surface_commands(ipc::CommandRegistry& registry);

}  // namespace qv::chat
