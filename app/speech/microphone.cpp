#include "app/speech/microphone.h"


namespace qv::speech {

std::string MicrophonePermissions::app_permission(std::string_view origin) const {
  MutexLock lock(mu_);
  auto it = app_.find(origin);
  if (it == app_.end()) return "ask";
  return it->second ? "allowed" : "blocked";
}

void MicrophonePermissions::set_app_permission(std::string_view origin, bool allowed) {
  MutexLock lock(mu_);
  app_.insert_or_assign(std::string(origin), allowed);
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
  permissions.set_app_permission(kWindowOrigin, allowed);
  return {};
}

namespace {

Task<Result<OrderedJson>> microphone_access_command(const ipc::Caller& caller, MicrophonePermissions& permissions) {
  co_return microphone_access(caller.label(), permissions);
}

Task<Result<OrderedJson>> microphone_set_allowed_command(const ipc::Caller& caller, MicrophonePermissions& permissions,
                                                         bool allowed) {
  auto done = microphone_set_allowed(caller.label(), permissions, allowed);
  if (!done) co_return std::move(done).error();
  co_return OrderedJson();
}

}  // namespace

void register_microphone_commands(ipc::CommandRegistry& r) {
  r.async<&microphone_access_command>("microphone_access", {});
  r.async<&microphone_set_allowed_command>("microphone_set_allowed", {"allowed"});
}

}  // namespace qv::speech
