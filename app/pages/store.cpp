#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/pages/pages.h"

namespace qv::pages {

Result<Db> open_pages_store() {
  const auto dir = app_data_dir();
  if (auto made = create_private_dirs(dir); !made) return std::move(made).error();
  auto db = Db::open(dir / "connectors.db", kWalOnly);
  if (!db) return db;
  if (auto r = db->exec("CREATE TABLE IF NOT EXISTS created_pages (id TEXT PRIMARY KEY, document TEXT NOT NULL);"); !r)
    return std::move(r).error();
  if (auto r = db->ensure_column("created_pages", "previous_html", "TEXT"); !r) return std::move(r).error();
  if (auto r = db->ensure_column("created_pages", "preview", "TEXT"); !r) return std::move(r).error();
  return db;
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

Task<ipc::SchemeResponse> serve_page_scheme(ipc::SchemeRequest) {
  ipc::SchemeResponse out;
  out.status = 404;
  out.content_type = "text/plain; charset=utf-8";
  out.body = "This page does not exist.";
  co_return out;
}

}  // namespace qv::pages
