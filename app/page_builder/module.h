#pragma once
// Pages in the running program: the page builder behind "create" and behind a page's
// changes, both through the page's companion's model, and the page commands that reach
// outside the store (`page_ask`, `page_connector_call`, `page_download`, `page_fetch`), and
// the turns' `propose_page` and `propose_page_edit`.

namespace qv::extension {
class Modules;
}

namespace qv::pages {

// Requires the managed `PagesStore`, the interface's `PageBuilds`, the companions and the
// settings; uses the providers' and the connector calls' state when they are there.
void install(extension::Modules& modules);

}  // namespace qv::pages
