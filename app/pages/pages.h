#pragma once
// Created pages: the page documents kept in `created_pages` of connectors.db (with the
// earlier HTML of a changed page and its preview), their per-page data in
// `created_page_data`, and the checks a page's id and HTML pass.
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
#include "app/core/store_file.h"
#include "app/ipc/scheme.h"

namespace qv {
class AsyncRuntime;
}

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

  // The page stored under `id`, else "That page no longer exists.".
  Result<Page> page(std::string_view id);
  // Writes the page and keeps `previous_html` as its earlier HTML.
  Result<void> store_page_with_previous(const Page& page, std::string_view previous_html);
  Result<std::optional<std::string>> read_previous_html(std::string_view id);
  Result<void> write_preview(std::string_view id, std::string_view preview);
  Result<std::optional<std::string>> read_preview(std::string_view id);

  // A page's stored value under `key`, or nullopt; creates the data table when missing.
  Result<std::optional<std::string>> read_page_data(std::string_view page_id, std::string_view key);
  // Removes a page's value under `key`; creates the data table when missing.
  Result<void> delete_page_data(std::string_view page_id, std::string_view key);
  Result<void> write_page_data(std::string_view page_id, std::string_view key, std::string_view value);
  // The page's keys in byte order, and the bytes of its keys and values together.
  Result<std::vector<std::string>> page_data_keys(std::string_view page_id);
  Result<std::uint64_t> page_data_size(std::string_view page_id);

 private:
  StoreFile db_;
};

// Every page document, in table order; the first one that is not a JSON object fails.
Result<std::vector<Page>> list_pages(Db& db);

// Writes the page under its "id" (insert or replace the document).
Result<void> save_page(Db& db, const Page& page);

// The page stored under `id`, else "That page no longer exists.".
Result<Page> load_page(Db& db, std::string_view id);
// The page's HTML (its "html"), else "This page has no stored content to restore.".
Result<std::string> load_page_html(Db& db, std::string_view id);

// Exactly 32 hexadecimal digits, else "That page no longer exists.".
Result<void> check_page_id(std::string_view id);
// At most 512 KB, and self-contained: nothing it loads (scripts, styles, pictures, frames,
// fonts, imports) comes from another address.
Result<void> check_page_html(std::string_view html);

// 16 bytes from the system random generator as 32 lowercase hexadecimal digits.
std::string new_hex_id();

// In the first proposal whose "id" equals `id`, sets "status" and "error"; nothing when
// `id` is empty, the list is empty or no proposal matches.
void update_page_build_entry(OrderedJson& proposals, std::string_view id, std::string_view status,
                             std::string_view error);

// At start, before anything else reads the pages: pages cut off by the last exit while
// building, and their running edits, are marked failed with the sentence that says so.
void fail_pages_cut_off(PagesStore& store);

// The handler of `quonpage`: "/<id>/" answers an installed page's HTML under a policy that
// loads nothing from outside; anything else is 404 "This page does not exist.". The IPC
// serves schemes only to a request with the windows' scheme token. The page store is read
// on `runtime`'s blocking pool (in place without one).
ipc::SchemeHandler page_scheme(AsyncRuntime* runtime);

}  // namespace qv::pages
