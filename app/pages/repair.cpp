/*
 * Turns stored pages and edits still marked "building" into failed ones, because a build
 * interrupted by the app's exit would otherwise stay in that state. It reads the pages through
 * PagesStore, changes their JSON in memory and saves the ones it touched. The status alone
 * decides, so it has to run before new builds start, or a live build would be marked failed too.
 */
#include "app/pages/pages.h"

#include "app/core/log.h"

namespace qv::pages {

namespace {

constexpr std::string_view kPageCutOff = "The app closed while this page was being built.";
constexpr std::string_view kEditCutOff = "The app closed while this change was being made.";

bool text_is(const OrderedJson& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get<std::string>() == value;
}

void save_repaired_page(PagesStore& store, const Page& page) {
  // A failed save is only logged, so the remaining pages still get their turn.
  if (auto r = store.store_page(page); !r) {
    auto id = page.find("id");
    log_line("ui  page {} cut off by the last exit not marked failed: {}",
             id != page.end() && id->is_string() ? id->get<std::string>() : std::string(), r.error().message);
  }
}

}  // namespace

void fail_pages_cut_off(PagesStore& store) {
  auto pages = store.stored_pages();
  if (!pages) {
    log_line("ui  pages cut off by the last exit not checked: {}", pages.error().message);
    return;
  }
  for (auto& page : *pages) {
    if (text_is(page, "status", "building")) {
      page["status"] = "failed";
      page["error"] = kPageCutOff;
      save_repaired_page(store, page);
    }
    auto edit = page.find("edit");
    if (edit != page.end() && edit->is_object() && text_is(*edit, "status", "building")) {
      (*edit)["status"] = "failed";
      (*edit)["error"] = kEditCutOff;
      std::string proposal;
      // Stays empty when the edit names no proposal, and update_page_build_entry then changes
      // nothing.
      if (auto p = edit->find("proposal"); p != edit->end() && p->is_string()) proposal = p->get<std::string>();
      if (auto proposals = page.find("proposals"); proposals != page.end())
        update_page_build_entry(*proposals, proposal, "failed", kEditCutOff);
      save_repaired_page(store, page);
    }
  }
}

}  // namespace qv::pages
