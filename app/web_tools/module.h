#pragma once
// The web tools in the running program: `web_search` and `web_fetch` in every turn's list,
// run through the web services; a `web_fetch` with a `credential_id` runs the executor
// `web_fetch_authenticated`, which is never listed itself.

namespace qv::extension {
class Modules;
}

namespace qv::web_tools {

void install(extension::Modules& modules);

}  // namespace qv::web_tools
