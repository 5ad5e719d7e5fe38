#pragma once
// The companions' bot phones that are starting or running: one Android emulator each,
// started from the SDK's "emulator/emulator" in a process group of its own, reached as the
// adb serial "emulator-PORT" and through its console on 127.0.0.1:PORT. A phone is
// "starting" until adb reports its boot completed, then "running"; one whose emulator ended
// is forgotten at the next look. The program's exit ends every emulator with its group.
//
// Thread safety: one process-wide table behind its own lock, held only for a lookup or a
// change, never across a wait or a child process. The per-companion phone locks serialise
// the work on one phone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/async_mutex.h"
#include "app/async/task.h"
#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::bots {

enum class PhoneState { asleep, starting, running };

// "asleep", "starting" or "running".
std::string_view phone_state_name(PhoneState state);

// Asleep without a session; a session whose emulator has ended is cleared first.
PhoneState phone_session_state(std::string_view companion_id);

// The running emulator's adb serial; none while starting or asleep.
std::optional<std::string> phone_registry_get(std::string_view companion_id);

// The companion's phone lock (created on first use, kept for the program's life).
std::shared_ptr<AsyncMutex> phone_lock(std::string_view companion_id);

// Stamps the session's last use with now; nothing without a session.
void touch_phone_session(std::string_view companion_id);

struct PhoneReading {
  std::string companion_id;
  bool ready = false;
  std::chrono::steady_clock::duration idle{};  // never below zero
};

// One reading per session, as of `now`.
std::vector<PhoneReading> phone_readings(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The companions whose phone has been idle at `now` for at least its limit in seconds.
std::vector<std::string> idle_phones(std::chrono::steady_clock::time_point now,
                                     const std::function<std::uint32_t(std::string_view companion)>& limit_secs);

// Starts the companion's emulator with the first virtual device the SDK lists, unless the
// companion has a session already. Its boot is watched by a task on `runtime`, which clears
// a phone that has not booted within five minutes. Take `phone_lock` around it.
Task<Result<void>> start_phone(AsyncRuntime& runtime, std::string companion_id, std::filesystem::path sdk);

// Takes the companion's session out and, when there was one, asks its emulator's console to
// kill it (authenticated with ~/.emulator_console_auth_token), disconnects adb from a serial
// not starting "emulator-", and ends what still runs of its group after a short wait.
// Reports nothing, whatever happens. `runtime` may be null (blocks in place).
Task<void> kill_emulator_via_console(AsyncRuntime* runtime, std::string companion_id);

// The console's conversation on 127.0.0.1:`port`: the greeting, "auth TOKEN" when `token`
// is not empty, then "kill". True when the console accepted the kill. Blocks, each read
// and write within `limit`.
bool kill_through_console(std::uint16_t port, std::string_view token, std::chrono::milliseconds limit);

// The console token of ~/.emulator_console_auth_token, white space trimmed; empty without one.
std::string emulator_console_token();

}  // namespace qv::bots
