/*
 * Keeps one yes-or-no microphone decision per page origin, in memory and, when a file is given, on
 * disk as one JSON object. The constructor loads the map, `app_permission` answers from it, and
 * `set_app_permission` writes the whole map out before adopting it. The two front-end commands
 * check the window's label first and then work on `kWindowOrigin` alone; the desktop's own switch
 * is asked afresh for each answer.
 */
#include "app/speech/microphone.h"

#include <system_error>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/core/files.h"
#include "app/core/log.h"

namespace qv::speech {

namespace {

// The stored decisions, or why the file could not be read.
struct StoredDecisions {
  std::map<std::string, bool, std::less<>> decisions;
  std::optional<std::string> unreadable;
};

// No file name, or no file yet, is an ordinary first run: no decisions and no `unreadable`. A file
// that exists but cannot be read, or holds no JSON object, sets `unreadable` and leaves the map
// empty.
StoredDecisions read_decisions(const std::filesystem::path& file) {
  StoredDecisions out;
  std::error_code ec;
  if (file.empty() || !std::filesystem::exists(file, ec)) return out;
  auto text = read_file(file);
  if (!text) {
    out.unreadable = text.error().message;
    return out;
  }
  auto parsed = parse_json(*text, "the microphone permissions");
  if (!parsed || !parsed->is_object()) {
    out.unreadable = parsed ? "not a JSON object" : parsed.error().message;
    return out;
  }
  // Values that are not booleans are skipped one by one: {"a": true, "b": 1} gives a decision for
  // "a" and none for "b".
  for (const auto& [origin, allowed] : parsed->items())
    if (allowed.is_boolean()) out.decisions.emplace(origin, allowed.get<bool>());
  return out;
}

}  // namespace

MicrophonePermissions::MicrophonePermissions(const platform::MicrophonePrivacy& system, std::filesystem::path file)
    : system_(system), file_(std::move(file)) {
  // Read without `mu_`: no other thread can reach the object before its constructor ends.
  StoredDecisions stored = read_decisions(file_);
  app_ = std::move(stored.decisions);
  unreadable_ = std::move(stored.unreadable);
}

std::string MicrophonePermissions::app_permission(std::string_view origin) const {
  MutexLock lock(mu_);
  auto it = app_.find(origin);
  if (it == app_.end() && unreadable_) {
    // Not "ask": a decision may be stored where it cannot be read.
    log_line("microphone permission unreadable: {}", *unreadable_);
    return "unknown";
  }
  if (it == app_.end()) return "ask";
  return it->second ? "allowed" : "blocked";
}

Result<void> MicrophonePermissions::set_app_permission(std::string_view origin, bool allowed) {
  // Held through the disk write, so two changes cannot reach the file in one order and the map in
  // another; `app_permission` waits meanwhile.
  MutexLock lock(mu_);
  // The change is made on a copy, which is what lets a failed write leave `app_` as it was.
  auto next = app_;
  next.insert_or_assign(std::string(origin), allowed);
  if (!file_.empty()) {
    OrderedJson stored = OrderedJson::object();
    for (const auto& [o, a] : next) stored[o] = a;
    std::error_code ec;
    // An error here is left to the write below, which fails without the folder and supplies the
    // sentence.
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (auto written = write_file_atomic(file_, stored.dump()); !written) {
      log_line("microphone permission write failed: {}", written.error().message);
      return fail(fmt::format("The microphone permission could not be saved: {}", written.error().message));
    }
  }
  app_ = std::move(next);
  if (!file_.empty()) unreadable_.reset();  // the file now holds every decision there is
  return {};
}

std::string MicrophonePermissions::system_permission() const {
  switch (system_.access()) {
    case platform::MicrophoneSwitch::allowed: return "allowed";
    case platform::MicrophoneSwitch::blocked: return "blocked";
    case platform::MicrophoneSwitch::unknown: break;
  }
  return "unknown";
}

Result<void> is_microphone_window(std::string_view label) {
  if (label == "island" || label == "settings" || label == "workspace" || label == "transcript") return {};
  return fail("Only Quonvelli windows can manage the microphone.");
}

Result<OrderedJson> microphone_access(std::string_view window, const MicrophonePermissions& permissions) {
  if (auto ok = is_microphone_window(window); !ok) return std::move(ok).error();
  OrderedJson out = OrderedJson::object();
  out["app"] = permissions.app_permission(kWindowOrigin);
  out["system"] = permissions.system_permission();
  return out;
}

Result<void> microphone_set_allowed(std::string_view window, MicrophonePermissions& permissions, bool allowed) {
  if (auto ok = is_microphone_window(window); !ok) return std::move(ok).error();
  return permissions.set_app_permission(kWindowOrigin, allowed);
}

namespace {

Task<Result<OrderedJson>> microphone_access_command(const ipc::Caller& caller, MicrophonePermissions& permissions) {
  co_return microphone_access(caller.label(), permissions);
}

Task<Result<OrderedJson>> microphone_set_allowed_command(const ipc::Caller& caller, MicrophonePermissions& permissions,
                                                         bool allowed) {
  // The label is copied because the closure runs apart from this coroutine; `permissions` is only
  // referenced and must outlive the call.
  auto write = [window = std::string(caller.label()), &permissions, allowed] {
    return microphone_set_allowed(window, permissions, allowed);
  };
  auto done = co_await run_blocking_on(&caller.runtime(), std::move(write));
  if (!done) co_return std::move(done).error();
  co_return OrderedJson();
}

}  // namespace

void register_microphone_commands(ipc::CommandRegistry& r) {
  r.async<&microphone_access_command>("microphone_access", {});
  r.async<&microphone_set_allowed_command>("microphone_set_allowed", {"allowed"});
}

}  // namespace qv::speech
