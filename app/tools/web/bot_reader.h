#pragma once
// The web reader's browser road through the bots' shared "reader" browser.

#include <memory>

#include "app/tools/web/web.h"

namespace qv::tools::web {

// The shared "reader" browser, its lock taken within the reader's time limit.
std::shared_ptr<BrowserReader> reader_browser();

}  // namespace qv::tools::web
