#pragma once
// Handing an address to the user's default browser.
//
// Thread safety: any thread; nothing is shared.

#include <string>

namespace qv::platform {

// Asks the system to open `url` in the default browser and returns at once: the address is
// the opener's one argument, never read by a shell. Whether a browser opened is not known;
// a failure to start the opener is ignored.
void open_in_default_browser(const std::string& url);

}  // namespace qv::platform
