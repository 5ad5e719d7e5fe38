#pragma once
// Created pages: the page documents kept in `created_pages` of connectors.db, and the custom
// URI scheme `quonpage` that serves them to the windows. This build holds the store and its
// record helpers; building and serving pages comes with the pages area itself.
//
// Thread safety: every function opens or takes its own connection; call from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/ipc/server.h"

namespace qv::pages {

// One stored page document; every key is kept as stored ("status", "error", "proposals",
// "edit", ...).
using Page = OrderedJson;

// Opens connectors.db in the data folder and creates `created_pages` when missing, adding
// `previous_html` and `preview` when absent.
Result<Db> open_pages_store();

// Every page document, in table order; the first one that is not a JSON object fails.
Result<std::vector<Page>> list_pages(Db& db);

// Writes the page under its "id" (insert or replace the document).
Result<void> save_page(Db& db, const Page& page);

// In the first proposal whose "id" equals `id`, sets "status" and "error"; nothing when
// `id` is empty, the list is empty or no proposal matches.
void update_page_build_entry(OrderedJson& proposals, std::string_view id, std::string_view status,
                             std::string_view error);

// The handler of `quonpage`. No page is served in this build, so every request is answered
// 404 with "This page does not exist.".
Task<ipc::SchemeResponse> serve_page_scheme(ipc::SchemeRequest request);

}  // namespace qv::pages
