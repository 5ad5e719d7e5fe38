#pragma once
// The web tools in the running program: `web_search`, `web_fetch` and
// `web_fetch_authenticated` in every turn's list, run through the web services.

namespace qv::extension {
class Modules;
}

namespace qv::web_tools {

void install(extension::Modules& modules);

}  // namespace qv::web_tools
