#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/pages/pages.h"

namespace qv::pages {

namespace {

std::filesystem::path pages_db_path() { return app_data_dir() / "connectors.db"; }

Result<void> pages_schema(Db& db) {
  if (auto r = db.exec("CREATE TABLE IF NOT EXISTS created_pages (id TEXT PRIMARY KEY, document TEXT NOT NULL);"); !r)
    return r;
  if (auto r = db.ensure_column("created_pages", "previous_html", "TEXT"); !r) return r;
  return db.ensure_column("created_pages", "preview", "TEXT");
}

// The per-page data table, which the page data commands need even before any page has
// stored data.
Result<void> page_data_schema(Db& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS created_page_data (page_id TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, "
      "PRIMARY KEY (page_id, key));");
}

}  // namespace

Result<Db> open_pages_store() {
  const auto dir = app_data_dir();
  if (auto made = create_private_dirs(dir); !made) return std::move(made).error();
  auto db = Db::open(pages_db_path(), kWalOnly);
  if (!db) return db;
  if (auto r = pages_schema(*db); !r) return std::move(r).error();
  return db;
}

PagesStore::PagesStore() : db_(pages_db_path, kWalOnly, pages_schema) {}

Result<std::vector<Page>> PagesStore::stored_pages() {
  return db_.use([](Db& db) { return list_pages(db); });
}

Result<void> PagesStore::store_page(const Page& page) {
  return db_.use([&](Db& db) { return save_page(db, page); });
}

Result<std::optional<std::string>> PagesStore::read_page_data(std::string_view page_id, std::string_view key) {
  return db_.use([&](Db& db) -> Result<std::optional<std::string>> {
    if (auto r = page_data_schema(db); !r) return std::move(r).error();
    auto st = db.cached("SELECT value FROM created_page_data WHERE page_id = ?1 AND key = ?2");
    if (!st) return std::move(st).error();
    (*st)->bind_all(page_id, key);
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>((*st)->text(0));
  });
}

Result<void> PagesStore::delete_page_data(std::string_view page_id, std::string_view key) {
  return db_.use([&](Db& db) -> Result<void> {
    if (auto r = page_data_schema(db); !r) return r;
    return db.run("DELETE FROM created_page_data WHERE page_id = ?1 AND key = ?2", page_id, key);
  });
}

Result<std::vector<Page>> list_pages(Db& db) {
  auto st = db.prepare("SELECT document FROM created_pages");
  if (!st) return std::move(st).error();
  std::vector<Page> pages;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto page = parse_ordered_json(st->text(0), "a stored page");
    if (!page) return std::move(page).error();
    if (!page->is_object()) return fail("A stored page is not a JSON object.");
    pages.push_back(std::move(*page));
  }
  return pages;
}

Result<void> save_page(Db& db, const Page& page) {
  auto id = page.find("id");
  if (id == page.end() || !id->is_string()) return fail("The page has no id.");
  return db.run(
      "INSERT INTO created_pages (id, document) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET document = "
      "excluded.document",
      id->get<std::string>(), dump_json(page));
}

void update_page_build_entry(OrderedJson& proposals, std::string_view id, std::string_view status,
                             std::string_view error) {
  if (id.empty() || !proposals.is_array()) return;
  for (auto& entry : proposals) {
    if (!entry.is_object()) continue;
    auto it = entry.find("id");
    if (it == entry.end() || !it->is_string() || it->get<std::string>() != id) continue;
    entry["status"] = status;
    entry["error"] = error;
    return;
  }
}

ipc::SchemeHandler page_scheme() { return ipc::fixed_not_found("This page does not exist."); }

}  // namespace qv::pages
