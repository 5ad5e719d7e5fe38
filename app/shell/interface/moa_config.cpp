// `moa_config_save`: the settings window saves the councils alone, through the one settings
// writer, so a save and any other settings change apply one after the other.

#include "app/ipc/commands.h"
#include "app/settings/settings_value.h"
#include "app/shell/interface/interface.h"

namespace qv::shell::interface {

Result<OrderedJson> moa_config_save(const ipc::Caller& caller, settings::Shared& shared, ipc::ArgumentWithText config) {
  auto read = settings::moa_settings_from_request(config.request, "config", config.value);
  if (!read) return fail(ipc::invalid_argument_error("moa_config_save", "config", read.error().message));
  const auto window = caller.label();
  if (window != "settings" && window != "workspace") return fail(std::string(kOnlySettingsEditCouncil));

  settings::MoaSettings moa = std::move(read).value();
  moa.privacy_filter = settings::normalize_privacy_filter(moa.privacy_filter);
  if (auto r = validate_council_settings(moa); !r) return std::move(r).error();
  moa = settings::normalize_moa_presets(std::move(moa));

  auto saved = shared.update([&](settings::Settings& stored) -> Result<void> {
    stored.moa = moa;
    return ok();
  });
  if (!saved) return fail("Could not save the council.");
  (void)settings::emit_settings_changed(caller.events(), *saved);
  return settings::moa_settings_to_ordered_value(saved->moa);
}

}  // namespace qv::shell::interface
