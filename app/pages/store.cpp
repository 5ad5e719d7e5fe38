/*
 * Keeps pages as JSON documents in a database table keyed by id, with the previous HTML and a
 * preview in columns beside them and a second table of keys and values per page. PagesStore runs
 * its queries through db_.use, while the free functions take an open Db, so they also work on a
 * connection from open_pages_store. Documents are written by save_page, which leaves the side
 * columns alone. page_scheme reads a page through the same store and checks its status and HTML
 * before answering with it.
 */
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/pages/pages.h"

namespace qv::pages {

namespace {

constexpr std::size_t kMaxPageHtml = 512u * 1024u;
constexpr std::string_view kNoPage = "That page no longer exists.";

std::filesystem::path pages_db_path() { return app_data_dir() / "connectors.db"; }

Result<void> pages_schema(Db& db) {
  // The table has to exist before columns can be added to it. CREATE TABLE IF NOT EXISTS leaves an
  // existing table as it is, so the later columns go through ensure_column to reach databases that
  // already have the table.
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

// Tells two kinds of absence apart: no row for the id is a failure, while a row whose column is
// NULL succeeds with an empty optional. The statement must select that column first and take the
// id as ?1.
Result<std::optional<std::string>> optional_column(Db& db, const char* sql, std::string_view id) {
  auto st = db.prepare(sql);
  if (!st) return std::move(st).error();
  st->bind_all(id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row) return fail(std::string(kNoPage));
  return st->opt_text(0);
}

// Where an attribute or a style loads from another address.
bool loads_from_outside(std::string_view lower) {
  // Skips spaces, quotes and an opening bracket before looking at the address. After "url(", the
  // text ` "//host/a.png"` loses two characters, begins with "//" and counts as outside;
  // `"data:image/png` and relative paths do not.
  auto outside = [](std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '"' || rest[i] == '\'' || rest[i] == '(')) ++i;
    rest.remove_prefix(i);
    return rest.starts_with("http:") || rest.starts_with("https:") || rest.starts_with("//");
  };
  for (std::string_view marker : {"src=", "srcset=", "url(", "@import", "data="}) {
    // One harmless match does not end the search, as a later use of the same marker may point
    // elsewhere.
    for (std::size_t at = lower.find(marker); at != std::string_view::npos; at = lower.find(marker, at + 1))
      if (outside(lower.substr(at + marker.size()))) return true;
  }
  // A stylesheet or other resource a link tag pulls in.
  for (std::size_t at = lower.find("<link"); at != std::string_view::npos; at = lower.find("<link", at + 1)) {
    const std::size_t end = lower.find('>', at);
    // A tag that is never closed runs to the end of the text.
    const std::string_view tag = lower.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // href is looked at only inside link tags, so an ordinary anchor to another site does not make
    // a page fail the check.
    if (const std::size_t href = tag.find("href="); href != std::string_view::npos && outside(tag.substr(href + 5)))
      return true;
  }
  return false;
}

}  // namespace

Result<Page> load_page(Db& db, std::string_view id) {
  auto st = db.prepare("SELECT document FROM created_pages WHERE id = ?1");
  if (!st) return std::move(st).error();
  st->bind_all(id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row) return fail(std::string(kNoPage));
  auto page = parse_ordered_json(st->text(0), "a stored page");
  if (!page) return std::move(page).error();
  // Callers look up members on the result without testing its type again.
  if (!page->is_object()) return fail("A stored page is not a JSON object.");
  return std::move(*page);
}

Result<std::string> load_page_html(Db& db, std::string_view id) {
  auto page = load_page(db, id);
  if (!page) return std::move(page).error();
  auto it = page->find("html");
  if (it == page->end() || !it->is_string()) return fail("This page has no stored content to restore.");
  return it->get<std::string>();
}

Result<void> check_page_id(std::string_view id) {
  if (id.size() != 32) return fail(std::string(kNoPage));
  // The cast matters because isxdigit is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fail(std::string(kNoPage));
  return ok();
}

Result<void> check_page_html(std::string_view html) {
  // The limit is inclusive: 524288 bytes pass and 524289 fail. Testing it first also avoids
  // copying an oversized text.
  if (html.size() > kMaxPageHtml) return fail("This page is larger than 512 KB.");
  // loads_from_outside matches lower-case text only, so "SRC=" and "HTTPS:" have to be folded in
  // this copy first; the caller's text is untouched.
  std::string lower(html);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (loads_from_outside(lower))
    return fail("This page is not self-contained: it loads something from another address.");
  return ok();
}

std::string new_hex_id() { return random_hex(16); }

Result<Db> open_pages_store() {
  const auto dir = app_data_dir();
  // The directory has to be there before the database file can be created in it.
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
    // A key with nothing stored is a success with an empty optional, which keeps it distinct from
    // a stored empty string.
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>((*st)->text(0));
  });
}

Result<Page> PagesStore::page(std::string_view id) {
  return db_.use([&](Db& db) { return load_page(db, id); });
}

Result<void> PagesStore::store_page_with_previous(const Page& page, std::string_view previous_html) {
  return db_.use([&](Db& db) -> Result<void> {
    // Saving first guarantees the row that the UPDATE needs, and save_page has by then confirmed
    // that the page has a string id, which the next statement reads without checking.
    if (auto r = save_page(db, page); !r) return r;
    return db.run("UPDATE created_pages SET previous_html = ?2 WHERE id = ?1", page["id"].get<std::string>(),
                  previous_html);
  });
}

Result<std::optional<std::string>> PagesStore::read_previous_html(std::string_view id) {
  return db_.use([&](Db& db) { return optional_column(db, "SELECT previous_html FROM created_pages WHERE id = ?1", id); });
}

Result<void> PagesStore::write_preview(std::string_view id, std::string_view preview) {
  return db_.use([&](Db& db) { return db.run("UPDATE created_pages SET preview = ?2 WHERE id = ?1", id, preview); });
}

Result<std::optional<std::string>> PagesStore::read_preview(std::string_view id) {
  return db_.use([&](Db& db) { return optional_column(db, "SELECT preview FROM created_pages WHERE id = ?1", id); });
}

Result<void> PagesStore::write_page_data(std::string_view page_id, std::string_view key, std::string_view value) {
  return db_.use([&](Db& db) -> Result<void> {
    if (auto r = page_data_schema(db); !r) return r;
    return db.run(
        "INSERT INTO created_page_data (page_id, key, value) VALUES (?1, ?2, ?3) ON CONFLICT(page_id, key) DO UPDATE "
        "SET value = excluded.value",
        page_id, key, value);
  });
}

Result<std::vector<std::string>> PagesStore::page_data_keys(std::string_view page_id) {
  return db_.use([&](Db& db) -> Result<std::vector<std::string>> {
    if (auto r = page_data_schema(db); !r) return std::move(r).error();
    auto st = db.prepare("SELECT key FROM created_page_data WHERE page_id = ?1 ORDER BY key");
    if (!st) return std::move(st).error();
    st->bind_all(page_id);
    std::vector<std::string> keys;
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) return keys;
      keys.push_back(st->text(0));
    }
  });
}

Result<std::uint64_t> PagesStore::page_data_size(std::string_view page_id) {
  return db_.use([&](Db& db) -> Result<std::uint64_t> {
    if (auto r = page_data_schema(db); !r) return std::move(r).error();
    // The casts to BLOB make LENGTH count bytes instead of characters: key "k" with value "é" adds
    // 1 + 2 = 3, not 2. SUM over no rows is NULL, which COALESCE turns into 0 for a page without
    // data.
    auto st = db.prepare(
        "SELECT COALESCE(SUM(LENGTH(CAST(key AS BLOB)) + LENGTH(CAST(value AS BLOB))), 0) FROM created_page_data "
        "WHERE page_id = ?1");
    if (!st) return std::move(st).error();
    st->bind_all(page_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    return static_cast<std::uint64_t>(*row ? st->int64(0) : 0);
  });
}

Result<void> PagesStore::delete_page_data(std::string_view page_id, std::string_view key) {
  return db_.use([&](Db& db) -> Result<void> {
    if (auto r = page_data_schema(db); !r) return r;
    return db.run("DELETE FROM created_page_data WHERE page_id = ?1 AND key = ?2", page_id, key);
  });
}

// The rows come in no promised order, as the query has no ORDER BY. One document that does not
// parse, or is not an object, fails the whole call instead of being left out.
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

// Updating on conflict, rather than replacing the row, keeps previous_html and preview when a page
// is saved again; a replaced row would lose both. The key column comes from the document's own
// "id", so the two agree.
Result<void> save_page(Db& db, const Page& page) {
  auto id = page.find("id");
  if (id == page.end() || !id->is_string()) return fail("The page has no id.");
  return db.run(
      "INSERT INTO created_pages (id, document) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET document = "
      "excluded.document",
      id->get<std::string>(), dump_json(page));
}

// Changes the first entry with this id, in memory only; the caller still has to save the page that
// holds the list. An empty id, a value that is not an array or an id without a match leaves
// everything as it was.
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

// "/<id>/" or "/<id>/index.html" of an installed page answers its HTML; the policy lets it
// run its own inline scripts and styles and load nothing from anywhere.
ipc::SchemeHandler page_scheme(AsyncRuntime* runtime) {
  auto store = std::make_shared<PagesStore>();
  return [store, runtime](ipc::SchemeRequest request) -> Task<ipc::SchemeResponse> {
    const std::string missing = "This page does not exist.";
    std::string_view path = request.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    // For "/<id>/index.html" the leading slash is gone by now, so the id is what precedes the next
    // slash and rest is "/index.html". A path of just "/<id>" has no further slash, which leaves
    // rest empty and is accepted as well.
    const auto slash = path.find('/');
    const std::string id(path.substr(0, slash));
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (request.method != "GET" || !check_page_id(id) || (!rest.empty() && rest != "/" && rest != "/index.html"))
      co_return ipc::text_response(404, missing);
    auto read = [&store, &id] { return store->page(id); };
    // The database read blocks, so it is handed to run_blocking_on and awaited.
    auto page = co_await run_blocking_on(runtime, std::move(read));
    // A page that is not installed gets the same 404 as one that does not exist, as does a failed
    // read.
    if (!page || page->value("status", std::string()) != "installed") co_return ipc::text_response(404, missing);
    auto html = page->find("html");
    // The stored HTML is checked again at each request, so content that breaks the rules is not
    // served even if it reached the database.
    if (html == page->end() || !html->is_string() || !check_page_html(html->get<std::string>()))
      co_return ipc::text_response(404, missing);
    ipc::SchemeResponse answer;
    answer.content_type = "text/html; charset=utf-8";
    // default-src 'none' covers the kinds of loading not listed here. form-action and base-uri do
    // not fall back to it, so they have to be closed by name. Images may still come from data: and
    // blob: addresses, which need no network.
    answer.headers.insert_or_assign(
        "content-security-policy",
        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
        "font-src data:; media-src data: blob:; connect-src 'none'; frame-src 'none'; form-action 'none'; "
        "base-uri 'none'");
    answer.body = html->get<std::string>();
    co_return answer;
  };
}

}  // namespace qv::pages
