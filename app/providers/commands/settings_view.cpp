/*
 * Copies the settings record into the struct the providers area reads, and turns the built-in
 * provider table into rows for the settings window. Both results are built anew on each call, so
 * changed settings show only after another call.
 */
#include "app/providers/commands/settings_view.h"

namespace qv::providers::commands {

namespace {

// The values are passed by position, so their order must match the one `CouncilSlot` takes.
providers::CouncilSlot council_slot(const settings::MoaSlot& s) { return {s.provider, s.model, s.effort, s.enabled}; }

}  // namespace

providers::ProviderSettings provider_settings(const settings::Settings& s) {
  providers::ProviderSettings out;
  out.custom_base_url = s.custom_base_url;
  out.custom_model = s.custom_model;
  out.custom_dialect = std::string(settings::name_of(s.custom_dialect));
  out.provider_models = {s.provider_models.begin(), s.provider_models.end()};
  out.model = s.model;
  out.moa.default_preset = s.moa.default_preset;
  out.moa.privacy_filter = s.moa.privacy_filter;
  for (const auto& [name, p] : s.moa.presets) {
    providers::CouncilPreset preset;
    preset.enabled = p.enabled;
    preset.fanout = p.fanout;
    preset.every_n = p.every_n;
    preset.aggregator = council_slot(p.aggregator);
    preset.aggregator_temperature = p.aggregator_temperature;
    // Disabled slots are copied too, with their flag, and the list keeps its order.
    for (const auto& slot : p.reference_models) preset.reference_models.push_back(council_slot(slot));
    preset.reference_timeout_secs = p.reference_timeout_secs;
    preset.reference_temperature = p.reference_temperature;
    out.moa.presets.emplace(name, std::move(preset));
  }
  return out;
}

std::vector<settings::ProviderKeyRow> provider_key_rows() {
  std::vector<settings::ProviderKeyRow> out;
  // An absent note and an empty one count alike. A keyless row is still returned, with false as
  // its third value.
  for (const auto& row : providers::builtin_provider_rows())
    if (!row.note || row.note->empty()) out.push_back({std::string(row.id), std::string(row.display_name), !row.keyless});
  return out;
}

}  // namespace qv::providers::commands
