/*
 * Serves the wiki review: it lists pending changes with a diff, applies or declines one, and
 * reports on the links between pages. The three command handlers check which window is calling and
 * pass on to the public functions, which do the work without a caller to check. A page that cannot
 * be read counts as empty text in all of them, the same convention used when a change is proposed,
 * so the stored hash of a new page still matches.
 */
#include "app/memory/wiki_review.h"

#include <unicode/uchar.h>

#include <limits>
#include <set>

#include "app/coding/line_diff.h"
#include "app/core/utf8.h"
#include "app/ipc/call.h"
#include "app/ipc/events.h"
#include "app/memory/text.h"
#include "app/memory/wiki_store.h"

namespace qv::memory {
namespace {

constexpr std::string_view kReviewWindows = "Only Settings or the Workspace can review the wiki.";
constexpr std::string_view kReadWindows = "Only Settings or the Workspace can read the wiki.";

bool review_window(const ipc::Caller& caller) { return caller.label() == "settings" || caller.label() == "workspace"; }

// An empty text counts as one line and a final newline opens one more, so the result is never zero
// and change_diff can divide by it.
std::uint64_t line_count(std::string_view text) {
  std::uint64_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

// Shows the proposal alone, each line marked as added: "a\nb" becomes "+ a\n+ b". A final newline
// leaves a last line holding just the marker.
std::string listing_of(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    if (!out.empty() || start > 0) out += '\n';
    out += "+ ";
    out.append(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// Bounds the work by the product of the two line counts. 1000 by 2000 lines still gets a real
// diff, 1000 by 2001 the plain listing. The division comes first so that the product cannot
// overflow.
std::string change_diff(std::string_view current, std::string_view proposed) {
  const std::uint64_t a = line_count(current);
  const std::uint64_t b = line_count(proposed);
  if (a > std::numeric_limits<std::uint64_t>::max() / b || a * b > 2000000) return listing_of(proposed);
  return coding::unified_diff(current, proposed);
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::int32_t c = text::next_code_point(text, i);
    // An invalid sequence becomes U+FFFD, so the result is valid UTF-8 and can be put into JSON.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    c = u_tolower(c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// The last "/" part less every trailing ".md", lower-cased: what a [[link]] names.
std::string link_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // A loop, so "Trips/Plan.md.md" ends up as "plan", the same name a link [[Plan]] gives.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  while (name.ends_with(".md")) name.remove_suffix(3);
  return lower_unicode(name);
}

// Collects the link targets in order, repeats included. An opening "[[" without its "]]" ends the
// scan.
std::vector<std::string> links_of(std::string_view text) {
  std::vector<std::string> links;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = text.find("[[", at);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    // Drops the display text and the section: "[[Trips/Rome|our trip]]" gives "Trips/Rome".
    // "[[#Costs]]" leaves nothing and is skipped below.
    inner = inner.substr(0, inner.find_first_of("|#"));
    std::string_view link = trim_unicode(inner);
    if (!link.empty()) links.emplace_back(link);
    at = close + 2;
  }
  return links;
}

Result<OrderedJson> wiki_changes(const ipc::Caller& caller) {
  if (!review_window(caller)) return fail(std::string(kReviewWindows));
  return wiki_changes_list();
}

Result<OrderedJson> wiki_decide(const ipc::Caller& caller, std::int64_t id, bool accept) {
  if (!review_window(caller)) return fail(std::string(kReviewWindows));
  return wiki_decide_change(caller.events(), id, accept);
}

Result<OrderedJson> wiki_overview(const ipc::Caller& caller) {
  if (!review_window(caller)) return fail(std::string(kReadWindows));
  return wiki_overview_report();
}

}  // namespace

Result<OrderedJson> wiki_changes_list() {
  auto db = open_wiki_db();
  if (!db) return std::move(db).error();
  const auto root = wiki_root();
  // Newest first, also among changes proposed within one tick of the clock.
  auto st = db->prepare(
      "SELECT id, path, companion, summary, base_hash, text, created_at FROM changes WHERE state='pending' "
      "ORDER BY created_at DESC, id DESC LIMIT 100");
  if (!st) return st.error();
  OrderedJson list = OrderedJson::array();
  for (;;) {
    auto row = st->step();
    if (!row) break;  // a row that cannot be read ends nothing else: SQLite reports the rest as done
    if (!*row) break;
    const std::string path = st->text(1);
    const std::string proposed = st->text(5);
    // Read anew for each row, so the diff and the stale flag describe the page as it is now, not
    // as it was when the change was proposed.
    const std::string current = read_wiki_page(root, path).value_or(std::string());
    OrderedJson c = OrderedJson::object();
    c["id"] = st->int64(0);
    c["path"] = path;
    c["companion"] = st->text(2);
    c["summary"] = st->text(3);
    c["diff"] = change_diff(current, proposed);
    // A stale change is still listed; wiki_decide_change refuses to accept it but can decline it.
    c["stale"] = wiki_text_hash(current) != st->text(4);
    c["createdAt"] = st->int64(6);
    list.push_back(std::move(c));
  }
  return list;
}

Result<OrderedJson> wiki_decide_change(ipc::EventSink& events, std::int64_t id, bool accept) {
  auto db = open_wiki_db();
  if (!db) return std::move(db).error();
  const auto root = wiki_root();
  std::string path;
  std::string base_hash;
  std::string proposed;
  {
    // Asking for the pending state as well makes a second decision on the same change find no row
    // and fail. The block ends the statement before the page is written and the row updated.
    auto st = db->prepare("SELECT path, base_hash, text FROM changes WHERE id=?1 AND state='pending'");
    if (!st) return st.error();
    st->bind_all(id);
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return fail("That change was already decided.");
    path = st->text(0);
    base_hash = st->text(1);
    proposed = st->text(2);
  }
  if (accept) {
    const std::string current = read_wiki_page(root, path).value_or(std::string());
    // The write replaces the whole page, so an edit made since the proposal would be lost without
    // this check. Declining skips it, as nothing is written.
    if (wiki_text_hash(current) != base_hash)
      return fail("The page changed since this was proposed. Decline it and ask for a fresh change.");
    // Comes before the state update: when the write fails, the change stays pending and can be
    // decided again.
    if (auto r = write_wiki_page(root, path, proposed); !r) return r.error();
  }
  if (auto r = db->run("UPDATE changes SET state=?2 WHERE id=?1", id, accept ? "accepted" : "declined"); !r)
    return r.error();
  // Counted after the update, so the change just decided is no longer included.
  events.emit_all("wiki-changed", OrderedJson(count_pending_wiki_changes()));
  return OrderedJson(nullptr);
}

Result<OrderedJson> wiki_overview_report() {
  const auto root = wiki_root();
  const auto files = list_wiki_files(root);
  // Pages are known by their lower-cased last part alone, so two pages of the same name in
  // different folders share one entry and a link reaches both.
  std::set<std::string> names;
  for (const auto& f : files) names.insert(link_name(f.path));
  std::set<std::string> linked;
  OrderedJson broken = OrderedJson::array();
  for (const auto& f : files) {
    const std::string text = read_wiki_page(root, f.path).value_or(std::string());
    for (const auto& link : links_of(text)) {
      std::string name = link_name(link);
      if (names.contains(name)) {
        // A page that links to itself also lands here and is then no orphan.
        linked.insert(std::move(name));
      } else {
        // One entry per occurrence, with the link as written rather than its lowered name.
        broken.push_back(OrderedJson::array({f.path, link}));
      }
    }
  }
  OrderedJson orphans = OrderedJson::array();
  // A single page has no other that could link to it, so it is not reported.
  if (files.size() >= 2)
    for (const auto& f : files)
      if (!linked.contains(link_name(f.path))) orphans.push_back(f.path);
  OrderedJson lint = OrderedJson::object();
  lint["pages"] = files.size();
  lint["broken"] = std::move(broken);
  lint["orphans"] = std::move(orphans);
  OrderedJson answer = OrderedJson::object();
  answer["folder"] = lossy_utf8(root.string());
  answer["pending"] = count_pending_wiki_changes();
  answer["lint"] = std::move(lint);
  return answer;
}

void register_wiki_commands(ipc::CommandRegistry& registry) {
  // The argument names below stand in the order of the handler's parameters after the caller.
  registry.sync<&wiki_changes>("wiki_changes");
  registry.sync<&wiki_decide>("wiki_decide", {"id", "accept"});
  registry.sync<&wiki_overview>("wiki_overview");
}

}  // namespace qv::memory
