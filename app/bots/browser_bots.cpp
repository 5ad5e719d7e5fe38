#include "app/bots/browser_bots.h"

#include <fmt/format.h>

namespace qv::bots {

// No bot browser is ever started in this build, so the registry holds none.
Task<void> close_all_browsers() { co_return; }

std::size_t running_browser_count() { return 0; }

std::string private_address_refusal(std::string_view origin) {
  return fmt::format("The bot may not open {}: local addresses need your approval, which is not available yet.",
                     origin);
}

// Without an approval gate nobody can allow the address, so it is refused.
Task<Result<void>> approve_private_address(ipc::StateRegistry&, ipc::EventSink&, std::string origin) {
  co_return fail(private_address_refusal(origin));
}

}  // namespace qv::bots
