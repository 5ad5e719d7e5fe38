#pragma once
// The web reader's browser road through the bots' shared "reader" browser.

#include <memory>

#include "app/tools/web/web.h"

namespace qv::ipc {
class StateRegistry;
}

namespace qv::tools::web {

// The shared "reader" browser of the bot browsers `registry` manages; null (no companion
// browser) when it manages none.
std::shared_ptr<const BrowserReader> reader_browser(const ipc::StateRegistry* registry);

}  // namespace qv::tools::web
