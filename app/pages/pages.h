#pragma once
// Created pages: the page documents kept in `created_pages` of connectors.db, and the custom
// URI scheme `quonpage` that serves them to the windows. This build holds the store and its
// record helpers; building and serving pages comes with the pages area itself.
//
// Thread safety: a `PagesStore` (the program keeps one as managed state) is the program's
// one connection to connectors.db, used under its lock; the functions with a `Db` use the
// caller's. Call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/ipc/scheme.h"

namespace qv::pages {

// One stored page document; every key is kept as stored ("status", "error", "proposals",
// "edit", ...).
using Page = OrderedJson;

// Opens a connection of its own to connectors.db in the data folder and creates
// `created_pages` when missing, adding `previous_html` and `preview` when absent.
Result<Db> open_pages_store();

// connectors.db in the data folder, opened like `open_pages_store` on first use and kept open.
class PagesStore {
 public:
  PagesStore();

  // Every page document (see `list_pages`).
  Result<std::vector<Page>> stored_pages();
  // Writes the page (see `save_page`).
  Result<void> store_page(const Page& page);

  // A page's stored value under `key`, or nullopt; creates the data table when missing.
  Result<std::optional<std::string>> read_page_data(std::string_view page_id, std::string_view key);
  // Removes a page's value under `key`; creates the data table when missing.
  Result<void> delete_page_data(std::string_view page_id, std::string_view key);

 private:
  SharedDb db_;
};

// Every page document, in table order; the first one that is not a JSON object fails.
Result<std::vector<Page>> list_pages(Db& db);

// Writes the page under its "id" (insert or replace the document).
Result<void> save_page(Db& db, const Page& page);

// In the first proposal whose "id" equals `id`, sets "status" and "error"; nothing when
// `id` is empty, the list is empty or no proposal matches.
void update_page_build_entry(OrderedJson& proposals, std::string_view id, std::string_view status,
                             std::string_view error);

// At start, before anything else reads the pages: pages cut off by the last exit while
// building, and their running edits, are marked failed with the sentence that says so.
void fail_pages_cut_off(PagesStore& store);

// The handler of `quonpage`. No page is served in this build, so every request is answered
// 404 with "This page does not exist.".
ipc::SchemeHandler page_scheme();

}  // namespace qv::pages
