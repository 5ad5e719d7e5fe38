#include "app/bots/phone.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "app/core/paths.h"
#include "app/core/sqlite.h"

namespace qv::bots {

namespace {

bool runnable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

bool holds_sdk(const std::filesystem::path& folder) {
  return runnable(folder / "emulator" / "emulator") && runnable(folder / "platform-tools" / "adb");
}

}  // namespace

Result<std::filesystem::path> find_android_sdk() {
  for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
    if (const char* set = std::getenv(name); set != nullptr && *set != '\0' && holds_sdk(set))
      return std::filesystem::path(set);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    const auto folder = std::filesystem::path(home) / "Android" / "Sdk";
    if (holds_sdk(folder)) return folder;
  }
  return fail(std::string(kNoAndroidSdk));
}

bool phone_enabled(std::string_view companion_id) {
  const auto file = app_data_dir() / "computers.db";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return false;
  DbOptions options;
  options.read_only = true;
  options.no_follow = true;
  auto db = Db::open(file, options);
  if (!db) return false;
  auto st = db->prepare("SELECT enabled FROM phones WHERE companion_id=?1");
  if (!st) return false;
  st->bind_all(companion_id);
  auto row = st->step();
  return row && *row && st->int64(0) != 0;
}

OrderedJson phone_tool_definition() {
  return OrderedJson{
      {"name", "computer_phone"},
      {"description", "See and control this bot's own Android phone, an emulator on the user's machine."},
      {"input_schema",
       {{"type", "object"},
        {"properties",
         {{"action",
           {{"type", "string"},
            {"enum", {"screenshot", "tap", "swipe", "type", "key", "open_url", "install", "shell"}}}},
          {"coordinate", {{"type", "array"}, {"items", {{"type", "number"}}}}},
          {"text", {{"type", "string"}}},
          {"url", {{"type", "string"}}},
          {"path", {{"type", "string"}}},
          {"command", {{"type", "string"}}}}},
        {"required", {"action"}}}}};
}

bool pointer_action_schema(std::string_view property) {
  for (std::string_view p : {"to", "text", "keys", "action", "button", "amount", "duration", "direction", "coordinate"})
    if (p == property) return true;
  return false;
}

}  // namespace qv::bots
