/*
 * Fills the smaller record that seeds the first companion; the model map is built from the
 * source's range of entries.
 */
#include "app/companions/settings_view.h"

namespace qv::companions {

CompanionSettings companion_settings(const settings::Settings& s) {
  CompanionSettings out;
  out.theme = s.theme;
  out.chat_provider = s.chat_provider;
  out.provider_models = {s.provider_models.begin(), s.provider_models.end()};
  out.computer_use = s.computer_use;
  out.coding_tools = s.coding_tools;
  return out;
}

}  // namespace qv::companions
