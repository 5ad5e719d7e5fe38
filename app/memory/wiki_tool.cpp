/*
 * Each call becomes one compact JSON answer: the entry point opens the index database, picks an
 * action by the input's "action" string and hands it the root folder and, where needed, the
 * connection. A failure at any step becomes an object with a single "error" member, which the
 * model can read as text. Read and list work from the files alone, while search and write also use
 * the database. A page file is written only when the page is missing and the turn saw no outside
 * content; other writes end as a pending change, "unchanged" or an error.
 */
#include "app/memory/wiki_tool.h"

#include <algorithm>

#include "app/core/json_members.h"
#include "app/memory/wiki_store.h"
#include "app/platform/rooted_files.h"
#include "app/shared_memory/redaction.h"

namespace qv::memory {
namespace {

std::string error_answer(std::string_view message) {
  OrderedJson e = OrderedJson::object();
  e["error"] = message;
  return e.dump();
}

// A limit that is missing, negative, fractional or not a number leaves the default of 8. The rest
// is held to 1 through 20: 0 gives 1, and 50 gives 20.
std::int64_t search_limit(const OrderedJson& input) {
  std::int64_t limit = 8;
  if (input.is_object()) {
    auto it = input.find("limit");
    if (it != input.end() && it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      // The minimum is taken while the value is still unsigned, so a huge number cannot turn
      // negative in the cast.
      limit = v == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(v, 20));
    } else if (it != input.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      auto v = it->get<std::int64_t>();
      limit = v == 0 ? 1 : std::min<std::int64_t>(v, 20);
    }
  }
  return limit;
}

std::string read_action(const std::filesystem::path& root, const OrderedJson& input) {
  auto page = wiki_page_file_name(string_member_or_empty(input, "path"));
  if (!page) return error_answer(page.error().message);
  auto text = read_wiki_page(root, *page);
  if (!text) return error_answer("No page " + *page + ". Search first to find the right name.");
  OrderedJson a = OrderedJson::object();
  a["path"] = *page;
  a["text"] = *text;
  return a.dump();
}

std::string list_action(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  for (auto& f : list_wiki_files(root)) paths.push_back(std::move(f.path));
  // Sorting comes before the cut, so the 300 names kept are the first by path and do not depend on
  // the order of the folder walk.
  std::sort(paths.begin(), paths.end());
  if (paths.size() > 300) paths.resize(300);
  OrderedJson a = OrderedJson::object();
  a["pages"] = paths;
  return a.dump();
}

std::string search_action(Db& db, const std::filesystem::path& root, const OrderedJson& input) {
  auto hits = search_wiki(db, root, string_member_or_empty(input, "query"), search_limit(input));
  if (!hits) return error_answer(hits.error().message);
  // Starting as an array makes a search without hits answer [] instead of null.
  OrderedJson results = OrderedJson::array();
  for (const auto& h : *hits) {
    OrderedJson r = OrderedJson::object();
    r["path"] = h.path;
    r["title"] = h.title;
    r["snippet"] = h.snippet;
    results.push_back(std::move(r));
  }
  OrderedJson a = OrderedJson::object();
  a["results"] = std::move(results);
  return a.dump();
}

std::string write_action(Db& db, const std::filesystem::path& root, std::string_view companion,
                         const OrderedJson& input, bool saw_outside) {
  auto page = wiki_page_file_name(string_member_or_empty(input, "path"));
  if (!page) return error_answer(page.error().message);
  const std::string text = string_member_or_empty(input, "text");
  // Only this test trims; the text is stored with its own leading and trailing white space.
  if (trim_unicode(text).empty()) return error_answer("Write the page's Markdown in text.");
  if (text.size() > kWikiPageMaxBytes) return error_answer("Keep a page under 256 KB.");
  // This runs before the paths split, so refused text reaches neither a page file nor a pending
  // change.
  if (shared_memory::must_not_remember(text)) return error_answer("Secrets and credentials never go into the wiki.");
  const std::string summary = first_chars(trim_unicode(string_member_or_empty(input, "summary")), 200);

  auto current = read_wiki_page(root, *page);
  OrderedJson a = OrderedJson::object();
  if (!current) {
    // An empty read also stands for a link, an oversized page or text that is not UTF-8. Only a
    // page that is really missing may be created, or the write would replace something the person
    // has there.
    if (platform::rooted_kind(root, *page) != platform::RootedKind::missing)
      return error_answer("That page cannot be read, so it cannot be changed.");
    if (list_wiki_files(root).size() >= kWikiMaxPages) return error_answer("The wiki is full (2 000 pages).");
    if (saw_outside) {
      auto proposed = propose_wiki_change(db, root, *page, companion, summary, text);
      if (!proposed) return error_answer(proposed.error().message);
      // False can also mean the text equals the page, but the page was just found missing, so here
      // it is taken as a change already waiting.
      if (!*proposed) return error_answer("A version of this page already waits for the person's review.");
      a["proposed"] = *page;
      a["note"] =
          "This turn read outside content, so the new page waits for the person's review in Control. Tell them "
          "what it holds and why.";
      return a.dump();
    }
    if (auto r = write_wiki_page(root, *page, text); !r) return error_answer(r.error().message);
    a["created"] = *page;
    return a.dump();
  }
  if (*current == text) {
    a["unchanged"] = *page;
    return a.dump();
  }
  // The hash is of the text just compared, so the pending change records which version it was made
  // against.
  if (auto r = insert_wiki_change(db, *page, companion, summary, wiki_text_hash(*current), text); !r)
    return error_answer(r.error().message);
  a["proposed"] = *page;
  a["note"] =
      "The page already exists, so this change waits for the person's review in Control. Tell them what you "
      "changed and why.";
  return a.dump();
}

}  // namespace

std::string wiki_tool(std::string_view companion_id, const OrderedJson& input, bool saw_outside) {
  const auto root = wiki_root();
  auto db = open_wiki_db();
  if (!db) return error_answer(db.error().message);
  // Input that is not an object, or an action that is not a string, becomes an empty action and
  // falls through to the last error.
  const std::string action = input.is_object() && input.contains("action") && input["action"].is_string()
                                 ? input["action"].get<std::string>()
                                 : std::string();
  if (action == "read") return read_action(root, input);
  if (action == "list") return list_action(root);
  if (action == "search") return search_action(*db, root, input);
  if (action == "write") return write_action(*db, root, companion_id, input, saw_outside);
  return error_answer("action must be search, read, write or list.");
}

}  // namespace qv::memory
