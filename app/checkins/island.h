#pragma once
// The island's check-in commands: the poll that shows due notes through the gate, the
// person's reactions (open, snooze, dismiss, mute a source) and the chat surfaces' report of
// the conversation on screen, which retires the notes about it.
//
// Thread safety: `CheckinServices` is managed state; its sources are safe from any thread
// and `OnScreen` keeps its map behind its own lock. Each command opens its own connection
// through the services' `CheckinsStore`.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/checkins/gate.h"
#include "app/checkins/ports.h"
#include "app/checkins/store.h"
#include "app/companions/store.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"
#include "app/platform/idle.h"
#include "app/platform/notification.h"
#include "app/core/mutex.h"

namespace qv::settings {
class Shared;
}
namespace qv::chat {
struct Chat;
}

namespace qv::checkins {

// The thread each chat surface last reported on screen, by window label.
class OnScreen {
 public:
  void report(std::string_view window, std::string thread_key);
  std::optional<std::string> thread_of(std::string_view window) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, std::string, std::less<>> threads_ GUARDED_BY(mu_);
};

struct CheckinServices {
  CheckinsStore store;  // checkins.db; also managed as itself
  std::unique_ptr<platform::NotificationStateSource> notifications;
  std::unique_ptr<platform::IdleTimeSource> idle;
  Clock clock;
  // Whether the workspace window is the one in front; null: never.
  std::shared_ptr<const WorkspaceFront> front;
  OnScreen on_screen;
  GateLog gate_log;
};

void register_commands(ipc::CommandRegistry& registry);

// The gate's view of the desktop: busy unless notifications are accepted; idle minutes from
// the idle time, none counting as 0.
GateInput desktop_gate_input(CheckinServices& services, bool in_call, bool island_held);

// Shows due notes of the check-in companion when the gate allows (or they join the batch on
// show) and answers every note on show.
Result<OrderedJson> checkin_poll(const ipc::Caller& caller, CheckinServices& services, settings::Shared& shared,
                                 bool in_call, bool island_held);

// The note's conversation when a note on show was opened (its batch counts as opened),
// else null.
Result<OrderedJson> checkin_open(const ipc::Caller& caller, CheckinsStore& store, settings::Shared& shared,
                                 std::int64_t id);
// Whether a note on show was snoozed for 3 hours.
Result<bool> checkin_snooze(const ipc::Caller& caller, CheckinServices& services, settings::Shared& shared,
                            std::int64_t id);
// Whether a note on show was dismissed (its batch counts as dismissed unless opened).
Result<bool> checkin_dismiss(const ipc::Caller& caller, CheckinsStore& store, settings::Shared& shared,
                             std::int64_t id);
// Dismisses the source's open notes and adds it to the muted list; the live settings take
// the change only once settings.json holds it. Emits `settings-changed`.
Result<OrderedJson> checkin_mute(const ipc::Caller& caller, CheckinsStore& store, settings::Shared& shared,
                                 std::string source);
// A chat surface shows the companion's conversation: its notes expire, and the workspace's
// report is what `conversation_visible` reads.
Result<OrderedJson> checkin_seen(const ipc::Caller& caller, CheckinServices& services, companions::CompanionsStore& store,
                                 settings::Shared& shared,
                                 chat::Chat& chat, std::string companion_id, std::string provider);

// True when the workspace is in front and shows `thread_key`'s conversation `conversation_id`.
bool conversation_visible(CheckinServices& services, chat::Chat& chat, std::string_view thread_key,
                          std::string_view conversation_id);

// When check-ins are on and `companion_id` is the check-in companion, the notes about that
// conversation expire; failures only reach the log.
void expire_conversation_checkins(const CheckinsStore& store, settings::Shared& shared, std::string_view companion_id,
                                  std::string_view conversation_id);

}  // namespace qv::checkins
