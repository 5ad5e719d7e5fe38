// Which chat providers a companion may name, and their display names, from the providers
// area's built-in table and coding-agent engines.

#include "app/companions/companions.h"
#include "app/providers/providers.h"

namespace qv::companions {

bool is_accepted_chat_provider(std::string_view id) {
  return id == "custom" || id == "moa" || providers::is_cli_engine(id) ||
         providers::builtin_provider(id).has_value();
}

std::string provider_display_name(std::string_view provider) { return providers::provider_names(provider).first; }

std::string describe_companion_model(const Companion& companion) {
  return describe_companion_model(companion, provider_display_name(companion.provider));
}

}  // namespace qv::companions
