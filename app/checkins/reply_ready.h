#pragma once
// The check-in for a reply that arrived while nobody was looking: a reply of the check-in
// companion that took 20 seconds or more and whose conversation is not on screen.
//
// Thread safety: runs on the finishing turn's thread; it reads copies of the settings and
// writes through its own connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/checkins/island.h"
#include "app/extension/turn_observer.h"

namespace qv::settings {
class Shared;
}
namespace qv::chat {
struct Chat;
}

namespace qv::checkins {

inline constexpr std::int64_t kReplyReadyMinMs = 20'000;

// True also when the conversation cannot be read: nothing is raised for it then.
bool conversation_has_private_messages(chat::Chat& chat, std::string_view thread_key,
                                       std::string_view conversation_id);

// Never fails; every outcome is a "check-in: ..." log line (none when the companion is not
// the check-in companion or check-ins are off).
void checkin_reply_ready(CheckinServices& services, settings::Shared& shared, chat::Chat& chat,
                         std::string_view companion_id, std::string_view thread_key, std::string_view fallback,
                         const std::optional<std::string>& reply, std::int64_t started_at);

// The turn observer that hands each reply of the person's own chat and calls that the person
// did not stop to `checkin_reply_ready`. The services, settings and chat outlive it.
std::unique_ptr<extension::TurnObserver> reply_ready_observer(CheckinServices& services, settings::Shared& shared,
                                                              chat::Chat& chat);

}  // namespace qv::checkins
