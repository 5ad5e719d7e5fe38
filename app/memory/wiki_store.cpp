/*
 * Keeps the wiki as Markdown files under one folder, with a SQLite store beside it for the search
 * index and the proposed changes. The files are the source of truth: a search first brings the
 * index in line with the folder, then queries it. A proposal is checked and queued with a hash of
 * the page it was based on, and touches no file; writing happens separately, when the change is
 * accepted. Page names from outside go through one routine that normalises and limits them before
 * they are used as paths.
 */
#include "app/memory/wiki_store.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <map>
#include <system_error>

#include "app/core/clock.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/memory/text.h"
#include "app/platform/rooted_files.h"
#include "app/shared_memory/redaction.h"

namespace qv::memory {
namespace {

// `files` holds the time and size at which each page was last indexed, `pages` the searchable
// text. The column order matters: search_wiki asks for its snippet from column 2, the body. With
// the diacritics removed, "cafe" also finds "café".
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS pages USING fts5(path UNINDEXED, title, body, "
    "tokenize='unicode61 remove_diacritics 2');"
    "CREATE TABLE IF NOT EXISTS changes (id INTEGER PRIMARY KEY, path TEXT NOT NULL, companion TEXT NOT NULL, "
    "summary TEXT NOT NULL, base_hash TEXT NOT NULL, text TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending', "
    "created_at INTEGER NOT NULL);";

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool ends_with_md(std::string_view name) {
  if (name.size() < 3) return false;
  std::string_view tail = name.substr(name.size() - 3);
  return tail[0] == '.' && ascii_lower(tail[1]) == 'm' && ascii_lower(tail[2]) == 'd';
}

bool is_page_file_name(std::string_view name) { return ends_with_md(name); }

bool is_ascii_alnum(std::int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_term_char(std::int32_t c) { return is_ascii_alnum(c) || text::is_letter_or_digit(c); }

// An allow list: separators, colons, control characters and invalid UTF-8 (a negative code point)
// are refused.
bool is_name_char(std::int32_t c) {
  if (is_term_char(c)) return true;
  switch (c) {
    case ' ': case '(': case ')': case ',': case '-': case '.': case '_': return true;
    default: return false;
  }
}

// Windows reserves these device names whatever the case or extension, so "con.md" and "Com1.md"
// are refused. "console.md" passes, since the whole stem is compared.
bool is_reserved_stem(std::string_view part) {
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem) c = ascii_upper(c);
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == reserved) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// Checks one part of the path between slashes. The empty test has to come first, because front()
// and back() need a character. The leading-dot rule also refuses hidden names, and the limit of 80
// counts code points, with the ".md" of the page included.
bool usable_part(std::string_view part) {
  if (part.empty() || part == "." || part == ".." || part.front() == '.') return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < part.size();) {
    if (!is_name_char(text::next_code_point(part, i))) return false;
    ++chars;
  }
  if (chars > 80) return false;
  if (is_reserved_stem(part)) return false;
  return part.back() != '.' && part.back() != ' ';
}

std::string file_name_less_md(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  while (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  text = text::trim_start(text);
  std::size_t keep = 0;
  // Scans forward and remembers the end of the last character that is not white space, so UTF-8 is
  // never read from the middle of a character.
  for (std::size_t i = 0; i < text.size();)
    if (!text::is_white_space(text::next_code_point(text, i))) keep = i;
  return text.substr(0, keep);
}

// Counts code points, not bytes, so the cut never splits a character.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) text::next_code_point(text, i);
  return std::string(text.substr(0, i));
}

std::filesystem::path wiki_root() { return app_data_dir() / "wiki"; }

Result<Db> open_wiki_db() {
  std::error_code ec;
  std::filesystem::create_directories(app_data_dir(), ec);
  if (ec) return fail(ec.message());
  auto db = Db::open(app_data_dir() / "wiki.db", DbOptions{.no_follow = true, .uri = true});
  if (!db) return std::move(db).error();
  // Runs on each opening; IF NOT EXISTS leaves existing tables as they are.
  if (auto r = db->exec(kSchema); !r) return r.error();
  return db;
}

// Turns a name as typed into a relative path with "/" and ".md": " \Trips\Rome/ " becomes
// "Trips/Rome.md". Outer slashes are dropped, while a double slash inside leaves an empty part and
// is refused. An empty name turns into ".md", which fails on its leading dot.
Result<std::string> wiki_page_file_name(std::string_view raw) {
  std::string name(trim_unicode(raw));
  for (char& c : name)
    if (c == '\\') c = '/';
  std::size_t first = name.find_first_not_of('/');
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('/') - first + 1);
  if (!ends_with_md(name)) name += ".md";
  // These view into `name`, which must not change from here until the parts are checked.
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  for (;;) {
    std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Four parts are three folders and the page itself.
  if (parts.size() > 4) return fail("Keep pages at most three folders deep.");
  for (std::string_view part : parts)
    if (!usable_part(part)) return fail(std::string(part) + " is not a usable page name.");
  return name;
}

std::optional<std::string> read_wiki_page(const std::filesystem::path& root, std::string_view page) {
  auto bytes = platform::read_rooted_file(root, page, kWikiPageMaxBytes);
  // A failed read and invalid UTF-8 give the same nullopt, so callers cannot tell a missing page
  // from an unreadable one.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::vector<WikiFile> list_wiki_files(const std::filesystem::path& root) {
  std::vector<WikiFile> out;
  for (auto& f : platform::list_rooted_files(root, 3, kWikiMaxPages, &is_page_file_name))
    out.push_back({std::move(f.path), f.mtime_ms, f.size});
  return out;
}

Result<void> write_wiki_page(const std::filesystem::path& root, std::string_view page, std::string_view text) {
  std::string_view name = page.substr(page.rfind('/') == std::string_view::npos ? 0 : page.rfind('/') + 1);
  // Keeps the stem with its dot, so "Rome.md" and "Rome" both start the temporary name as
  // "Rome.md" plus a suffix. Because of that suffix the name does not end in ".md", and
  // list_wiki_files passes over it.
  std::string temp = ends_with_md(name) ? std::string(name.substr(0, name.size() - 2)) : std::string(name) + ".";
  // Two writers of one page each get a temporary file of their own.
  temp += "md.quonvelli-" + std::to_string(::getpid()) + "-" + random_hex(6);
  auto failed = platform::write_rooted_file(root, page, text, temp);
  // The result carries an error when there is one; empty means the page was written.
  if (!failed) return ok();
  if (failed->folder) return fail("Could not create the wiki folder: " + failed->reason);
  return fail("Could not write the page: " + failed->reason);
}

// The first 12 bytes of the SHA-256 digest, as 24 hex digits. Stored proposals are compared with
// this value, so a change of algorithm or length would make those still pending look stale.
std::string wiki_text_hash(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
}

// Takes the first line that starts with "# "; "## " does not qualify. Without such a line, the
// file name less ".md" is the title.
std::string wiki_page_title(std::string_view page, std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.starts_with("# ")) return std::string(trim_unicode(line.substr(2)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return file_name_less_md(page);
}

// Compares the folder with the stamps of the last run, drops pages that are gone and reads only
// those that are new or whose time or size differs.
Result<void> refresh_wiki_index(Db& db, const std::filesystem::path& root) {
  const auto files = list_wiki_files(root);
  std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> indexed;
  {
    auto st = db.prepare("SELECT path, mtime, size FROM files");
    if (!st) return st.error();
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      // SQLite allows NULL in a TEXT primary key, and such a row names no page.
      if (st->is_null(0)) continue;
      indexed[st->text(0)] = {st->int64(1), st->int64(2)};
    }
  }
  // The keys view the paths in `files`, which must stay unchanged while this map is in use.
  std::map<std::string_view, bool> on_disk;
  for (const auto& f : files) on_disk[f.path] = true;
  for (const auto& [path, stamp] : indexed) {
    if (on_disk.contains(path)) continue;
    if (auto r = db.run("DELETE FROM files WHERE path=?1", path); !r) return r;
    if (auto r = db.run("DELETE FROM pages WHERE path=?1", path); !r) return r;
  }
  for (const auto& f : files) {
    auto known = indexed.find(f.path);
    if (known != indexed.end() && known->second.first == f.mtime &&
        known->second.second == static_cast<std::int64_t>(f.size))
      continue;
    std::string body = read_wiki_page(root, f.path).value_or(std::string());
    // The full-text table has no unique key on the path, so without this delete a changed page
    // would be listed twice.
    if (auto r = db.run("DELETE FROM pages WHERE path=?1", f.path); !r) return r;
    std::string title = wiki_page_title(f.path, body);
    if (auto r = db.run("INSERT INTO pages(path,title,body) VALUES (?1,?2,?3)", f.path, title, body); !r) return r;
    // The stamp comes last: if indexing the text fails, the old stamp stays and the next refresh
    // tries the page again.
    if (auto r = db.run("INSERT INTO files(path,mtime,size) VALUES (?1,?2,?3) ON CONFLICT(path) DO UPDATE SET "
                        "mtime=excluded.mtime, size=excluded.size",
                        f.path, f.mtime, static_cast<std::int64_t>(f.size));
        !r)
      return r;
  }
  return ok();
}

// Cuts the search into runs of letters and digits, at most 12 and each of two or more characters:
// "C++ em Roma" gives "em" and "Roma".
std::vector<std::string> wiki_search_terms(std::string_view search) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < search.size() && terms.size() < 12) {
    std::size_t start = i;
    std::size_t chars = 0;
    std::size_t end = i;
    for (;;) {
      std::size_t at = end;
      if (at >= search.size()) break;
      if (!is_term_char(text::next_code_point(search, at))) break;
      end = at;
      ++chars;
    }
    if (chars == 0) {
      text::next_code_point(search, i);
      continue;
    }
    // The quotes make FTS5 read words such as OR and NEAR as plain text. A term holds only letters
    // and digits, so there is no quote inside to escape.
    if (chars >= 2) terms.push_back("\"" + std::string(search.substr(start, end - start)) + "\"");
    i = end;
  }
  return terms;
}

Result<std::vector<WikiHit>> search_wiki(Db& db, const std::filesystem::path& root, std::string_view search,
                                         std::int64_t limit) {
  if (auto r = refresh_wiki_index(db, root); !r) return r.error();
  const auto terms = wiki_search_terms(search);
  std::vector<WikiHit> hits;
  // FTS5 rejects an empty MATCH expression, so a search without usable terms ends here with no
  // hits.
  if (terms.empty()) return hits;
  std::string match;
  // Joined with OR, so a page with any one of the terms is a hit. bm25 gives better matches lower
  // values, hence the ascending order below.
  for (const auto& t : terms) match += (match.empty() ? "" : " OR ") + t;
  auto st = db.prepare(
      "SELECT path, title, snippet(pages, 2, '[', ']', '…', 18) FROM pages WHERE pages MATCH ?1 "
      "ORDER BY bm25(pages) LIMIT ?2");
  if (!st) return st.error();
  st->bind_all(match, limit);
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    hits.push_back({st->text(0), st->text(1), st->text(2)});
  }
  return hits;
}

// Leaves out the state, which the schema fills in as 'pending'.
Result<void> insert_wiki_change(Db& db, std::string_view page, std::string_view companion, std::string_view summary,
                                std::string_view base_hash, std::string_view text) {
  return db.run(
      "INSERT INTO changes(path,companion,summary,base_hash,text,created_at) VALUES (?1,?2,?3,?4,?5,?6)", page,
      companion, summary, base_hash, text, static_cast<std::int64_t>(now_unix_ms()));
}

// True when a change was queued; false when the page already has one waiting or the text equals
// the current page. Errors are kept for unusable names, sizes, secrets and the store.
Result<bool> propose_wiki_change(Db& db, const std::filesystem::path& root, std::string_view raw_name,
                                 std::string_view companion, std::string_view summary, std::string_view text) {
  auto page = wiki_page_file_name(raw_name);
  if (!page) return page.error();
  if (trim_unicode(text).empty() || text.size() > kWikiPageMaxBytes)
    return fail("A proposed page must be between 1 byte and 256 KB.");
  if (shared_memory::must_not_remember(text)) return fail("Secrets and credentials never go into the wiki.");
  // One pending change per page: accepting one alters the page, and a second based on the same
  // text would then be stale.
  auto st = db.prepare("SELECT COUNT(*) FROM changes WHERE path=?1 AND state='pending'");
  if (!st) return st.error();
  st->bind_all(*page);
  auto row = st->step();
  if (!row) return row.error();
  if (*row && st->int64(0) > 0) return false;
  std::string current = read_wiki_page(root, *page).value_or(std::string());
  if (current == text) return false;
  // Hashes the very text compared above, empty for a new page, so a later edit shows up as a
  // mismatch on review.
  if (auto r = insert_wiki_change(db, *page, companion, first_chars(summary, 200), wiki_text_hash(current), text); !r)
    return r.error();
  return true;
}

// Opens a connection of its own, so callers need none. A failure counts as zero rather than being
// reported.
std::int64_t count_pending_wiki_changes() {
  auto db = open_wiki_db();
  if (!db) return 0;
  auto st = db->prepare("SELECT COUNT(*) FROM changes WHERE state='pending'");
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->int64(0);
}

}  // namespace qv::memory
