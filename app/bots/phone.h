#pragma once
// The bot phone: where the Android SDK lives, whether a companion's phone is switched on,
// the phone tool's definition, and `run_phone_tool`, which drives a running emulator
// through the SDK's adb. The emulators themselves are kept in phone_sessions.h.
//
// Thread safety: every function may be called from any thread. The switch is read through one
// kept connection under its lock; every other function opens what it reads.
// The store functions and `run_phone_tool` block (SQLite, child processes): callers on the
// async runtime run them on its blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/shared_json.h"
#include "app/core/result.h"

namespace qv::bots {

// The sentence of every phone call while no SDK is found.
inline constexpr std::string_view kNoAndroidSdk =
    "The bot phone needs the Android SDK with its emulator. Install it and set ANDROID_HOME (or ANDROID_SDK_ROOT), "
    "or put it in ~/Android/Sdk.";

// ANDROID_HOME, then ANDROID_SDK_ROOT, then ~/Android/Sdk: the first folder that holds
// "emulator/emulator" and "platform-tools/adb"; else `kNoAndroidSdk`.
Result<std::filesystem::path> find_android_sdk();

// Whether the companion's phone is on ("SELECT enabled FROM phones WHERE companion_id=?1" in
// computers.db); false when it is off, absent, or the store cannot be read. A change by
// `store_phone_enabled` (or any other writer) is read by the next call.
bool phone_enabled(std::string_view companion_id);

// Switches the companion's phone on or off in computers.db (the `phones` table, made on
// first use).
Result<void> store_phone_enabled(std::string_view companion_id, bool enabled);

// The phone tool's definition (name `computer_phone`).
SharedJson phone_tool_definition();

// One call of the phone tool on the running emulator `serial` of the SDK at `sdk`: every
// argument goes to adb as its own argument, each adb run has a time limit. "capture" answers
// the screen as a Base64 `png` member; the others answer what they did, or a failure text.
Result<OrderedJson> run_phone_tool(std::string_view serial, const std::filesystem::path& sdk,
                                   const OrderedJson& arguments);

// The properties of the pointer actions that `computer_vm` keeps from `computer_use`.
bool pointer_action_schema(std::string_view property);

}  // namespace qv::bots
