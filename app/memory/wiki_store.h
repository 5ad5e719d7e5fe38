#pragma once
// The person's wiki: Markdown pages as plain files in the data folder's "wiki" folder, and
// `wiki.db` beside it with a full-text index of the pages and the changes companions propose.
// The files are the truth; the index is brought up to date from them at each search.
// Pages are reached component by component without following links, so a link planted in
// the wiki folder never leads a read or write outside it.
//
// Thread safety: no state of its own. Every operation opens its own connection (5-second
// busy timeout); SQLite orders concurrent writers and a page is replaced by one rename.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::memory {

inline constexpr std::uint64_t kWikiPageMaxBytes = 262144;
inline constexpr std::size_t kWikiMaxPages = 2000;

struct WikiFile {
  std::string path;  // relative, "/" separators
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
};

struct WikiHit {
  std::string path;
  std::string title;
  std::string snippet;
};

std::filesystem::path wiki_root();
// Creates the data folder when missing and the schema on every open.
Result<Db> open_wiki_db();

// The normalised page path of a raw name, or why it cannot be one.
Result<std::string> wiki_page_file_name(std::string_view raw);

// The page's text; none when missing, a link, not a file, over 256 KB or not UTF-8.
std::optional<std::string> read_wiki_page(const std::filesystem::path& root, std::string_view page);
// Every page at most three folders deep, in walk order (stops entering folders at 2,000).
std::vector<WikiFile> list_wiki_files(const std::filesystem::path& root);
// Writes the page through a temporary file beside it and a rename.
Result<void> write_wiki_page(const std::filesystem::path& root, std::string_view page, std::string_view text);

// The first 12 bytes of the text's SHA-256 as 24 lower-case hex digits.
std::string wiki_text_hash(std::string_view text);
// The page's title: its first "# " heading, else its file name less trailing ".md".
std::string wiki_page_title(std::string_view page, std::string_view text);

// Re-indexes the pages whose time or size changed and drops the ones gone from disk.
Result<void> refresh_wiki_index(Db& db, const std::filesystem::path& root);
// At most 12 quoted terms of two or more letters or digits.
std::vector<std::string> wiki_search_terms(std::string_view search);
Result<std::vector<WikiHit>> search_wiki(Db& db, const std::filesystem::path& root, std::string_view search,
                                         std::int64_t limit);

// Records a pending change of the page: true when recorded, false when the page already has
// a pending change or the text equals the page.
Result<bool> propose_wiki_change(Db& db, const std::filesystem::path& root, std::string_view raw_name,
                                 std::string_view companion, std::string_view summary, std::string_view text);
// Inserts a pending change as it stands (the caller checked the text).
Result<void> insert_wiki_change(Db& db, std::string_view page, std::string_view companion, std::string_view summary,
                                std::string_view base_hash, std::string_view text);

// Pending changes, or 0 when the store cannot be read.
std::int64_t count_pending_wiki_changes();

// The first `n` characters of a text (never cutting one).
std::string first_chars(std::string_view text, std::size_t n);
// The text less Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);

}  // namespace qv::memory
