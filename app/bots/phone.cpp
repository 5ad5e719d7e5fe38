#include "app/bots/phone.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "app/core/built_once.h"
#include "app/core/paths.h"
#include "app/core/sqlite.h"
#include "app/core/store_file.h"
#include "app/platform/program_search.h"

namespace qv::bots {

namespace {

bool runnable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

bool holds_sdk(const std::filesystem::path& folder) {
  return runnable(folder / "emulator" / "emulator") && runnable(folder / "platform-tools" / "adb");
}

// The folder looked at when no variable names one: its programs run only when no other
// account could have put them there.
bool holds_trusted_sdk(const std::filesystem::path& folder) {
  return platform::is_trusted_program(folder / "emulator" / "emulator") &&
         platform::is_trusted_program(folder / "platform-tools" / "adb");
}

}  // namespace

Result<std::filesystem::path> find_android_sdk() {
  for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
    if (const char* set = std::getenv(name); set != nullptr && *set != '\0' && holds_sdk(set))
      return std::filesystem::path(set);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    const auto folder = std::filesystem::path(home) / "Android" / "Sdk";
    if (holds_trusted_sdk(folder)) return folder;
  }
  return fail(std::string(kNoAndroidSdk));
}

// Every turn asks for its companion's switch: one kept connection with its statement spares
// it an opening of the store each time, and still reads each change as it is committed.
StoreFile& kept_phones() {
  static StoreFile store([] { return app_data_dir() / "computers.db"; },
                        DbOptions{.read_only = true, .no_follow = true}, StoreFile::Setup());
  return store;
}

bool phone_enabled(std::string_view companion_id) {
  auto enabled = kept_phones().use([&](Db& db) -> Result<bool> {
    // Until a phone is first switched on the table is missing, and a statement on it would be
    // compiled and refused on every turn; the schema's own row says so from a kept statement.
    {
      ASSIGN_OR_RETURN(CachedStatement made, db.cached("SELECT 1 FROM sqlite_master WHERE type='table' AND name='phones'"));
      ASSIGN_OR_RETURN(bool table, made->step());
      if (!table) return false;
    }
    ASSIGN_OR_RETURN(CachedStatement st, db.cached("SELECT enabled FROM phones WHERE companion_id=?1"));
    st->bind(1, companion_id);
    ASSIGN_OR_RETURN(bool row, st->step());
    return row && st->int64(0) != 0;
  });
  return enabled && *enabled;
}

Result<void> store_phone_enabled(std::string_view companion_id, bool enabled) {
  const auto file = app_data_dir() / "computers.db";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("Could not create the data folder: " + ec.message());
  DbOptions options = kEngineDefaults;
  ASSIGN_OR_RETURN(Db db, Db::open(file, options));
  RETURN_IF_ERROR(db.exec("CREATE TABLE IF NOT EXISTS phones (companion_id TEXT PRIMARY KEY, enabled INTEGER NOT NULL);"));
  return db.run("INSERT INTO phones VALUES (?1,?2) ON CONFLICT(companion_id) DO UPDATE SET enabled=excluded.enabled",
                companion_id, std::int64_t{enabled ? 1 : 0});
}

static OrderedJson build_phone_tool_definition() {
  const OrderedJson point = {{"type", "array"}, {"items", {{"type", "integer"}}}};
  return OrderedJson{
      {"name", "computer_phone"},
      {"description",
       "See and control this bot's own Android phone, an emulator on the user's machine. Read the screen with ui (the "
       "element tree with bounds) or capture (a picture) before and after acting; coordinates are the screen's pixels."},
      {"input_schema",
       {{"type", "object"},
        {"properties",
         {{"action",
           {{"type", "string"},
            {"enum", {"capture", "ui", "tap", "swipe", "type", "key", "open_url", "install", "shell"}}}},
          {"coordinate", point},
          {"to", point},
          {"duration", {{"type", "integer"}, {"description", "swipe only: milliseconds, 300 when absent."}}},
          {"text", {{"type", "string"}, {"description", "type only: printable ASCII text."}}},
          {"key", {{"type", "string"}, {"description", "key only: an Android key code such as HOME, BACK or ENTER."}}},
          {"url", {{"type", "string"}}},
          {"path", {{"type", "string"}, {"description", "install only: the APK file on the user's machine."}}},
          {"command", {{"type", "string"}, {"description", "shell only: a command for the phone's own shell."}}}}},
        {"required", {"action"}}}}};
}

SharedJson phone_tool_definition() { return built_once<build_phone_tool_definition>(); }

bool pointer_action_schema(std::string_view property) {
  for (std::string_view p : {"to", "text", "keys", "action", "button", "amount", "duration", "direction", "coordinate"})
    if (p == property) return true;
  return false;
}

}  // namespace qv::bots
