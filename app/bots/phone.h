#pragma once
// The bot phone, as far as this build serves it: where the Android SDK lives, whether a
// companion's phone is switched on, and an honest answer from the phone commands and tool
// when no emulator can be driven.
//
// Thread safety: every function may be called from any thread; each opens what it reads.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/json.h"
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
// computers.db); false when it is off, absent, or the store cannot be read.
bool phone_enabled(std::string_view companion_id);

// The phone tool's definition (name `computer_phone`), offered only while an SDK is found.
OrderedJson phone_tool_definition();

// The properties of the pointer actions that `computer_vm` keeps from `computer_use`.
bool pointer_action_schema(std::string_view property);

}  // namespace qv::bots
