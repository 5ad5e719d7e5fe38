// `save_settings`: the whole record as a window edits it, checked, clamped and written.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "app/core/utf8.h"
#include "app/decision/catalog.h"
#include "app/decision/decisions.h"
#include "app/providers/providers.h"
#include "app/settings/settings_value.h"
#include "app/shell/interface/interface.h"
#include "app/shell/interface/ports.h"

namespace qv::shell::interface {

namespace {

constexpr std::array<std::string_view, 6> kEfforts = {"minimal", "low", "medium", "high", "xhigh", "max"};
constexpr std::size_t kMaxVoices = 6;

// Looks at bytes, not decoded characters. 0xC2 0x85 is refused, while 0xC2 0xA0, the no-break
// space, passes, as does a 0xC2 at the very end of the text.
bool has_control_character(std::string_view text) {
  // Only C0, DEL and C1 matter; C1 characters are two bytes, 0xC2 0x80..0x9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Tells a usable slot from a blank or half-edited one. Voices that are not filled are skipped by
// the slot checks instead of failing the council.
bool filled(const settings::MoaSlot& slot) {
  return !slot.provider.empty() && !slot.model.empty() && slot.provider != "moa";
}

// "custom" is accepted without a catalogue lookup. Any other id needs a built-in row, and a row
// that carries a note counts as not available.
bool provider_available(std::string_view id) {
  if (id == "custom") return true;
  auto row = providers::builtin_provider(id);
  return row && !row->note;
}

// Reports the first failure only, naming the council and the slot's role. An empty effort passes,
// and the model id may have up to 200 characters as utf8_length counts them.
Result<void> check_slot(const std::string& preset, std::string_view label, const settings::MoaSlot& slot) {
  if (!provider_available(slot.provider))
    return fail(fmt::format("Council '{}' {}: the provider '{}' is not available.", preset, label, slot.provider));
  if (utf8_length(slot.model) > 200) return fail(fmt::format("Council '{}' {}: the model id is too long.", preset, label));
  if (!slot.effort.empty() && std::find(kEfforts.begin(), kEfforts.end(), slot.effort) == kEfforts.end())
    return fail(fmt::format("Council '{}' {}: choose a reasoning effort from the catalog.", preset, label));
  return ok();
}

// An unset temperature is valid; NaN and the infinities are refused, and both 0 and 2 are allowed.
bool valid_temperature(const std::optional<double>& t) { return !t || (std::isfinite(*t) && *t >= 0.0 && *t <= 2.0); }

// The order decides which sentence the user sees. Voices using the "moa" provider are refused
// first because filled() treats them as blank, so the later slot checks would pass over them
// without a word. A speaker using it fails the next check, as a missing speaker.
Result<void> check_preset(const std::string& name, const settings::MoaPreset& preset) {
  if (trim(name).empty() || utf8_length(name) > 48 || has_control_character(name))
    return fail("Council names must be 1 to 48 characters and cannot contain control characters.");
  for (const auto& slot : preset.reference_models)
    if (slot.provider == "moa")
      return fail(fmt::format("Council '{}': the council provider cannot be used inside a council.", name));
  if (!filled(preset.aggregator) || std::none_of(preset.reference_models.begin(), preset.reference_models.end(), filled))
    return fail(fmt::format("Council '{}' needs a speaker and at least one voice.", name));
  if (auto r = check_slot(name, "speaker", preset.aggregator); !r) return r;
  for (const auto& slot : preset.reference_models)
    if (filled(slot))
      if (auto r = check_slot(name, "voice", slot); !r) return r;
  // Disabled voices do not count towards the limit: eight voices of which six are enabled pass,
  // seven enabled ones do not.
  auto enabled = std::count_if(preset.reference_models.begin(), preset.reference_models.end(),
                               [](const settings::MoaSlot& s) { return s.enabled; });
  if (static_cast<std::size_t>(enabled) > kMaxVoices)
    return fail(fmt::format("Council '{}' has more than {} voices.", name, kMaxVoices));
  auto cadence = settings::parse_moa_cadence(preset.fanout);
  if (cadence != "everyN" && cadence != "perIteration" && cadence != "userTurn")
    return fail(fmt::format("Council '{}': choose a valid cadence.", name));
  // Checked under every cadence, not just "everyN": a council set to "userTurn" with a value of 1
  // is refused too.
  if (preset.every_n < 2 || preset.every_n > 10)
    return fail(fmt::format("Council '{}': 'every N steps' must be between 2 and 10.", name));
  // An unset timeout passes; 15 and 300 themselves are allowed.
  if (preset.reference_timeout_secs && (*preset.reference_timeout_secs < 15 || *preset.reference_timeout_secs > 300))
    return fail(fmt::format("Council '{}': the voice timeout must be between {} and {} seconds.", name, 15, 300));
  if (!valid_temperature(preset.reference_temperature) || !valid_temperature(preset.aggregator_temperature))
    return fail(fmt::format("Council '{}': temperatures must be between 0 and 2.", name));
  return ok();
}

// The fields other commands own: never taken from the sender.
void keep_owned_fields(settings::Settings& next, const settings::Settings& stored) {
  // Copies these fields from the stored record over the sent one. A window may have loaded its
  // copy before, say, paused_all was switched on, and its save would otherwise switch it off
  // again. A setting that gets its own command belongs in this list.
  next.review_rules = settings::normalize_review_rules(stored.review_rules);
  next.approval_policy = stored.approval_policy;
  next.autonomy_limit = stored.autonomy_limit;
  next.paused_all = stored.paused_all;
  next.stealth_mode = stored.stealth_mode;
  next.island_visible = stored.island_visible;
  next.hooks_installed = stored.hooks_installed;
  next.update_check = stored.update_check;
  next.check_backs = stored.check_backs;
  next.room_router_cli = stored.room_router_cli;
  next.room_reflection = stored.room_reflection;
  next.memory_learning = stored.memory_learning;
  next.skill_learning_mode = stored.skill_learning_mode;
  next.routine_quiet = stored.routine_quiet;
  next.shortcuts = stored.shortcuts;
}

}  // namespace

// Built on the first call and shared afterwards. The views point at string literals, so they stay
// valid for the whole run.
const std::vector<std::string_view>& checkin_sources() {
  static const std::vector<std::string_view> sources = {
      "reply_ready",  "task_finished", "task_failed",     "routine_result",       "agent_stopped",
      "follow_up",    "goal_paused",   "check_back_done", "check_back_needs_you"};
  return sources;
}

// Repairs instead of refusing: a max_per_day of 0 becomes 1 and 9 becomes 5, a gap of 10 minutes
// becomes 30, and a quiet time of 1440 becomes 1439. Names in muted that checkin_sources does not
// list are dropped.
void normalize_checkins_policy(settings::Policy& policy) {
  policy.max_per_day = std::clamp<std::uint32_t>(policy.max_per_day, 1, 5);
  policy.min_gap_minutes = std::clamp<std::uint32_t>(policy.min_gap_minutes, 30, 1440);
  policy.quiet_start = std::min<std::uint32_t>(policy.quiet_start, 1439);
  policy.quiet_end = std::min<std::uint32_t>(policy.quiet_end, 1439);
  const auto& sources = checkin_sources();
  std::erase_if(policy.muted,
                [&](const std::string& m) { return std::find(sources.begin(), sources.end(), m) == sources.end(); });
  // Check-ins cannot stay on without a companion to send them.
  if (policy.companion_id.empty()) policy.enabled = false;
}

// An empty privacy filter passes. The default is checked only when there are councils, so an empty
// set is valid whatever name default_preset still holds.
Result<void> validate_council_settings(const settings::MoaSettings& moa) {
  if (!moa.privacy_filter.empty() && moa.privacy_filter != "full" && moa.privacy_filter != "display")
    return fail("Choose a valid privacy setting for the council.");
  if (!moa.presets.empty() && moa.presets.count(moa.default_preset) == 0)
    return fail("The council marked as default does not exist. Pick another default.");
  for (const auto& [name, preset] : moa.presets)
    if (auto r = check_preset(name, preset); !r) return r;
  return ok();
}

// Refuses unreadable settings, other windows and unknown languages before taking the writer's
// lock. The merge with the stored record happens inside the update, and the effects on the rest of
// the program follow only once the save has succeeded.
Result<Json> save_settings(const ipc::Caller& caller, settings::Shared& shared, InterfaceState& state,
                           decision::DecisionCatalog& catalog, ipc::ArgumentWithText settings_value,
                           std::optional<bool> settings_page) {
  auto read = settings::settings_from_request(settings_value.request, "settings", settings_value.value);
  if (!read) return fail(ipc::invalid_argument_error("save_settings", "settings", read.error().message));
  settings::Settings sent = std::move(read).value();

  const auto window = caller.label();
  if (window != "island" && window != "settings" && window != "workspace")
    return fail("Only Quonvelli windows can save settings.");
  // Answering success here would tell the page its change was kept while nothing was stored.
  if (!settings::is_supported_language(sent.app_language)) return fail(std::string(kUnsupportedLanguage));

  // The workspace window counts as the settings page only when it says so; the island never does,
  // whatever flag it sends.
  const bool from_settings_page = window == "settings" || (window == "workspace" && settings_page.value_or(false));
  // Read before the lock: it reads a file, and the saves wait for each other meanwhile.
  const auto refs = catalog.refs();

  // Set inside the callback and read after the update. It separates a refusal, whose own sentence
  // reaches the user, from a failed write, which gets the general one.
  bool refused = false;
  bool screen_changed = false;
  bool autostart_changed = false;
  auto saved = shared.update([&](settings::Settings& stored) -> Result<void> {
    // Moves the sent record out, so the callback can do its work only once per call.
    settings::Settings next = std::move(sent);
    // Windows without these controls may hold outdated copies of the three groups, so the stored
    // ones win over what they send.
    if (!from_settings_page) {
      next.checkins = stored.checkins;
      next.decision_models = stored.decision_models;
      next.moa = stored.moa;
    }
    // Runs after the merge, so check-ins kept from the stored record are clamped as well.
    normalize_checkins_policy(next.checkins);
    keep_owned_fields(next, stored);
    // Repair comes before the check, so only routes that are still wrong afterwards refuse the
    // save. An early return from here on leaves the stored record as it was, since it is assigned
    // at the end.
    settings::normalize_decision_routes(next.decision_models, *refs);
    if (auto r = decision::check_decision_routes(next.decision_models, *refs); !r) {
      refused = true;
      return r;
    }
    if (auto r = validate_council_settings(next.moa); !r) {
      refused = true;
      return r;
    }
    // The translation language follows the interface language only when that one changes; in any
    // other save the sent choice is kept.
    if (next.app_language != stored.app_language)
      next.translation_language = std::string(settings::language_name(next.app_language));
    // Both comparisons have to come before the assignment to stored, after which the old values
    // are gone.
    screen_changed = next.screen != stored.screen;
    autostart_changed = next.autostart != stored.autostart;
    // A limit of 0 becomes 1, and 20 becomes 8.
    next.background_tasks_max = std::clamp<std::uint32_t>(next.background_tasks_max, 1, 8);
    stored = std::move(next);
    return ok();
  });
  if (!saved) {
    if (refused) return std::move(saved).error();
    return fail("Could not save settings.");
  }

  // The settings are already stored by now, so a failure here is only logged and the save still
  // answers success.
  if (autostart_changed && state.launch_at_login) {
    if (auto r = state.launch_at_login->set_launch_at_login(saved->autostart); !r)
      std::fprintf(stderr, "[quonvelli] autostart: %s\n", r.error().message.c_str());
  }
  if (screen_changed)
    if (auto* placement = caller.state().find<WindowPlacement>()) placement->reposition_windows(saved->screen);
  (void)settings::emit_settings_changed(caller.events(), *saved);
  // Comes after settings-changed has been emitted, so what the starts announce follows the new
  // settings.
  if (auto* starts = caller.state().find<QueuedTaskStarts>()) starts->start_queued(caller.events());
  return Json(nullptr);
}

}  // namespace qv::shell::interface
